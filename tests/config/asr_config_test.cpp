#include "config/asr_config.hpp"

#include <gtest/gtest.h>

#include "record_forms.hpp"

namespace {

using namespace config;
namespace record = config::record;
using record_forms::expect_all_forms;

struct Case {
  std::string json;
  std::string expected;
  std::string text_expected = "";
};

template <class T>
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) expect_all_forms<T>(c.json, c.expected, c.text_expected);
}

TEST(AsrSections, SharedShapeReadsEveryFormAndWritesModelAlways) {
  run<AliyunAsrConfig>({
      {"{}", R"({"model":"qwen3-asr-flash"})"},
      {R"({"enabled":null,"api_key":"","model":"","Model":"x"})", R"({"api_key":"","model":""})"},
      {R"({"enabled":false,"endpoint":"wss://e"})", R"({"enabled":false,"endpoint":"wss://e","model":"qwen3-asr-flash"})"},
      {R"({"model":null})", "error: invalid type: null, expected a string"},
      {R"({"model":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"enabled":"true"})", "error: invalid type: string \"true\", expected a boolean"},
      {R"([true,"k",null])", R"({"enabled":true,"api_key":"k","model":"qwen3-asr-flash"})"},
      {R"([true,"k"])", "error: invalid length 2, expected struct AliyunAsrConfig with 4 elements"},
      {R"([true,"k",null,"m",1])", "error: invalid length 5, expected fewer elements in array",
       "error: trailing characters"},
      {"null", "error: invalid type: null, expected struct AliyunAsrConfig"},
  });
  run<StepFunAsrConfig>({{"{}", R"({"model":"stepaudio-2.5-asr"})"}});
  run<SonioxAsrConfig>({
      {"{}", R"({"model":"stt-rt-v5"})"},
      {R"("soniox")", "error: invalid type: string \"soniox\", expected struct SonioxAsrConfig"},
      {"7", "error: invalid type: integer `7`, expected struct SonioxAsrConfig"},
  });
  run<ElevenLabsAsrConfig>({{"{}", R"({"model":"scribe_v2_realtime"})"}});
  run<OpenAiRealtimeAsrConfig>({
      {"[true]", "error: invalid length 1, expected struct OpenAiRealtimeAsrConfig with 4 elements"},
  });
}

TEST(AsrSections, VolcengineMimoMemberAndCustomRecords) {
  run<VolcengineAsrConfig>({
      {R"({"mode":"x"})", R"({"model":"bigmodel_nostream"})"},
      {R"([false,null,null,null,null])", R"({"enabled":false,"model":"bigmodel_nostream"})"},
      {R"([false,null,null,null])", "error: invalid length 4, expected struct VolcengineAsrConfig with 6 elements"},
      {R"({"model":null})", "error: invalid type: null, expected a string"},
      {R"({"enabled":null,"auth_mode":" api_key ","app_id":"a","access_token":"t"})",
       R"({"auth_mode":" api_key ","app_id":"a","access_token":"t","model":"bigmodel_nostream"})"},
      {R"({"access_token":"a","access_token":"b"})", R"({"access_token":"b","model":"bigmodel_nostream"})",
       "error: duplicate field `access_token`"},
  });
  run<MimoAsrConfig>({
      {R"({"token_plan_api_key":"t"})", R"({"token_plan_api_key":"t","model":"mimo-v2.5-asr"})"},
      {R"([null,"k","t","e","token-plan"])",
       R"({"api_key":"k","token_plan_api_key":"t","endpoint":"e","access_method":"token-plan","model":"mimo-v2.5-asr"})"},
  });
  run<QuenlarkMemberAsrConfig>({
      {"{}", "{}"},
      {"[]", "error: invalid length 0, expected struct QuenlarkMemberAsrConfig with 2 elements"},
      {"[true]", "error: invalid length 1, expected struct QuenlarkMemberAsrConfig with 2 elements"},
      {R"([true,"m"])", R"({"enabled":true,"model":"m"})"},
  });
  run<QuenlarkMemberProviderConfig>({
      {"[]", R"({"enabled":null,"model":null})"},
      {"[true]", R"({"enabled":true,"model":null})"},
      {"{}", R"({"enabled":null,"model":null})"},
  });
  run<CustomAsrProviderConfig>({
      {R"({"id":"custom_asr_provider_1","name":"n"})", R"({"id":"custom_asr_provider_1","name":"n","models":[]})"},
      {R"({"name":"n"})", "error: missing field `id`"},
      {"{}", "error: missing field `id`"},
      {R"({"id":"x"})", "error: missing field `name`"},
      {R"(["a","b",null,null,null,null])", R"({"id":"a","name":"b","models":[]})"},
      {R"(["a","b",null,null,null])", "error: invalid length 5, expected struct CustomAsrProviderConfig with 7 elements"},
      {R"({"id":"a","name":"b","model":null,"models":["x",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"a","name":"b","models":null})", "error: invalid type: null, expected a sequence"},
      {R"({"id":"a","name":"b","enabled":false,"endpoint":"e","api_key":"k","model":"m","models":["x"]})",
       R"({"id":"a","name":"b","enabled":false,"endpoint":"e","api_key":"k","model":"m","models":["x"]})"},
  });
}

TEST(AsrConfig, MissingKeysTakeWholeSectionDefaultsWhilePresentSectionsDoNot) {
  auto empty_object = record::from_text<AsrConfig>("{}");
  auto empty_array = record::from_text<AsrConfig>("[]");
  ASSERT_TRUE(empty_object && empty_array);
  EXPECT_EQ(*empty_object, AsrConfig::defaults());
  EXPECT_EQ(*empty_array, AsrConfig::defaults());
  EXPECT_EQ(empty_object->stepfun.endpoint, std::optional<std::string>(kStepFunApiBase));
  EXPECT_EQ(empty_object->stepfun.enabled, std::optional<bool>(false));
  EXPECT_EQ(empty_object->mimo.access_method, std::optional<std::string>("api"));
  EXPECT_FALSE(empty_object->aliyun.endpoint.has_value());

  auto present = record::from_text<AsrConfig>(R"({"stepfun":{},"plinva_member":{"model":"m"}})");
  ASSERT_TRUE(present) << present.error();
  EXPECT_EQ(record::to_compact(present->stepfun), R"({"model":"stepaudio-2.5-asr"})");
  EXPECT_EQ(present->quenlark_member, QuenlarkMemberAsrConfig{});
  std::string written = record::to_compact(*present);
  EXPECT_NE(written.find(R"("quenlark_member":{},"plinva_member":{"model":"m"})"), std::string::npos);
}

TEST(AsrConfig, NullSwitchesAreUnsetAndLeftOutButMissingOnesTakeTheirValue) {
  auto r = record::from_text<AsrConfig>(R"({"local_enabled":null,"parakeet_model":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->local_enabled.has_value());
  EXPECT_EQ(r->local_parakeet_enabled, std::optional<bool>(true));
  std::string written = record::to_pretty(*r);
  EXPECT_EQ(written.find("local_enabled"), std::string::npos);
  EXPECT_NE(written.find("\"parakeet_model\": null"), std::string::npos);
  auto again = record::from_text<AsrConfig>(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->local_enabled, std::optional<bool>(false));
}

TEST(AsrConfig, ArrayFormAndRefusedValues) {
  auto three = record::from_value<AsrConfig>(nlohmann::json::parse(R"(["soniox",true,false])"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->provider, "soniox");
  EXPECT_EQ(three->local_enabled, std::optional<bool>(true));
  EXPECT_EQ(three->local_parakeet_enabled, std::optional<bool>(false));
  EXPECT_EQ(three->soniox, SonioxAsrConfig::defaults());

  const std::pair<std::string, std::string> refused[] = {
      {R"(["local",null,null,{},{},{},{},{},{},{},{},{},[],null,null,1])",
       "invalid length 16, expected fewer elements in array"},
      {R"({"custom_providers":null})", "invalid type: null, expected a sequence"},
      {R"({"provider":null})", "invalid type: null, expected a string"},
      {R"({"aliyun":null})", "invalid type: null, expected struct AliyunAsrConfig"},
      {"null", "invalid type: null, expected struct AsrConfig"},
  };
  for (const auto& [json, error] : refused) {
    auto r = record::from_value<AsrConfig>(nlohmann::json::parse(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error);
  }
  auto dup = record::from_text<AsrConfig>("{\"volcengine\":{\"model\":\"a\",\n \"model\":\"b\"}}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `model` at line 2 column 8");
}

TEST(AsrConfig, FullRecordRoundTripsThroughEveryWriter) {
  AsrConfig c = AsrConfig::defaults();
  c.provider = "custom_asr_provider_two";
  c.local_enabled = true;  // both switches set: an unset one comes back with its missing-key value
  c.volcengine.auth_mode = "legacy";
  c.volcengine.app_id = "app";
  c.quenlark_member.enabled = true;
  c.plinva_member.model = "";
  c.custom_providers = {{"custom_asr_provider_one", "One", false, "https://a", "k1", std::nullopt, {}},
                        {"custom_asr_provider_two", "Two", std::nullopt, std::nullopt, std::nullopt, "m", {"x", "y"}}};
  c.parakeet_model = "parakeet-tdt-0.6b-v2-int8";
  for (const auto& text : {record::to_pretty(c), record::to_compact(c)}) {
    auto back = record::from_text<AsrConfig>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
  }
  auto from_value = record::from_value<AsrConfig>(record::to_value(c));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, c);
}

}  // namespace
