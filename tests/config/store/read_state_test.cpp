#include "config/store/read_state.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "config/store/ai_presets.hpp"
#include "store_fixture.hpp"

namespace {

using config::ConfigFileReadState;
using config::sanitize_config_event_token;

TEST(SanitizeConfigEventToken, CleansTagsForLogLines) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"frontend.save_config", "frontend.save_config"},
      {"invalid json!", "invalid_json_"},
      {"   ", "unknown"},
      {"", "unknown"},
      {"a/b c", "a_b_c"},
      {"  settings:hotkey-page  ", "settings:hotkey-page"},
      {"\u3000热键\u3000", "__"},  // ideographic spaces trimmed, each CJK letter one "_"
      {std::string(100, 'x'), std::string(96, 'x')},
      {std::string(95, 'x') + "éé", std::string(95, 'x') + "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_config_event_token(c.in), c.out) << c.in;
}

TEST_F(StoreTest, ParseFailureIsRememberedUntilTheFileReadsAgain) {
  logging::Capture capture;
  file_.log_parse_failed("startup.load", "invalid json!");
  EXPECT_EQ(file_.read_state(),
            (ConfigFileReadState{ConfigFileReadState::Kind::Invalid, "invalid_json_"}));
  EXPECT_TRUE(capture.contains("[ConfigFile] source=startup.load file=config.json action=parse_failed error=invalid_json_"));

  file_.mark_read_ok("get_config");
  file_.mark_read_ok("get_config");
  int read_ok_lines = 0;
  for (const auto& m : capture.messages()) {
    if (m == "[ConfigFile] source=get_config file=config.json action=read_ok previous=invalid") ++read_ok_lines;
  }
  EXPECT_EQ(read_ok_lines, 1);
  EXPECT_EQ(file_.read_state().kind, ConfigFileReadState::Kind::ReadOk);

  config::log_frontend_config_event("settings page", "save/clicked");
  EXPECT_TRUE(capture.contains("[FrontendConfig] source=settings_page event=save_clicked"));

  file_.log_missing("get_config", "return_memory_defaults");
  EXPECT_EQ(file_.read_state().kind, ConfigFileReadState::Kind::Missing);
  EXPECT_TRUE(capture.contains("[ConfigFile] source=get_config file=config.json exists=false action=return_memory_defaults"));
}

TEST_F(StoreTest, LoadedLineCarriesSizeAndSummary) {
  write(config_file(), "{}");
  logging::Capture capture;
  file_.log_loaded("startup.load", config_file(), config::default_config());
  EXPECT_TRUE(capture.contains("[ConfigFile] source=startup.load file=config.json exists=true size=2 modified_unix="));
  EXPECT_TRUE(capture.contains(
      "[ConfigSummary] source=startup.load version=3 asr=local asr_enabled=disabled asr_cred=true correction=none "
      "correction_cred=false assistant=none assistant_model_set=false assistant_cred=false tier=none "
      "member_backup=false audio=system hotkey_mode=Some(ShortPressRecord)"));
  EXPECT_EQ(file_.read_state().kind, ConfigFileReadState::Kind::ReadOk);
}

