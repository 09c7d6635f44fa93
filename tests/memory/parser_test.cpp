#include "memory/parser.hpp"

#include <gtest/gtest.h>

namespace {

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
  EXPECT_EQ(memory::parser::extract_dictionary_hotwords(text),
            (std::vector<std::string>{"Plinva", "Kubernetes", "GPT", "broken ->"}));
}

TEST(DictionaryParser, BulletsDropHeadingsAndMarkers) {
  EXPECT_EQ(memory::parser::format_dictionary_as_bullets("# Terms\n- Plinva\n  * k8s -> Kubernetes \n\nGPT"),
            "- Plinva\n- k8s -> Kubernetes\n- GPT");
  EXPECT_EQ(memory::parser::format_dictionary_as_bullets("# only\n  \n"), "");
}

}  // namespace
