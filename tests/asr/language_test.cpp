#include "asr/language.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using asr::language::apply_chinese_output_variant;
using asr::language::prefers_traditional_chinese_output;
using asr::language::primary_language_code;

TEST(LanguageHelpers, PrimaryCodeIsTheLeadingTwoOrThreeLetterPart) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"zh-CN", "zh"},  {"en_US", "en"},   {"yue", "yue"},          {"zh-Hant", "zh"},    {" ZH_cn ", "zh"},
      {"es-419", "es"}, {"zh-", "zh"},     {"-zh", std::nullopt},   {"auto", std::nullopt}, {"AUTO", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"e", std::nullopt}, {"engl", std::nullopt}, {"e1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(primary_language_code(c.in), c.want) << (c.in ? *c.in : "<none>");
  }
}

TEST(LanguageHelpers, TraditionalOutputOnlyForTheFourTraditionalTags) {
  struct Case {
    std::optional<std::string> in;
    bool want;
  };
  const Case cases[] = {{"ZH_TW", true},  {"zh-hk", true},       {"zh-MO", true},  {" zh-Hant ", true},
                        {"zh-Hant-TW", false}, {"zh", false},   {"zh-CN", false}, {"", false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(prefers_traditional_chinese_output(c.in), c.want) << (c.in ? *c.in : "<none>");
  }
}

TEST(LanguageHelpers, ConvertsSimplifiedToTaiwanTraditionalOnlyWhenAsked) {
  EXPECT_EQ(apply_chinese_output_variant("这是简体中文", std::nullopt), "这是简体中文");
  EXPECT_EQ(apply_chinese_output_variant("这是简体中文", std::string("zh-CN")), "这是简体中文");
  EXPECT_EQ(apply_chinese_output_variant("这是简体中文", std::string("zh-TW")), "這是簡體中文");
  EXPECT_EQ(apply_chinese_output_variant("软件", std::string("zh-Hant")), "軟件");
  EXPECT_EQ(apply_chinese_output_variant("", std::string("zh-TW")), "");
}

TEST(LanguageHelpers, ConversionKeepsEverythingAroundAnEmbeddedNul) {
  using namespace std::string_literals;
  EXPECT_EQ(apply_chinese_output_variant("简体\0软件"s, std::string("zh-TW")), "簡體\0軟件"s);
  EXPECT_EQ(apply_chinese_output_variant("\0软件\0"s, std::string("zh-TW")), "\0軟件\0"s);
  EXPECT_EQ(apply_chinese_output_variant("简体\0软件"s, std::nullopt), "简体\0软件"s);
}

}  // namespace
