#include "config/store/asr_accessors.hpp"

#include <gtest/gtest.h>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"

using config::VolcengineAuth;
using config::aliyun_asr_model_is_realtime;
using config::aliyun_endpoint_for_model;
using config::current_asr_provider_and_model;
using config::current_member_asr_model;
using config::custom_asr_provider_ready;
using config::elevenlabs_asr_model_is_realtime;
using config::has_volcengine_auth;
using config::kDashScopeInferenceEndpoint;
using config::kDashScopeRealtimeEndpoint;
using config::load_dictionary_hotword_terms;
using config::mimo_asr_api_key;
using config::mimo_asr_endpoint;
using config::mimo_asr_uses_token_plan;
using config::selectable_asr_providers;
using config::volcengine_auth_from_config;

namespace {

using config::AppConfig;

TEST(AsrAccessors, CurrentSelection) {
  AppConfig c = config::default_config();
  EXPECT_EQ(current_asr_provider_and_model(c), std::make_pair(std::string("local"), std::optional<std::string>("sensevoice")));
  c.asr.provider = "local_parakeet";
  c.asr.parakeet_model = "";
  EXPECT_EQ(current_asr_provider_and_model(c).second, "parakeet-tdt-0.6b-v3-int8");
  c.asr.provider = "plinva_member";
  c.asr.plinva_member.model = "";
  EXPECT_EQ(current_asr_provider_and_model(c).second, "");
  c.asr.plinva_member.model.reset();
  EXPECT_EQ(current_member_asr_model(c), "plinva-asr");
  c.asr.provider = "custom_asr_provider_x";
  EXPECT_EQ(current_asr_provider_and_model(c).second, std::nullopt);
  config::CustomAsrProviderConfig p;
  p.id = "custom_asr_provider_x";
  p.model = " ";
  p.models = {"", "  whisper-1 "};
  c.asr.custom_providers.push_back(p);
  EXPECT_EQ(current_asr_provider_and_model(c).second, "whisper-1");
  c.asr.provider = "quenlark_member";
  EXPECT_EQ(current_asr_provider_and_model(c).second, std::nullopt);
}

TEST(AsrAccessors, MimoAccessMethod) {
  struct Case {
    const char* name;
    config::MimoAsrConfig section;
    bool token_plan;
    std::optional<std::string_view> key;
    std::string_view endpoint;
  };
  auto mimo = [](std::optional<std::string> method, std::optional<std::string> endpoint, std::optional<std::string> key,
                 std::optional<std::string> plan) {
    config::MimoAsrConfig m;
    m.access_method = std::move(method);
    m.endpoint = std::move(endpoint);
    m.api_key = std::move(key);
    m.token_plan_api_key = std::move(plan);
    return m;
  };
  const Case cases[] = {
      {"upper-case method, token-plan endpoint", mimo("API", "https://token-plan.example/v1", "k", "p"), true, "p",
       "https://token-plan.example/v1"},
      {"blank key, plan key", mimo(std::nullopt, std::nullopt, " ", "p"), true, "p", config::kMimoTokenPlanBase},
      {"empty endpoint decides", mimo(std::nullopt, "", std::nullopt, "p"), false, "p", config::kMimoApiBase},
      {"api with token-plan base stored", mimo("api", config::kMimoTokenPlanBase, " k ", "p"), false, "k",
       config::kMimoApiBase},
      {"token_plan without plan key", mimo("token_plan", std::nullopt, "k", std::nullopt), true, std::nullopt,
       config::kMimoTokenPlanBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mimo_asr_uses_token_plan(c.section), c.token_plan);
    EXPECT_EQ(mimo_asr_api_key(c.section), c.key);
    EXPECT_EQ(mimo_asr_endpoint(c.section), c.endpoint);
  }
}

TEST(AsrAccessors, AliyunElevenLabsVolcengineAndCustom) {
  EXPECT_EQ(aliyun_endpoint_for_model(std::nullopt, "qwen3-asr-flash"), kDashScopeRealtimeEndpoint);
  EXPECT_EQ(aliyun_endpoint_for_model(std::string(kDashScopeRealtimeEndpoint) + "/", "fun-asr-realtime"),
            kDashScopeInferenceEndpoint);
  EXPECT_EQ(aliyun_endpoint_for_model(" wss://mine/ ", "fun-asr-realtime-2025"), "wss://mine/");
  EXPECT_EQ(aliyun_endpoint_for_model("///", "fun-asr-realtime"), "///");
  EXPECT_TRUE(aliyun_asr_model_is_realtime("qwen3-asr-flash"));
  EXPECT_FALSE(aliyun_asr_model_is_realtime(" fun-asr-flash-8k"));
  EXPECT_TRUE(elevenlabs_asr_model_is_realtime(" "));
  EXPECT_FALSE(elevenlabs_asr_model_is_realtime("scribe_v1"));

  config::VolcengineAsrConfig v;
  v.auth_mode = "legacy";
  v.api_key = "k";
  auto r = volcengine_auth_from_config(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), edition::text("请先配置火山引擎 App ID + Access Token", "Configure the Volcengine App ID and access token first"));
  v.auth_mode.reset();
  EXPECT_TRUE(has_volcengine_auth(v));
  v.api_key = " ";
  v.app_id = "a";
  EXPECT_EQ(volcengine_auth_from_config(v).error(), edition::text("请先配置火山引擎 API Key 或 App ID + Access Token", "Configure the Volcengine API key or App ID and access token first"));
  v.access_token = "t";
  EXPECT_TRUE(std::holds_alternative<VolcengineAuth::AppToken>(volcengine_auth_from_config(v)->credentials));

