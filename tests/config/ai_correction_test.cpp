#include "config/ai_correction.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "record_forms.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace config::ai_correction;
namespace record = config::record;
using record_forms::expect_cases;

// A JSON array of `n` nulls.
std::string nulls(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i == 0 ? "null" : ",null";
  return out + "]";
}

const std::string kNullProviders =
    R"("volcengine":null,"openai":null,"xai":null,"zhipu":null,"deepseek":null,"qwen":null,)"
    R"("kimi":null,"minimax":null,"minimax_token_plan":null,"siliconflow":null,"mimo":null,)"
    R"("mimo_token_plan":null,"ark_coding":null,"stepfun":null,"openai_compatible":null,)"
    R"("openrouter":null,"ollama":null,"local_codex":null,"codex_oauth":null,"quenlark":null,)"
    R"("quenlark_member":null,"plinva_member":null,"gemini":null,"claude":null,)"
    R"("azure_openai":null,"custom_api":null,"lm_studio":null)";

const std::string kEmptyAi =
    R"({"correction":null,"providers":null,"input_assistant":null,"chat":null,)"
    R"("memory_learning":null,"codex_network":null,"personal_preference":null,)"
    R"("personal_preference_enabled":null})";

TEST(AiConfig, SectionReadsEveryFieldOptionalAndWritesSnapshotsOnlyWhenHeld) {
  expect_cases<AiConfig>({
      {"{}", kEmptyAi},
      {"[]", kEmptyAi},
      {"[null,null]", kEmptyAi},
      {R"({"Providers":{"openai":{}},"retired":[1,2]})", kEmptyAi},
      {R"([null,{"openai":{"model":"m"}},{}])",
       R"({"correction":null,"providers":{"volcengine":null,"openai":{"enabled":null,"endpoint":null,)"
       R"("api_key":null,"model":"m"},)" + kNullProviders.substr(kNullProviders.find("\"xai\"")) +
           R"(},"input_assistant":{"provider":null,"model":null,"use_dictionary":null,"use_memory":null,)"
           R"("agent_mode_enabled":null,"use_screenshot":null},"chat":null,"memory_learning":null,)"
           R"("codex_network":null,"personal_preference":null,"personal_preference_enabled":null})"},
      {R"({"member_backup":{},"expired_switch":{"restored":true,"correction_provider":"none"}})",
       kEmptyAi.substr(0, kEmptyAi.size() - 1) +
           R"(,"member_backup":{},"expired_switch":{"correction_provider":"none","restored":true}})"},
      {R"({"member_backup":null,"expired_switch":null})", kEmptyAi},
      {R"({"personal_preference":"","personal_preference_enabled":false})",
       R"({"correction":null,"providers":null,"input_assistant":null,"chat":null,"memory_learning":null,)"
       R"("codex_network":null,"personal_preference":"","personal_preference_enabled":false})"},
      {R"({"personal_preference_enabled":"yes"})", R"(error: invalid type: string "yes", expected a boolean)"},
      {R"({"personal_preference":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"correction":"on"})", R"(error: invalid type: string "on", expected struct AiCorrectionSettings)"},
      {R"({"expired_switch":{"restored":"yes"}})", R"(error: invalid type: string "yes", expected a boolean)"},
      {R"("ai")", R"(error: invalid type: string "ai", expected struct AiConfig)"},
      {"null", "error: invalid type: null, expected struct AiConfig"},
      {nulls(11),
       "error: invalid length 11, expected fewer elements in array", "error: trailing characters"},
      {R"({"correction":null,"correction":null})", kEmptyAi, "error: duplicate field `correction`"},
  });
}