// Each case edits a default configuration and checks the items it affects.
TEST(ConfigSummary, DescribesTheSelectedServicesWithoutSecrets) {
  struct Case {
    const char* name;
    std::function<void(config::AppConfig&)> edit;
    std::function<void(const config::ConfigSummary&)> check;
  };
  const Case cases[] = {
      {"mimo endpoint counts as credential",
       [](auto& c) {
         c.asr.provider = "mimo";
         c.asr.mimo.enabled.reset();
       },
       [](const auto& s) {
         EXPECT_EQ(s.asr, "mimo");
         EXPECT_EQ(s.asr_enabled, "missing");
         EXPECT_TRUE(s.asr_cred);
       }},
      {"aliyun without key",
       [](auto& c) {
         c.asr.provider = "aliyun_qwen";
         c.asr.aliyun.enabled = true;
       },
       [](const auto& s) {
         EXPECT_EQ(s.asr_enabled, "enabled");
         EXPECT_FALSE(s.asr_cred);
       }},
      {"custom speech provider by id",
       [](auto& c) {
         c.asr.provider = "custom_asr_provider_1";
         config::CustomAsrProviderConfig p;
         p.id = "custom_asr_provider_1";
         p.enabled = true;
         p.api_key = "sk";
         c.asr.custom_providers.push_back(p);
       },
       [](const auto& s) {
         EXPECT_EQ(s.asr_enabled, "enabled");
         EXPECT_TRUE(s.asr_cred);
       }},
      {"member service needs a signed-in user",
       [](auto& c) {
         c.asr.provider = "plinva_member";
         c.auth = config::AuthState{};
         c.auth->user = config::UserProfile{};
       },
       [](const auto& s) { EXPECT_TRUE(s.asr_cred); }},
      {"correction and assistant providers",
       [](auto& c) {
         c.ai->correction->provider = "openai";
         c.ai->providers->openai->api_key = "sk-secret-value";
         c.ai->input_assistant->provider = "  ";
         c.ai->input_assistant->model = " ";
         c.audio_device = " auto ";
       },
       [](const auto& s) {
         EXPECT_EQ(s.correction, "openai");
         EXPECT_TRUE(s.correction_cred);
         EXPECT_EQ(s.assistant, "none");
         EXPECT_FALSE(s.assistant_model_set);
         EXPECT_EQ(s.audio, "system");
         EXPECT_EQ(s.format().find("sk-secret"), std::string::npos);
       }},
      {"keyless provider and fixed microphone",
       [](auto& c) {
         c.ai->input_assistant->provider = "ollama";
         c.ai->input_assistant->model = "llama3.2";
         c.audio_device = "USB Microphone";
         c.hotkeys.unified_hotkey_mode.reset();
       },
       [](const auto& s) {
         EXPECT_EQ(s.assistant, "ollama");
         EXPECT_TRUE(s.assistant_model_set);
         EXPECT_TRUE(s.assistant_cred);
         EXPECT_EQ(s.audio, "fixed");
         EXPECT_EQ(s.hotkey_mode, "None");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig cfg = config::default_config();
    c.edit(cfg);
    c.check(config::summarize_config(cfg));
  }
}

TEST(CredentialFields, FindsSecretsAtAnyDepthByIdOrIndex) {
  config::AppConfig cfg = config::default_config();
  config::CustomAsrProviderConfig p;
  p.id = "custom_asr_provider_a b";
  p.api_key = "  ";
  p.endpoint = "https://asr.example.com";
  cfg.asr.custom_providers.push_back(p);
  cfg.ai->providers->deepseek->api_key = "sk";

  auto secrets = config::collect_credential_fields(cfg, false);
  EXPECT_EQ(secrets.at("ai.providers.deepseek.api_key"), true);
  EXPECT_EQ(secrets.at("asr.custom_providers.custom_asr_provider_a_b.api_key"), false);
  EXPECT_FALSE(secrets.contains("asr.custom_providers.custom_asr_provider_a_b.endpoint"));
  auto with_connection = config::collect_credential_fields(cfg, true);
  EXPECT_EQ(with_connection.at("asr.custom_providers.custom_asr_provider_a_b.endpoint"), true);

  EXPECT_TRUE(config::has_credential_under(with_connection, "asr.custom_providers.custom_asr_provider_a_b"));
  EXPECT_FALSE(config::has_credential_under(with_connection, "asr.custom_providers.custom_asr_provider_a"));
  EXPECT_TRUE(config::ai_provider_has_credentials(cfg, std::string(" deepseek ")));
  EXPECT_FALSE(config::ai_provider_has_credentials(cfg, std::string("none")));
  EXPECT_FALSE(config::ai_provider_has_credentials(cfg, std::nullopt));
  EXPECT_TRUE(config::ai_provider_has_credentials(cfg, std::string("lm_studio")));
}

}  // namespace