  config::CustomAsrProviderConfig p;
  p.api_key = "k";
  p.endpoint = "https://asr.example.com";
  p.model = "m";
  EXPECT_TRUE(custom_asr_provider_ready(p));
  p.enabled = false;
  EXPECT_FALSE(custom_asr_provider_ready(p));
  p.enabled.reset();
  p.model.reset();
  p.models = {" "};
  EXPECT_FALSE(custom_asr_provider_ready(p));

}

TEST(AsrAccessors, HotwordsFromTheDictionaryFile) {
  auto dir = *config::get_config_dir();
  std::filesystem::remove_all(dir / "memory");
  EXPECT_TRUE(load_dictionary_hotword_terms().empty());  // created empty
  EXPECT_TRUE(std::filesystem::exists(dir / "memory" / "dictionary.md"));
  ASSERT_TRUE(fs_util::write_private_file(dir / "memory" / "dictionary.md", "# Terms\n- Plinva\nplin va -> Plinva\nKubernetes\n"));
  EXPECT_EQ(load_dictionary_hotword_terms(), (std::vector<std::string>{"Plinva", "Kubernetes"}));
  std::filesystem::remove_all(dir / "memory");
  std::filesystem::create_directories(dir / "memory" / "dictionary.md");  // unreadable
  EXPECT_TRUE(load_dictionary_hotword_terms().empty());
  std::filesystem::remove_all(dir / "memory");
}

TEST(AsrAccessors, StepFunOfferedOnlyWithSessionAndGrant) {
  config::AppState state = config::AppState::create();
  auto with_grant = [&](bool grant) {
    state.config->with([&](AppConfig& c) {
      c.auth = config::AuthState{};
      c.auth->user = config::UserProfile{"u1", std::nullopt, std::nullopt};
      c.auth->labFeatureGrants = config::LabFeatureGrantSnapshot{};
      if (grant) c.auth->labFeatureGrants->enabledFeatures = {"labs.stepfun_asr"};
    });
  };
  with_grant(true);
  auto offered = selectable_asr_providers(state);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "stepfun"), 0);
  state.session_token->set("token");
  offered = selectable_asr_providers(state);
  EXPECT_EQ(offered.back(), "stepfun");
  EXPECT_EQ(offered.size(), 10u);
  with_grant(false);
  offered = selectable_asr_providers(state);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "stepfun"), 0);
}

}  // namespace