TEST(AiConfig, SnapshotRecordsKeepExactlyWhatTheFrontEndSent) {
  expect_cases<MemberBackupSnapshot>({
      {"{}", "{}"},
      {R"({"input_assistant_model":null})", "{}"},
      {R"({"input_assistant_model":"m","asr_provider":"","x":1})", R"({"asr_provider":"","input_assistant_model":"m"})"},
      {R"(["a","b","c","d"])",
       R"({"asr_provider":"a","correction_provider":"b","input_assistant_provider":"c","input_assistant_model":"d"})"},
      {R"(["a","b","c","d","e"])", "error: invalid length 5, expected fewer elements in array",
       "error: trailing characters"},
  });
  expect_cases<ExpiredSwitchRecord>({
      {"[]", "{}"},
      {R"(["volcengine",null,null,true])", R"({"asr_provider":"volcengine","restored":true})"},
      {R"({"restored":false})", R"({"restored":false})"},
      {R"([1])", "error: invalid type: integer `1`, expected a string"},
      {R"([null,null,null,"yes"])", R"(error: invalid type: string "yes", expected a boolean)"},
      {R"([null,null,null,null,null])", "error: invalid length 5, expected fewer elements in array",
       "error: trailing characters"},
      {R"({"restored":true,"restored":true})", R"({"restored":true})", "error: duplicate field `restored`"},
      {"true", "error: invalid type: boolean `true`, expected struct ExpiredSwitchRecord"},
  });
  // Indented form: an empty snapshot stays on one line.
  AiConfig c;
  c.member_backup = MemberBackupSnapshot{};
  std::string pretty = record::to_pretty(c);
  EXPECT_NE(pretty.find("\"personal_preference_enabled\": null,\n  \"member_backup\": {}\n}"), std::string::npos)
      << pretty;
}

TEST(AiCorrectionSettings, FirstFiveKeysAlwaysRestOnlyWhenPresent) {
  const std::string empty =
      R"({"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null})";
  expect_cases<AiCorrectionSettings>({
      {"{}", empty},
      {R"({"use_custom_prompt":null,"timeout_sec":5})", empty},
      {"[true]", R"({"enabled":true,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null})"},
      {R"([true,null,null,"openai"])",
       R"({"enabled":true,"enabled_presshold":null,"enabled_toggle":null,"provider":"openai","use_function_call":null})"},
      {R"({"timeout_secs":0,"temperature":1,"max_output_tokens":4294967295,"system_prompt":"","user_prompt":"u"})",
       R"({"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null,)"
       R"("timeout_secs":0,"temperature":1.0,"max_output_tokens":4294967295,"system_prompt":"","user_prompt":"u"})"},
      {R"({"timeout_secs":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"timeout_secs":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"timeout_secs":15.0})", "error: invalid type: floating point `15.0`, expected u64"},
      {R"({"timeout_secs":"30"})", R"(error: invalid type: string "30", expected u64)"},
      {R"({"max_output_tokens":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"temperature":"hot"})", R"(error: invalid type: string "hot", expected f64)"},
      {R"({"enabled":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"provider":true})", "error: invalid type: boolean `true`, expected a string"},
      {nulls(13),
       "error: invalid length 13, expected fewer elements in array", "error: trailing characters"},
  });
  AiCorrectionSettings s;
  s.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(record::to_compact(s),
            R"({"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,)"
            R"("use_function_call":null,"temperature":null})");
  EXPECT_EQ(record::to_compact(AiCorrectionSettings::defaults()),
            R"({"enabled":true,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":false})");
}

