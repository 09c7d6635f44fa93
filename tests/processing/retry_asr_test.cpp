// The retry planner and the classification of a retry's error texts.
#include <gtest/gtest.h>

#include <functional>

#include "base/edition.hpp"
#include "processing/retry_asr.hpp"
#include "support/asr_service_cases.hpp"

namespace {

using retry_asr::RetryAsrFailureKind;

TEST(RetryPlanner, EachProviderPlansItsServiceOrTheFailureOfWhatIsMissing) {
  struct Case {
    std::string name;
    std::function<void(config::AppConfig&)> setup;
    std::optional<std::string> token;
    std::string_view provider_id;  // empty: a failure
    std::string message;
    RetryAsrFailureKind kind = RetryAsrFailureKind::ConfigInvalid;
    std::string_view card = "asr-not-configured";
  };
  auto custom = [](std::string id, auto edit) {
    return [id, edit](config::AppConfig& c) {
      c.asr.provider = id;
      config::CustomAsrProviderConfig p;
      p.id = id;
      p.api_key = "k";
      p.endpoint = "http://127.0.0.1";
      p.model = "m";
      edit(p);
      c.asr.custom_providers.push_back(p);
    };
  };
  const std::vector<Case> cases{
      {"soniox keyed", [](auto& c) { c.asr.provider = "soniox"; c.asr.soniox.api_key = "k"; }, {}, "soniox", ""},
      {"soniox blank key", [](auto& c) { c.asr.provider = "soniox"; c.asr.soniox.api_key = " "; }, {}, "",
       std::string(edition::text("未配置 Soniox API Key", "Soniox API key is not configured"))},
      {"stepfun", [](auto& c) { c.asr.provider = "stepfun"; }, {}, "", std::string(edition::text("未配置阶跃星辰 API Key", "StepFun API key is not configured"))},
      {"elevenlabs", [](auto& c) { c.asr.provider = "elevenlabs"; }, {}, "", std::string(edition::text("未配置 ElevenLabs API Key", "ElevenLabs API key is not configured"))},
      {"openai", [](auto& c) { c.asr.provider = "openai_realtime"; }, {}, "", std::string(edition::text("未配置 OpenAI API Key", "OpenAI API key is not configured"))},
      {"aliyun", [](auto& c) { c.asr.provider = "aliyun_qwen"; }, {}, "", std::string(edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured"))},
      {"volcengine app id only",
       [](auto& c) {
         c.asr.provider = "volcengine";
         c.asr.volcengine.app_id = "app";
         c.asr.volcengine.access_token.reset();
         c.asr.volcengine.api_key.reset();
       },
       {}, "", std::string(edition::text("请配置火山引擎 API Key，或 App ID 与 Access Token", "Please configure Volcengine API Key or App ID + Access Token"))},
      {"member with a token", [](auto& c) { c.asr.provider = "plinva_member"; }, "tok", "plinva_member", ""},
      {"member token of spaces", [](auto& c) { c.asr.provider = "plinva_member"; }, "   ", "",
       std::string(retry_asr::kSignInForMemberMode), RetryAsrFailureKind::MemberLoginRequired, "member-login-required"},
      {"custom ready", custom("custom_asr_provider_a", [](auto&) {}), {}, "custom_asr", ""},
      {"custom missing", [](auto& c) { c.asr.provider = "custom_asr_provider_zz"; }, {}, "",
       std::string(edition::text("自定义语音识别服务不存在，请在「语音识别」页面重新选择", "Custom speech recognition provider does not exist"))},
      {"custom disabled", custom("custom_asr_provider_a", [](auto& p) { p.enabled = false; }), {}, "",
       std::string(edition::text("自定义语音识别服务已停用", "Custom speech recognition provider is disabled"))},
      {"custom without key", custom("custom_asr_provider_a", [](auto& p) { p.api_key.reset(); }), {}, "",
       std::string(edition::text("未配置自定义语音识别服务的 API Key", "Custom speech recognition provider API key is not configured"))},
      {"custom without endpoint", custom("custom_asr_provider_a", [](auto& p) { p.endpoint = " "; }), {}, "",
       std::string(edition::text("未配置自定义语音识别服务的接口地址", "Custom speech recognition provider endpoint is not configured"))},
      {"custom with blank models",
       custom("custom_asr_provider_a", [](auto& p) { p.model.reset(); p.models = {" ", ""}; }), {}, "",
       std::string(edition::text("未配置自定义语音识别服务的模型名称", "Custom speech recognition model is not configured")),
       RetryAsrFailureKind::ConfigInvalid, "asr-model-missing"},
      {"local", [](auto& c) { c.asr.provider = "local"; }, {}, "local", ""},
      {"local parakeet", [](auto& c) { c.asr.provider = "local_parakeet"; }, {}, "local", ""},
      {"too short for a custom id", [](auto& c) { c.asr.provider = "custom_asr"; }, {}, "",
       "Current speech recognition provider is not supported: custom_asr", RetryAsrFailureKind::ProviderError, "asr-error"},
      {"ids are case-sensitive", [](auto& c) { c.asr.provider = "Soniox"; }, {}, "",
       "Current speech recognition provider is not supported: Soniox", RetryAsrFailureKind::ProviderError, "asr-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig config;
    c.setup(config);
    auto plan = retry_asr::plan_retry_asr(config, c.token, "{}");
    if (!c.provider_id.empty()) {
      EXPECT_EQ(retry_asr::asr_provider_kind_as_str(plan), c.provider_id);
      continue;
    }
    const auto* failure = std::get_if<retry_asr::RetryAsrFailure>(&plan);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->notification_type, c.card);
  }
}

// The retry plans a service exactly when the gateway would start it: the
// catalogue's one check, with its message.
TEST(RetryPlanner, PlansWhatTheCatalogueCallsUsableAndNamesWhatIsMissing) {
  for (const auto& c : test_support::asr_service_cases()) {
    SCOPED_TRACE(c.name);
    auto plan = retry_asr::plan_retry_asr(c.config(), c.session_token, "{}");
    const auto* failure = std::get_if<retry_asr::RetryAsrFailure>(&plan);
    if (!c.problem) {
      ASSERT_EQ(failure, nullptr) << failure->message;
      EXPECT_EQ(retry_asr::asr_provider_kind_as_str(plan),
                c.provider.starts_with("custom_asr_provider_") ? "custom_asr" : c.provider);
      continue;
    }
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->message, *c.problem);
    EXPECT_EQ(failure->kind, c.sign_in ? RetryAsrFailureKind::MemberLoginRequired : RetryAsrFailureKind::ConfigInvalid);
  }
}

TEST(RetryClassification, MemberFailuresChooseTheirCardsByTheKindTheClientRead) {
  using SK = asr::SpeechFailure::Kind;
  using K = RetryAsrFailureKind;
  struct Case {
    SK read;
    std::string message;
    bool has_ever_been_member;
    K kind;
    std::string_view card;
    std::string text;
  } cases[] = {
      {SK::SessionExpired, "Login expired. Please sign in again", false, K::MemberLoginRequired,
       "member-login-required", std::string(retry_asr::kSignInForMemberMode)},
      {SK::QuotaExceeded, "   ", false, K::QuotaExceeded, "quota-exceeded", std::string(retry_asr::kUsageLimitReached)},
      {SK::MembershipRefused, "奇怪", true, K::MemberExpired, "member-expired",
       std::string(edition::text("会员未生效", "Membership is not active"))},
      {SK::MembershipRefused, "奇怪", false, K::MemberExpired, "member-required",
       std::string(edition::text("需要开通会员", "Membership is required"))},
      // The words of a message decide nothing: a service's sentence about a
      // timeout, or one that starts like a code word, is its error.
      {SK::Provider, "Speech recognition error: invalid value for 'timeout'", false, K::ProviderError, "asr-error",
       "Speech recognition error: invalid value for 'timeout'"},
      {SK::Provider, "AUTH_EXPIRED: network", false, K::ProviderError, "asr-error", "AUTH_EXPIRED: network"},
      {SK::RateLimited, "Too many requests", false, K::ProviderError, "asr-error", "Too many requests"},
      {SK::Network, "Member ASR connection closed", false, K::NetworkError, "asr-error", "Member ASR connection closed"},
      {SK::TimedOut, "Timed out waiting for recognition result", false, K::NetworkError, "asr-error",
       "Timed out waiting for recognition result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto failure =
        retry_asr::classify_member_asr_error({c.read, std::nullopt, {}, c.message}, c.has_ever_been_member);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.notification_type, c.card);
    EXPECT_EQ(failure.message, c.text);
  }
}

}  // namespace
