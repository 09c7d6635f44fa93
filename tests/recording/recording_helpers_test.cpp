#include "recording/recording_helpers.hpp"

#include <gtest/gtest.h>

#include "base/edition.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/app_state.hpp"

using config::is_voice_assistant_trigger;
using recording::ai_correction_warmup_base_url;
using recording::aliyun_realtime_retry_session_ranges;
using recording::apply_remove_trailing_period_setting;
using recording::clear_current_voice_assistant_record_id;
using recording::collect_named_voice_input_skills;
using recording::format_volcengine_asr_error;
using recording::take_agent_cancel_token_for_new_run;

namespace {

TEST(RecordingHelpers, AssistantTriggersAreExactlyTheFiveNames) {
  struct Case {
    const char* trigger;
    bool assistant;
  };
  for (Case c : {Case{"keyboard_freemode_presshold", true}, Case{"keyboard_toggle_assistant", true},
                 Case{"mouse_presshold_assistant", true}, Case{"Keyboard_toggle_assistant", false},
                 Case{"keyboard_toggle", false}, Case{"mouse", false}, Case{"", false}, Case{"unknown", false}}) {
    EXPECT_EQ(is_voice_assistant_trigger(c.trigger), c.assistant) << c.trigger;
  }
}

// The refusal of access is known by the connection's kind of failure; a
// text that merely holds "403" (a service code, an id) is no refusal.
TEST(RecordingHelpers, VolcengineErrorsBecomeUserMessages) {
  auto simplify = [](std::string_view e) {
    return e == "ws closed" ? std::string("Volcengine connection closed") : "short: " + std::string(e);
  };
  const std::string denied(edition::text("火山引擎拒绝访问，请检查密钥、资源权限、服务状态或账户状态",
                                         "Volcengine access denied. Check your key, resource permissions, service "
                                         "status, or account status"));
  struct Case {
    const char* error;
    bool access_denied;
    std::string message;
  };
  for (const Case& c : {Case{"Access denied", true, denied},
                        Case{"code 45000403: quota", false, "Volcengine transcription failed: short: code 45000403: quota"},
                        Case{"ws closed", false, "Volcengine connection closed"},
                        Case{"timeout", false, "Volcengine transcription failed: short: timeout"}}) {
    EXPECT_EQ(format_volcengine_asr_error(c.error, c.access_denied, simplify), c.message) << c.error;
  }
}

TEST(RecordingHelpers, AliyunRetryRangesCoverTheAudioIn55SecondSessions) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(aliyun_realtime_retry_session_ranges(880000, false), (Ranges{{0, 880000}}));
  EXPECT_EQ(aliyun_realtime_retry_session_ranges(880001, false), (Ranges{{0, 880000}, {880000, 880001}}));
  EXPECT_EQ(aliyun_realtime_retry_session_ranges(0, false), (Ranges{{0, 0}}));
  EXPECT_EQ(aliyun_realtime_retry_session_ranges(5'000'000, true), (Ranges{{0, 5'000'000}}));
}

TEST(RecordingHelpers, TrailingPeriodsGoOnlyWhenTheSettingIsOn) {
  struct Case {
    std::optional<bool> setting;
    const char* in;
    const char* out;
  };
  for (Case c : {Case{true, "Done...", "Done"}, Case{true, "Done. ", "Done. "}, Case{true, "好的。", "好的"},
                 Case{true, "好.。.", "好"}, Case{true, "。.", ""}, Case{false, "Done.", "Done."},
                 Case{std::nullopt, "Done.", "Done"}}) {
    auto config = config::AppConfig::defaults();
    config.remove_trailing_period = c.setting;
    EXPECT_EQ(apply_remove_trailing_period_setting(c.in, config), c.out) << c.in;
  }
}

TEST(RecordingHelpers, AssistantRecordIdIsClearedOnlyWhenItStillMatches) {
  auto session = std::make_shared<recording::Session>();
  session->assistant.current_voice_assistant_record_id->set("a");
  clear_current_voice_assistant_record_id(*session, "b");
  EXPECT_EQ(session->assistant.current_voice_assistant_record_id->get(), "a");
  clear_current_voice_assistant_record_id(*session, "a");
  EXPECT_FALSE(session->assistant.current_voice_assistant_record_id->get());
}