TEST(AiProviders, TableWritesEveryProviderKeyAndCustomProvidersOnlyWhenHeld) {
  expect_cases<AiProviders>({
      {"{}", "{" + kNullProviders + "}"},
      {"[]", "{" + kNullProviders + "}"},
      {R"({"openai":null,"OpenAI":{"model":"x"},"future_provider":{"enabled":"?"}})", "{" + kNullProviders + "}"},
      {R"({"custom_providers":[]})", "{" + kNullProviders + R"(,"custom_providers":[]})"},
      {R"({"custom_providers":null})", "{" + kNullProviders + "}"},
      {R"({"openai":5})", "error: invalid type: integer `5`, expected struct AiProviderConfig"},
      {R"({"quenlark":"k"})", R"(error: invalid type: string "k", expected struct QuenlarkProviderConfig)"},
      {R"({"plinva_member":7})", "error: invalid type: integer `7`, expected struct QuenlarkMemberProviderConfig"},
      {R"({"custom_providers":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"custom_providers":[{"name":"n"}]})", "error: missing field `id`"},
      {R"({"openai":null,"openai":null})", "{" + kNullProviders + "}", "error: duplicate field `openai`"},
      {nulls(28), "{" + kNullProviders + "}"},
      {nulls(29), "error: invalid length 29, expected fewer elements in array", "error: trailing characters"},
  });
  // Both member keys are separate records; the maker's own service keeps its two keys.
  auto r = record::from_text<AiProviders>(
      R"({"quenlark":{"api_key":"q","extra":1},"quenlark_member":{"enabled":true},"plinva_member":["",false]})");
  EXPECT_FALSE(r.has_value());  // `enabled` of plinva_member given a string
  r = record::from_text<AiProviders>(
      R"({"quenlark":{"api_key":"q","extra":1},"quenlark_member":{"enabled":true},"plinva_member":[false,"m"]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(record::to_compact(*r->quenlark), R"({"enabled":null,"api_key":"q"})");
  EXPECT_EQ(record::to_compact(*r->quenlark_member), R"({"enabled":true,"model":null})");
  EXPECT_EQ(record::to_compact(*r->plinva_member), R"({"enabled":false,"model":"m"})");
}

TEST(AiProviderConfig, FourKeysAlwaysAndListsAndMapOnlyWhenPresent) {
  expect_cases<AiProviderConfig>({
      {"{}", R"({"enabled":null,"endpoint":null,"api_key":null,"model":null})"},
      {"[true,null,\"k\"]", R"({"enabled":true,"endpoint":null,"api_key":"k","model":null})"},
      {R"({"enabled":false,"api_key":"","custom_models":null,"openrouter_routes":null})",
       R"({"enabled":false,"endpoint":null,"api_key":"","model":null})"},
      {R"({"custom_models":[],"local_codex_profiles":[],"openrouter_routes":{},"api_version":"","service_tier":"fast","codex_auth_mode":"managed"})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"custom_models":[],"local_codex_profiles":[],)"
       R"("api_version":"","service_tier":"fast","codex_auth_mode":"managed","openrouter_routes":{}})"},
      {R"({"openrouter_routes":{"m/a":["only"," Tag "],"m/b":{"mode":"Prefer","x":1}}})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,)"
       R"("openrouter_routes":{"m/a":{"mode":"only","provider_tag":" Tag "},"m/b":{"mode":"Prefer"}}})"},
      {R"({"openrouter_routes":{"m":{"mode":"a"},"m":{"mode":"b"}}})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"openrouter_routes":{"m":{"mode":"b"}}})"},
      {R"({"enabled":"true"})", R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"custom_models":["a",null]})", "error: invalid type: null, expected a string"},
      {R"({"custom_models":"a"})", R"(error: invalid type: string "a", expected a sequence)"},
      {R"({"openrouter_routes":[]})", "error: invalid type: sequence, expected a map"},
      {R"({"openrouter_routes":{"m":null}})", "error: invalid type: null, expected struct OpenRouterRoutePreference"},
      {R"({"openrouter_routes":{"m":"only"}})", R"(error: invalid type: string "only", expected struct OpenRouterRoutePreference)"},
      {R"({"openrouter_routes":{"m":{"mode":1}}})", "error: invalid type: integer `1`, expected a string"},
      {R"({"local_codex_profiles":[{"id":"p","model":"m"}]})", "error: missing field `reasoning_effort`"},
      {nulls(11),
       "error: invalid length 11, expected fewer elements in array", "error: trailing characters"},
  });
  expect_cases<OpenRouterRoutePreference>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"(["prefer"])", R"({"mode":"prefer"})"},
      {R"([null,"t",1])", "error: invalid length 3, expected fewer elements in array", "error: trailing characters"},
      {"5", "error: invalid type: integer `5`, expected struct OpenRouterRoutePreference"},
  });
}

