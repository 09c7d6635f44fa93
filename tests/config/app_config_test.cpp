#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include "record_forms.hpp"
#include "support/temp_dir.hpp"

namespace {

using config::AppConfig;
namespace record = config::record;

std::string fixture(const std::string& name) {
  std::string text = test_support::slurp(std::string(PLINVA_TEST_FIXTURES_DIR) + "/config/" + name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(AppConfig, NewConfigurationIsWrittenAsTheGoldenFile) {
  EXPECT_EQ(record::to_pretty(AppConfig::defaults()), fixture("default_config.json"));
  std::string compact = record::to_compact(AppConfig::defaults());
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find("\": "), std::string::npos);
  for (const char* omitted : {"preserve_clipboard", "\"chat\"", "\"ui\"", "\"network\""}) {
    EXPECT_EQ(compact.find(omitted), std::string::npos) << omitted;
  }
  for (const char* null_key : {"\"test_plan\":null", "\"mouse_trigger\":null", "\"auth\":null"}) {
    EXPECT_NE(compact.find(null_key), std::string::npos) << null_key;
  }
  EXPECT_EQ(std::string(config::kDefaultNormalizationRules).size(), 27u);
}

TEST(AppConfig, AFileWrittenBySystemReadsBackUnchanged) {
  const std::string text = fixture("full_config.json");
  auto read = record::from_text<AppConfig>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(record::to_pretty(*read), text);
  auto compact = record::from_text<AppConfig>(record::to_compact(*read));
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact, *read);
  // The configuration edit: to a value, changed nowhere, and read back. The
  // value form sorts keys, which records put back in order; records still
  // kept as plain JSON compare as values.
  auto from_value = record::from_value<AppConfig>(record::to_value(*read));
  ASSERT_TRUE(from_value) << from_value.error();
  auto strip = [](AppConfig c) {
    EXPECT_TRUE(c.ai && c.chat && c.auth && c.network);
    nlohmann::json kept = {{"ai", record::to_value(c.ai)}, {"chat", record::to_value(c.chat)},
                           {"auth", record::to_value(c.auth)}, {"network", record::to_value(c.network)}};
    c.ai.reset();
    c.chat.reset();
    c.auth.reset();
    c.network.reset();
    return std::make_pair(record::to_pretty(c), kept);
  };
  EXPECT_EQ(strip(*from_value), strip(*read));
}

TEST(AppConfig, EmptyObjectReadsMissingKeyValues) {
  auto r = record::from_text<AppConfig>("{}");
  ASSERT_TRUE(r) << r.error();
  AppConfig expected;  // what every missing key reads as
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->config_version, 0u);
  EXPECT_EQ(r->injection_mode, "paste");
  EXPECT_EQ(r->asr, config::AsrConfig::defaults());
  EXPECT_EQ(r->hotkeys.hotkey, "Alt+Space");
  EXPECT_FALSE(r->hotkeys.unified_hotkey_mode.has_value());
  EXPECT_FALSE(r->silent_start.has_value());
}

TEST(AppConfig, TopLevelFaultsInEveryInputForm) {
  struct Case {
    std::string json;
    std::string error;
    std::string text_error = "";
  };
  const Case cases[] = {
      {R"({"config_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"config_version":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"config_version":null})", "invalid type: null, expected u32"},
      {R"({"injection_mode":null})", "invalid type: null, expected a string"},
      {R"({"asr":null})", "invalid type: null, expected struct AsrConfig"},
      {R"({"ai":5})", "invalid type: integer `5`, expected struct AiConfig"},
      {"[]", "invalid type: sequence, expected struct AppConfig"},
      {R"("config")", "invalid type: string \"config\", expected struct AppConfig"},
      {R"({"mouse_trigger":{"recording_button":"Middle"}})",
       "unknown variant `Middle`, expected one of `left`, `right`, `middle`, `button4`, `button5`"},
      {R"({"ui":[true,false]})", "invalid length 2, expected fewer elements in array", "trailing characters"},
      {R"({"enable_ai_correction":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"custom_models_openai":"gpt"})", "invalid type: string \"gpt\", expected a sequence"},
      {R"({"hidden_preset_models_qwen":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"enabled_providers":{"openai":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"enabled_providers":[]})", "invalid type: sequence, expected a map"},
      {R"({"corrector_timeout_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"corrector_max_output_tokens":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"language":"a","language":"b"})", "", "duplicate field `language`"},
      {R"({"corrector_use_function_call":true,"corrector_use_function_call":true})", "",
       "duplicate field `corrector_use_function_call`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = nlohmann::json::parse(c.json);
    auto from_value = record::from_value<AppConfig>(parsed);
    if (c.error.empty()) {
      EXPECT_TRUE(from_value) << "a parsed value holds each key once";
    } else {
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error(), c.error);
    }
    auto from_text = record::from_text<AppConfig>(c.json);
    ASSERT_FALSE(from_text);
    std::string want = (c.text_error.empty() ? c.error : c.text_error) + " at line 1 column ";
    EXPECT_EQ(from_text.error().substr(0, want.size()), want) << from_text.error();
  }
}

TEST(AppConfig, FaultsOfFlattenedKeysStandAtTheClosingBrace) {
  auto legacy = record::from_text<AppConfig>("{\n  \"enable_ai_correction\": \"yes\",\n  \"theme\": \"dark\"\n}");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "invalid type: string \"yes\", expected a boolean at line 4 column 1");
  auto own = record::from_text<AppConfig>(R"({"enable_ai_correction":"yes","theme":5})");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "invalid type: integer `5`, expected a string at line 1 column 39");
}

