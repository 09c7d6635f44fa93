#include "memory/parser.hpp"

#include <gtest/gtest.h>

namespace {

using namespace memory::parser;

TEST(DictionaryParser, HotwordsTakeRuleTargetsOnceInOrder) {
  const char* text =
      "# Heading\n"
      "- Plinva\n"
      "* *  Kubernetes\n"
      "plin va → Plinva\n"
      "k8s -> Kubernetes\n"
      "gee pee tee => GPT\n"
      "broken -> \n"
      "-\n"
      "- # not a term\n"
      "\n";
  EXPECT_EQ(extract_dictionary_hotwords(text), (std::vector<std::string>{"Plinva", "Kubernetes", "GPT", "broken ->"}));
}

TEST(DictionaryParser, BulletsDropHeadingsAndMarkers) {
  EXPECT_EQ(format_dictionary_as_bullets("# Terms\n- Plinva\n  * k8s -> Kubernetes \n\nGPT"),
            "- Plinva\n- k8s -> Kubernetes\n- GPT");
  EXPECT_EQ(format_dictionary_as_bullets("# only\n  \n"), "");
  EXPECT_EQ(format_dictionary_as_bullets("* term\r\n--term\r\n-*-\r\n# Heading\r\n\r\n"), "- term\n- term\n- ");
  EXPECT_EQ(dictionary_lines("  a \r\n#b\n\n c"), (std::vector<std::string_view>{"a", "c"}));
}

struct FrontmatterCase {
  const char* text;
  std::optional<std::string> description;
  const char* body;
};

TEST(NoteFrontmatter, SplitsHeaderAndBody) {
  const FrontmatterCase cases[] = {
      {"---\ndescription: About me\n---\n\nBody\n", "About me", "Body\n"},
      {"\n  ---\ndescription: \"  padded \"\nother: [1, 2]\n---\nBody", "padded", "Body"},
      {"---\ndescription:\n---\nBody", std::nullopt, "Body"},
      {"---\ndescription: null\n---\nBody", std::nullopt, "Body"},
      {"---\n---\nBody", std::nullopt, "Body"},
      {"No header\n---\n", std::nullopt, "No header\n---\n"},
      {"---\ndescription: open\nBody without a closing line", std::nullopt, "---\ndescription: open\nBody without a closing line"},
      // A header that cannot be read leaves the whole text as body.
      {"---\ndescription: a\ndescription: b\n---\nBody", std::nullopt, "---\ndescription: a\ndescription: b\n---\nBody"},
      {"---\n- a list\n---\nBody", std::nullopt, "---\n- a list\n---\nBody"},
  };
  for (const auto& c : cases) {
    auto [frontmatter, body] = parse_frontmatter_full(c.text);
    EXPECT_EQ(frontmatter.description, c.description) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(NoteFrontmatter, HeaderReaderErrors) {
  EXPECT_EQ(parse_frontmatter("description: a\ndescription: b").error(), "duplicate field `description` at line 2 column 1");
  EXPECT_EQ(parse_frontmatter("description: ~\ndescription: b").error().rfind("duplicate field `description`", 0), 0u);
  EXPECT_EQ(parse_frontmatter("- a").error().rfind("invalid type: sequence, expected struct Frontmatter", 0), 0u);
  EXPECT_EQ(parse_frontmatter("text").error().rfind("invalid type: string \"text\", expected struct Frontmatter", 0), 0u);
  EXPECT_EQ(parse_frontmatter("description: [a]").error().rfind("invalid type: sequence, expected a string", 0), 0u);
  EXPECT_EQ(parse_frontmatter("").value(), Frontmatter{});
  EXPECT_EQ(parse_frontmatter("a: &x hello\ndescription: *x").value().description, "hello");
}

TEST(NoteFrontmatter, SerializesOnlyADescriptionThatReadsBack) {
  EXPECT_EQ(serialize_with_full_frontmatter({}, "Body\n"), "Body\n");
  EXPECT_EQ(serialize_with_full_frontmatter({std::string("  ")}, "Body\n"), "Body\n");
  std::string text = serialize_with_full_frontmatter({std::string("Say \"hi\": a\\b\nnext")}, "Body\n");
  EXPECT_TRUE(text.starts_with("---\ndescription: ")) << text;
  auto [frontmatter, body] = parse_frontmatter_full(text);
  EXPECT_EQ(frontmatter.description, "Say \"hi\": a\\b\nnext");
  EXPECT_EQ(body, "Body\n");
}

}  // namespace