TEST(AiProviderConfig, SavedProfilesAndCustomProvidersRequireTheirIds) {
  expect_cases<LocalCodexSavedProfile>({
      {R"(["p","gpt","high"])", R"({"id":"p","model":"gpt","reasoning_effort":"high"})"},
      {R"({"id":"p","model":"","reasoning_effort":"","service_tier":null})",
       R"({"id":"p","model":"","reasoning_effort":""})"},
      {R"(["p","gpt","high","flex"])", R"({"id":"p","model":"gpt","reasoning_effort":"high","service_tier":"flex"})"},
      {R"({"model":"gpt"})", "error: missing field `id`"},
      {R"({})", "error: missing field `id`"},
      {R"({"id":null,"model":"m","reasoning_effort":"r"})", "error: invalid type: null, expected a string"},
      {"[]", "error: invalid length 0, expected struct LocalCodexSavedProfile with 4 elements"},
      {R"(["p","gpt"])", "error: invalid length 2, expected struct LocalCodexSavedProfile with 4 elements"},
      {R"(["p","gpt","high",null,null])", "error: invalid length 5, expected fewer elements in array",
       "error: trailing characters"},
  });
  const std::string only_id =
      R"({"id":"custom_provider_1","name":"","enabled":null,"endpoint":null,"api_key":null,"model":null,"models":[]})";
  expect_cases<CustomProvider>({
      {R"({"id":"custom_provider_1"})", only_id},
      {R"(["custom_provider_1"])", only_id},
      {R"({"id":"custom_provider_1","enabled":null,"from_newer_version":{"a":1}})", only_id},
      {R"({"id":"c","name":"N","enabled":false,"endpoint":" ","api_key":"k","model":"m","models":["a","a"],"reasoning_effort":""})",
       R"({"id":"c","name":"N","enabled":false,"endpoint":" ","api_key":"k","model":"m","models":["a","a"],"reasoning_effort":""})"},
      {R"({"name":"n","models":[]})", "error: missing field `id`"},
      {"[]", "error: invalid length 0, expected struct CustomProvider with 8 elements"},
      {R"({"id":"c","name":null})", "error: invalid type: null, expected a string"},
      {R"({"id":"c","models":null})", "error: invalid type: null, expected a sequence"},
      {R"({"id":"c","models":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"id":"c","models":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"c","enabled":"on"})", R"(error: invalid type: string "on", expected a boolean)"},
      {R"({"id":5})", "error: invalid type: integer `5`, expected a string"},
      {R"(["c","",null,null,null,null,[],null,null])", "error: invalid length 9, expected fewer elements in array",
       "error: trailing characters"},
  });
}

TEST(ModelSettings, AssistantAndChatWriteTheirAlwaysKeysAsNull) {
  const std::string empty_assistant =
      R"({"provider":null,"model":null,"use_dictionary":null,"use_memory":null,"agent_mode_enabled":null,"use_screenshot":null})";
  expect_cases<InputAssistantSettings>({
      {"{}", empty_assistant},
      {"[]", empty_assistant},
      {R"({"use_screenshot":null})", empty_assistant},
      {R"({"reasoning_effort":"high"})",
       R"({"provider":null,"model":null,"reasoning_effort":"high","use_dictionary":null,"use_memory":null,)"
       R"("agent_mode_enabled":null,"use_screenshot":null})"},
      {R"(["openai","gpt",null,null,true])",
       R"({"provider":"openai","model":"gpt","use_dictionary":true,"use_memory":null,"agent_mode_enabled":null,"use_screenshot":null})"},
      {R"({"use_memory":"yes"})", R"(error: invalid type: string "yes", expected a boolean)"},
      {R"({"provider":3})", "error: invalid type: integer `3`, expected a string"},
      {nulls(9), "error: invalid length 9, expected fewer elements in array",
       "error: trailing characters"},
  });
  expect_cases<ChatModelSettings>({
      {"{}", R"({"provider":null,"model":null})"},
      {"[]", R"({"provider":null,"model":null})"},
      {R"([null,null,"low","fast"])", R"({"provider":null,"model":null,"reasoning_effort":"low","service_tier":"fast"})"},
      {R"({"model":1})", "error: invalid type: integer `1`, expected a string"},
      {nulls(5), "error: invalid length 5, expected fewer elements in array",
       "error: trailing characters"},
  });
  // The value form sorts keys; both text forms keep declaration order.
  InputAssistantSettings s;
  s.provider = "p";
  auto value = record::to_value(s);
  EXPECT_EQ(value.begin().key(), "agent_mode_enabled");
  EXPECT_EQ(std::prev(value.end()).key(), "use_screenshot");
  EXPECT_EQ(record::to_pretty(s).find("\"provider\""), 4u);
}