TEST(AppConfig, NumbersBeyondRangeFailOnlyWhereAFieldReadsThem) {
  const std::string huge(400, '7');
  for (const std::string& text : {std::string(R"({"config_version":3,"zz":1e400})"),
                                   R"({"config_version":3,"zz":)" + huge + "}",
                                   std::string(R"({"config_version":3,"zz":{"a":[-1e400]}})")}) {
    auto r = record::from_text<AppConfig>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->config_version, 3u);
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"({"config_version":1e400})", "number out of range at line 1 column 23"},
      {R"({"config_version":)" + huge + "}", "number out of range at line 1 column 418"},
      {R"({"ai":{"correction":{"temperature":1e400}}})", "number out of range at line 1 column 40"},
      // A value kept as received is read whole.
      {R"({"auth":{"membership":{"limits":{"a":[2,-1e400]}}}})", "number out of range at line 1 column 46"},
      // A flattened key's value is refused where it stands, not at the closing brace.
      {R"({"corrector_timeout_secs":1e400,"theme":"x"})", "number out of range at line 1 column 31"},
  };
  for (const auto& [text, error] : refused) {
    auto r = record::from_text<AppConfig>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(AppConfig, ErrorTextsShowFloatsWithoutExponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"1e16", "10000000000000000"},
      {"1e-7", "0.0000001"},
      {"18446744073709551616", "18446744073709552000"},
      {"3.0", "3.0"},
      {"2.5", "2.5"},
  };
  for (const auto& [number, shown] : cases) {
    auto r = record::from_value<AppConfig>(nlohmann::json::parse(R"({"config_version":)" + number + "}"));
    ASSERT_FALSE(r) << number;
    EXPECT_EQ(r.error(), "invalid type: floating point `" + shown + "`, expected u32");
  }
}

TEST(AppConfig, EnumerationOfNeitherStringNorObjectIsASyntaxFaultInText) {
  for (const char* value : {"1", "true", "[]", "null"}) {
    std::string text = std::string(R"({"mouse_trigger":{"recording_button":)") + value + "}}";
    if (std::string(value) == "null") {
      EXPECT_TRUE(record::from_text<AppConfig>(text)) << "an absent button";
      continue;
    }
    auto r = record::from_text<AppConfig>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "expected value at line 1 column 38");
    auto v = record::from_value<AppConfig>(nlohmann::json::parse(text));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().ends_with(", expected string or map")) << v.error();
  }
  // The flattened hotkey keys are read from the pairs set aside, not from the text.
  auto flat = record::from_text<AppConfig>(R"({"unified_hotkey_mode":1})");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), "invalid type: integer `1`, expected string or map at line 1 column 25");
}

TEST(AppConfig, TextSyntaxFaults) {
  const std::pair<std::string, std::string> cases[] = {
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"theme\":\"dark\",}", "trailing comma at line 1 column 17"},
      {"{\"theme\" \"dark\"}", "expected `:` at line 1 column 10"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& [text, error] : cases) {
    auto r = record::from_text<AppConfig>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  auto deep_ok = record::from_text<AppConfig>("{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(deep_ok) << deep_ok.error();
}

TEST(AppConfig, NullVersusOmittedPerKeyAndUndeclaredKeysDropped) {
  auto r = record::from_text<AppConfig>(
      R"({"silent_start":null,"preserve_clipboard":null,"ai":null,"auth":null,"mouse_trigger":null,)"
      R"("future_key":[{"a":[1,2]}],"Theme":"x"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->silent_start.has_value());
  EXPECT_FALSE(r->ai.has_value());
  std::string written = record::to_compact(*r);
  EXPECT_NE(written.find("\"silent_start\":null"), std::string::npos);
  EXPECT_EQ(written.find("preserve_clipboard"), std::string::npos);
  EXPECT_EQ(written.find("future_key"), std::string::npos);
  EXPECT_EQ(written.find("Theme"), std::string::npos);
}

TEST(AppConfig, LegacyKeysAreReadForMigrationAndNeverWritten) {
  auto r = record::from_text<AppConfig>(
      R"({"config_version":2,"enable_ai_correction":true,"corrector_provider":"openai",)"
      R"("text_normalization_rules":"a => b","text_normalization_pattern":"p",)"
      R"("text_normalization_replacement":"","corrector_temperature":0.3,"corrector_api_key":null,)"
      R"("enabled_providers":{"openai":true,"qwen":false},"hotkey":"F1"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->legacy.enable_ai_correction, std::optional<bool>(true));
  EXPECT_EQ(r->legacy.corrector_provider, std::optional<std::string>("openai"));
  EXPECT_EQ(r->legacy.text_normalization_pattern, std::optional<std::string>("p"));
  EXPECT_EQ(r->legacy.text_normalization_replacement, std::optional<std::string>(""));
  EXPECT_EQ(r->legacy.corrector_temperature, std::optional<double>(0.3));
  EXPECT_FALSE(r->legacy.corrector_api_key.has_value());
  EXPECT_EQ(r->legacy.enabled_providers->at("qwen"), false);
  // The shadowed keys go to the own fields.
  EXPECT_EQ(r->text_normalization_rules, std::optional<std::string>("a => b"));
  EXPECT_FALSE(r->legacy.text_normalization_rules.has_value());
  EXPECT_EQ(r->hotkeys.hotkey, "F1");

  std::string written = record::to_pretty(*r);
  for (const char* gone : {"enable_ai_correction", "corrector_", "enabled_providers", "text_normalization_pattern"}) {
    EXPECT_EQ(written.find(gone), std::string::npos) << gone;
  }
  auto back = record::from_text<AppConfig>(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->legacy, config::ai_correction::AiCorrectionConfig{});
  AppConfig without_legacy = *r;
  without_legacy.legacy = {};
  EXPECT_EQ(*back, without_legacy);
}

}  // namespace
