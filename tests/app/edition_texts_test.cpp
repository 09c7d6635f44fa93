// What the pages show of the back end's answers (update check, model
// download, sign-in and membership, network failures, the level meter, speech
// recognition) is in the edition's language: Chinese texts in the Chinese
// edition, and none in the international one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/member_gates.hpp"
#include "account/membership_commands.hpp"
#include "asr/model_manager.hpp"
#include "audio/audio_device_monitor.hpp"
#include "audio/audio_thread.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "commands/model_commands.hpp"
#include "net/http_error.hpp"
#include "net/http_errors.hpp"
#include "update/update_check.hpp"

namespace {

struct Text {
  std::string where;
  std::string text;
};

std::vector<Text> back_end_texts() {
  namespace mc = membership_commands;
  namespace models = model_commands;
  using net::HttpError;
  std::vector<Text> texts = {
      {"update check", std::string(update_check::kUpdateCheckFailed)},
      {"update check, later", std::string(update_check::kUpdateCheckRetryLater)},
      {"update check, network", std::string(update_check::kUpdateCheckNetwork)},
      {"update install, none pending", std::string(update_check::kNoPendingUpdate)},
      {"update download", std::string(update_check::kUpdateDownloadFailed)},
      {"model download, HTTP", asr::onnx_adapter::download_failure_message("tokens.json download failed: HTTP 404")},
      {"model download, blank", asr::onnx_adapter::download_failure_message("")},
      {"model download, running", std::string(models::kAlreadyDownloading)},
      {"model download, did not stop", std::string(models::kRunningDownloadDidNotStop)},
      {"model download, preparing", std::string(models::kPreparing)},
      {"model download, ready", std::string(models::kRecheckReady)},
      {"local models", std::string(models::kLocalModelsNotRunning)},
      {"sign-in, later", std::string(mc::kLoginFailedLater)},
      {"sign-in, network", std::string(mc::kLoginFailedNetwork)},
      {"sign-in, Google unavailable", std::string(mc::kGoogleUnavailable)},
      {"sign-in, Google expired", std::string(mc::kGoogleExpired)},
      {"sign-in, Google failed", std::string(mc::kGoogleFailed)},
      {"sign-in, callback data", std::string(mc::kGoogleCallbackMissingData)},
      {"sign-in, callback", std::string(mc::kInvalidCallback)},
      {"sign-in, state", std::string(mc::kStateVerificationFailed)},
      {"sign-in, callback read", std::string(mc::kDeepLinkReadFailed)},
      {"sign-in, link", std::string(mc::kAuthorizeLinkNetwork)},
      {"sign-in, status", std::string(mc::kLoginStatusLater)},
      {"membership, sign in", member_gates::member_model_notification_message("member-login-required")},
      {"membership, upgrade", member_gates::member_model_notification_message("member-required")},
      {"membership, expired", member_gates::member_model_notification_message("member-expired")},
      {"membership, unknown", member_gates::member_model_notification_message("something else")},
      {"network, timeout", net::simplify_network_error(HttpError{HttpError::Kind::Timeout, "t"})},
      {"network, connect", net::simplify_network_error(HttpError{HttpError::Kind::Connect, "c"})},
      {"service, 401", net::format_http_error(401, "")},
      {"service, 403", net::format_http_error(403, "")},
      {"service, 500", net::format_http_error(500, "")},
      {"service, other", net::format_http_error(418, "")},
      {"speech", localized::localize_asr_error_message("")},
      {"speech, reduced", localized::localize_error_message("网络连接失败", localized::kAsrFailedFallback)},
      {"speech, transport", localized::simplify_asr_error("401 Unauthorized")},
  };
  audio_device_monitor::Context none;
  auto meter = audio_device_monitor::start_volume_monitoring(none, "default");
  texts.push_back({"level meter", meter ? std::string("(started)") : meter.error()});
  auto chosen = audio_device_monitor::set_audio_device(none, "USB Mic");
  texts.push_back({"microphone choice", chosen ? std::string("(chosen)") : chosen.error()});
  texts.push_back({"level meter, no microphone", std::string(audio_thread::kNoInputDevice)});
  return texts;
}

TEST(EditionTexts, BackEndAnswersSpeakTheEditionsLanguage) {
  for (const auto& [where, text] : back_end_texts()) {
    EXPECT_FALSE(text.empty()) << where;
    EXPECT_EQ(localized::has_cjk(text), edition::kChinese) << where << ": " << text;
  }
}

// A Chinese message of a service reaches a Chinese-edition user as it is; an
// international user gets a sentence in English instead.
TEST(EditionTexts, AServicesChineseMessageIsKeptOnlyForTheChineseEdition) {
  const std::string message = net::format_http_error(400, R"({"error":{"message":"余额不足"}})");
  EXPECT_EQ(message, edition::kChinese ? "余额不足" : "Request failed; please try again later");
  EXPECT_EQ(net::format_http_error(400, R"({"error":{"message":"Insufficient balance"}})"),
            "Insufficient balance");
}

}  // namespace