// A configuration file with every assistant, account and network record
// filled in, as the system writes it.
TEST(AiConfig, WholeConfigurationFileReadsBackUnchangedInEveryForm) {
  std::string text = test_support::slurp(std::string(PLINVA_TEST_FIXTURES_DIR) + "/config/assistant_config.json");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto read = record::from_text<config::AppConfig>(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->ai && read->auth && read->chat && read->network);
  EXPECT_EQ(record::to_pretty(*read), text);

  auto compact = record::from_text<config::AppConfig>(record::to_compact(*read));
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact, *read);
  // A JSON value keeps object keys sorted, so the service's free-form values
  // (`limits`, `subscription`) come back with sorted keys: equal as JSON.
  auto value = record::from_value<config::AppConfig>(record::to_value(*read));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(record::to_value(*value), record::to_value(*read));
  config::AppConfig without_free_form = *value;
  without_free_form.auth->membership->subscription = read->auth->membership->subscription;
  EXPECT_EQ(without_free_form, *read);

  // The section and the network record alone, as the configuration edit reads them.
  auto ai = record::from_value<AiConfig>(record::to_value(*read->ai));
  ASSERT_TRUE(ai) << ai.error();
  EXPECT_EQ(*ai, *read->ai);
  auto network = record::from_text<config::NetworkSettings>(record::to_pretty(*read->network));
  ASSERT_TRUE(network) << network.error();
  EXPECT_EQ(*network, *read->network);

  // Integers beyond the range of a double and fractions keep their form.
  EXPECT_NE(text.find("\"id\": 9007199254740993"), std::string::npos);
  EXPECT_NE(text.find("1.5e-7,"), std::string::npos);
}

TEST(AiConfig, TopLevelKeepsEachSectionAsItsRecord) {
  auto present = record::from_value<config::AppConfig>(
      nlohmann::json::parse(R"({"ai":[],"auth":[],"chat":{},"network":{}})"));
  ASSERT_TRUE(present) << present.error();
  std::string compact = record::to_compact(*present);
  EXPECT_NE(compact.find(R"("ai":)" + kEmptyAi + ","), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("chat":{},"auth":{"user":null,"membership":null},)"), std::string::npos) << compact;
  EXPECT_EQ(compact.substr(compact.size() - 13), R"("network":{}})");

  auto absent = record::from_text<config::AppConfig>(R"({"ai":null,"auth":null,"chat":null,"network":null})");
  ASSERT_TRUE(absent) << absent.error();
  compact = record::to_compact(*absent);
  EXPECT_NE(compact.find(R"("ai":null,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("auth":null)"), std::string::npos);
  EXPECT_EQ(compact.find("\"chat\""), std::string::npos);
  EXPECT_EQ(compact.find("\"network\""), std::string::npos);

  // A fault deep in a section fails the whole configuration with its text.
  auto deep = record::from_text<config::AppConfig>(
      "{\n  \"ai\": {\"providers\": {\"local_codex\": {\"local_codex_profiles\": [{\"id\": \"p\", \"model\": \"m\"}]}}}\n}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "missing field `reasoning_effort` at line 2 column 89");
  auto network = record::from_value<config::AppConfig>(nlohmann::json::parse(R"({"network":["manual","u",3]})"));
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error(), "invalid length 3, expected fewer elements in array");
}

}  // namespace
