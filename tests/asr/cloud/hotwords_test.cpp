// The hotword document.
#include "asr/cloud/hotwords.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"

namespace {

using asr::cloud::terms_to_hotwords_json;

TEST(Hotwords, TrimsDropsBlanksAndRepeatsInOrder) {
  EXPECT_EQ(terms_to_hotwords_json({" a ", "a", "", "b", "B", "\u3000b"}),
            R"({"hotwords":[{"word":"a"},{"word":"b"},{"word":"B"}]})");
  EXPECT_EQ(terms_to_hotwords_json({"", "  ", "\t"}), std::nullopt);
  EXPECT_EQ(terms_to_hotwords_json({}), std::nullopt);
  // Quotes are escaped, Chinese stays readable.
  EXPECT_EQ(terms_to_hotwords_json({"say \"hi\"", "朗笺"}), R"({"hotwords":[{"word":"say \"hi\""},{"word":"朗笺"}]})");
}

TEST(Hotwords, KeepsAtMostFiveThousandAfterDroppingRepeats) {
  auto terms_of = [](int distinct, int repeats) {
    std::vector<std::string> terms;
    for (int i = 0; i < distinct; ++i) terms.push_back("w" + std::to_string(i));
    for (int i = 0; i < repeats; ++i) terms.push_back("w" + std::to_string(i));
    return terms;
  };
  auto words = [](const std::optional<std::string>& doc) {
    std::size_t n = 0;
    for (auto at = doc->find("\"word\""); at != std::string::npos; at = doc->find("\"word\"", at + 1)) ++n;
    return n;
  };
  struct Case {
    int distinct, repeats;
    std::size_t kept;
    bool warned;
  } cases[] = {{5001, 0, 5000, true}, {5000, 0, 5000, false}, {4500, 1500, 4500, false}};
  for (const auto& c : cases) {
    logging::Capture capture;
    auto doc = terms_to_hotwords_json(terms_of(c.distinct, c.repeats));
    ASSERT_TRUE(doc);
    EXPECT_EQ(words(doc), c.kept) << c.distinct;
    EXPECT_EQ(capture.contains("[Hotwords] Truncating hotwords from 5001 to 5000 entries"), c.warned) << c.distinct;
  }
}

}  // namespace