TEST(RecordingHelpers, NamedSkillsComeOnlyFromTheVoiceInputScope) {
  using config::skills::SkillEntry;
  using config::skills::SkillScope;
  std::vector<SkillEntry> skills = {
      {"Deep Cleanup", "d", "x", SkillScope::VoiceAssistant, false},
      {"Deep Cleanup", "d", "y", SkillScope::VoiceInput, false},
      {"Light Cleanup", "l", "z", SkillScope::VoiceInput, false},
  };
  auto picked = collect_named_voice_input_skills(skills, {"Deep Cleanup"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].content, "y");
  EXPECT_TRUE(picked[0].enabled);
  EXPECT_TRUE(collect_named_voice_input_skills(skills, {}).empty());
}

// Each run takes a cancel of its own: the user's cancel reaches the newest
// run only, and one asked for earlier never carries over to it.
TEST(RecordingHelpers, EachAssistantRunTakesAFreshCancelTheUserReaches) {
  auto session = std::make_shared<recording::Session>();
  auto first = take_agent_cancel_token_for_new_run(session.get());
  EXPECT_TRUE(session->assistant.run->request_cancel());
  EXPECT_TRUE(first.stop_requested()) << "the cancel reaches the run";
  auto second = take_agent_cancel_token_for_new_run(session.get());
  EXPECT_FALSE(second.stop_requested()) << "an earlier cancel does not carry over";
  EXPECT_TRUE(session->assistant.run->request_cancel());
  EXPECT_TRUE(second.stop_requested());
  auto own = take_agent_cancel_token_for_new_run(nullptr);
  EXPECT_TRUE(own.stop_possible());
  EXPECT_FALSE(own.stop_requested());
}

TEST(RecordingHelpers, AiCorrectionSwitchFallsBackToTheLegacyKey) {
  struct Case {
    std::optional<bool> enabled;
    std::optional<bool> legacy;
    bool on;
  };
  for (Case c : {Case{true, false, true}, Case{false, true, false}, Case{std::nullopt, false, false},
                 Case{std::nullopt, std::nullopt, true}}) {
    auto config = config::AppConfig::defaults();
    config.ai = config::ai_correction::AiConfig{};
    config.ai->correction = config::ai_correction::AiCorrectionSettings{};
    config.ai->correction->enabled = c.enabled;
    config.legacy.enable_ai_correction = c.legacy;
    EXPECT_EQ(ai_correction_enabled(config), c.on);
  }
}

TEST(RecordingHelpers, WarmupUrlPrefersTheConfiguredEndpoint) {
  auto state = config::AppState::create();
  auto config = state.config_snapshot();
  config.ai->correction->provider = "openai";
  config.ai->providers->openai->enabled = true;
  config.ai->providers->openai->endpoint = "https://proxy.example/v1";
  EXPECT_EQ(ai_correction_warmup_base_url(config, "https://maker"), "https://proxy.example/v1");
  config.ai->providers->openai->endpoint.reset();
  EXPECT_EQ(ai_correction_warmup_base_url(config, "https://maker"), "https://api.openai.com/v1");
  config.ai->correction->provider = "none";
  EXPECT_FALSE(ai_correction_warmup_base_url(config, "https://maker"));
}

TEST(RecordingHelpers, WarmupOpensTheConnectionTheCorrectionUses) {
  // The local servers are warmed at the host their correction requests go
  // to, so the opened connection is the one the correction takes up.
  auto state = config::AppState::create();
  auto config = state.config_snapshot();
  config.legacy = {};  // no flat mirror of an older file to fall back on
  struct Case {
    const char* provider;
    std::optional<std::string> endpoint;
    std::optional<std::string> url;
  } cases[] = {
      {"ollama", std::nullopt, config::ai_correction::kOllamaBase},
      {"ollama", "http://192.168.1.5:11434", "http://192.168.1.5:11434"},
      {"lm_studio", std::nullopt, config::ai_correction::kLmStudioBase},
      {"lm_studio", "http://192.168.1.5:1234/v1", config::ai_correction::kLmStudioBase},  // always the built-in server
      {"xai", std::nullopt, config::ai_correction::kXaiBase},
      {"quenlark", std::nullopt, "https://maker"},
      {"plinva_member", std::nullopt, "https://maker"},
      {"siliconflow", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    config.ai->correction->provider = c.provider;
    auto* record = config::ai_correction::find_provider_slot(*config.ai->providers, c.provider);
    if (record != nullptr) {
      (*record)->enabled = true;
      (*record)->endpoint = c.endpoint;
      (*record)->api_key = "k";
    }
    config.ai->providers->quenlark->enabled = true;
    config.auth = config::AuthState{};
    config.auth->membership = config::MembershipInfo{};
    config.auth->membership->tier = "pro";
    EXPECT_EQ(ai_correction_warmup_base_url(config, "https://maker"), c.url);
  }
}

}  // namespace
