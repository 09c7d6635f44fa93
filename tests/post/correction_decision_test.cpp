#include "post/correction_decision.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/app_config.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/provider_accessors.hpp"
#include "recording/recording_helpers.hpp"

using config::kMemberProviderId;
using post::AsrProviderModel;
using post::configured_asr_provider_and_model;
using post::current_voice_input_record_id;
using post::default_correction_model_for_provider;
using post::first_present_pair;
using post::input_device_name;
using post::member_api_trace_for_provider;
using post::processing_timeout_secs_for_ai_chat_provider;
using post::should_run_ai_correction_after_asr;
using recording::ai_correction_will_run;

namespace {

using ai::corrector::CorrectorProvider;

config::AppConfig with_openai() {
  config::AppConfig c = config::default_config();
  c.ai->correction->provider = "openai";
  c.ai->providers->openai->api_key = "sk-openai";
  return c;
}

struct DecisionCase {
  std::string name;
  std::function<void(config::AppConfig&)> arrange;
  bool after_asr;
  bool will_run;
};

TEST(CorrectionDecision, FollowsTheSwitchAndTheSelectedProvider) {
  const DecisionCase cases[] = {
      {"settings and legacy switch unset count as on",
       [](config::AppConfig& c) {
         c.ai->correction->enabled.reset();
         c.legacy.enable_ai_correction.reset();
       },
       true, true},
      {"settings off win over a legacy on",
       [](config::AppConfig& c) {
         c.ai->correction->enabled = false;
         c.legacy.enable_ai_correction = true;
       },
       false, false},
      {"settings unset, legacy off",
       [](config::AppConfig& c) {
         c.ai->correction->enabled.reset();
         c.legacy.enable_ai_correction = false;
       },
       false, false},
      {"provider none", [](config::AppConfig& c) { c.ai->correction->provider = "none"; }, false, false},
      {"empty provider", [](config::AppConfig& c) { c.ai->correction->provider = "  "; }, false, false},
      {"member provider",
       [](config::AppConfig& c) {
         c.ai->correction->provider = std::string(kMemberProviderId);
         c.auth.emplace();
         c.auth->membership.emplace();
         c.auth->membership->tier = "pro";
       },
       false, true},
  };
  for (const auto& c : cases) {
    auto config = with_openai();
    config.ai->correction->enabled = true;
    c.arrange(config);
    EXPECT_EQ(should_run_ai_correction_after_asr(config, "keyboard_presshold"), c.after_asr) << c.name;
    EXPECT_EQ(ai_correction_will_run(config), c.will_run) << c.name;
  }
}

TEST(CorrectionDecision, DefaultModelKeepsAConfiguredOneEvenWhenEmpty) {
  EXPECT_EQ(default_correction_model_for_provider(std::string(), CorrectorProvider{CorrectorProvider::OpenAI}), "");
  EXPECT_EQ(default_correction_model_for_provider(std::nullopt, CorrectorProvider{CorrectorProvider::OpenAI}),
            "gpt-5.4-mini");
  EXPECT_EQ(default_correction_model_for_provider(std::nullopt, CorrectorProvider{CorrectorProvider::Claude}),
            "claude-sonnet-4-6");
  EXPECT_EQ(default_correction_model_for_provider(std::nullopt, CorrectorProvider{CorrectorProvider::LocalCodex}),
            "gpt-5.5:low");
  EXPECT_EQ(default_correction_model_for_provider(std::nullopt, CorrectorProvider{CorrectorProvider::Quenlark}), "");
  EXPECT_EQ(default_correction_model_for_provider(std::nullopt, CorrectorProvider{CorrectorProvider::LmStudio}), "");
}

TEST(CorrectionDecision, AssistantTimeoutIsLongerForLocalCodexAndTheMemberService) {
  EXPECT_EQ(processing_timeout_secs_for_ai_chat_provider("openai"), 600u);
  EXPECT_EQ(processing_timeout_secs_for_ai_chat_provider("codex"), 900u);
  EXPECT_EQ(processing_timeout_secs_for_ai_chat_provider(" Codex_OAuth "), 900u);
  EXPECT_EQ(processing_timeout_secs_for_ai_chat_provider("plinva_member"), 900u);
}

TEST(CorrectionDecision, MemberTraceIdIsTrimmedOrNew) {
  EXPECT_FALSE(member_api_trace_for_provider("openai", std::string("abc")));
  EXPECT_EQ(member_api_trace_for_provider("plinva_member", std::string("  abc ")), "abc");
  auto fresh = member_api_trace_for_provider("plinva_member", std::string("   "));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ((*fresh)[14], '4');
  EXPECT_NE(member_api_trace_for_provider("plinva_member", std::nullopt), fresh);
}

TEST(CorrectionDecision, StateReaders) {
  auto state = config::AppState::create();
  state.config->with([](config::AppConfig& c) {
    c.asr.provider = "stepfun";
    c.audio_device.reset();
  });
  EXPECT_EQ(configured_asr_provider_and_model(state).first, "stepfun");
  EXPECT_EQ(input_device_name(state.config_snapshot()), "system");
  recording::Session session;
  EXPECT_FALSE(current_voice_input_record_id(session));
  session.current_voice_input_record_id->set(std::string("r1"));
  EXPECT_EQ(current_voice_input_record_id(session), "r1");
  EXPECT_EQ(current_voice_input_record_id(session), "r1");  // a copy: the slot keeps it
  EXPECT_EQ(first_present_pair(std::nullopt, AsrProviderModel{"b", std::nullopt})->first, "b");
}

}  // namespace
