// The retry of a stored recording on a scratch configuration directory: the
// local path on scripted sessions and a manual clock, the cloud and member
// services through injected recognisers, the record each outcome leaves, the
// card it shows, and the files a record may make the retry read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ai/fake_clients.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "asr/recognition_session.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/history_records.hpp"
#include "history/transcription_store.hpp"
#include "platform/fake/shell.hpp"
#include "post/voice_input.hpp"
#include "processing/retry.hpp"
#include "recording/recording_gateway.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "shell/ui_utils.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"
#include "support/one_core.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"
#include "support/ws_server.hpp"
#include "support/temp_dir.hpp"

using recording::AppHandle;
using recording::RecordingApp;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using retry_asr::RetryAsrFailureKind;

constexpr std::string_view kId = "rec-1";
constexpr std::string_view kAudioFile = "recordings/1700000000000_rec-1.wav";

// One scripted local session.
struct LocalScript {
  std::optional<std::string> start_error;
  std::optional<std::string> send_error;
  std::optional<std::string> flush_error;
  // Empty: waits until stopped (a session that never answers).
  std::function<Result<asr::AsrEvent>()> next = [] { return Result<asr::AsrEvent>(asr::AsrEvent::final_text("hello world")); };
};

struct LocalLog {
  std::mutex mutex;
  std::vector<std::size_t> sent_sizes;
  std::atomic<int> flushed{0};
  std::atomic<int> closed{0};
};

class ScriptedStream final : public asr::AsrStream {
 public:
  ScriptedStream(LocalScript script, LocalLog& log) : script_(std::move(script)), log_(log) {}
  Status send_audio(std::span<const std::int16_t> samples) override {
    {
      std::lock_guard lock(log_.mutex);
      log_.sent_sizes.push_back(samples.size());
    }
    if (script_.send_error) return fail(*script_.send_error);
    return {};
  }
  Status flush() override {
    ++log_.flushed;
    if (script_.flush_error) return fail(*script_.flush_error);
    return {};
  }
  Result<asr::AsrEvent> next_event(std::stop_token stop) override {
    if (script_.next) return script_.next();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return fail(std::string(asr::kStoppedMessage));
  }
  Status close() override {
    ++log_.closed;
    return {};
  }

 private:
  LocalScript script_;
  LocalLog& log_;
};

class ScriptedAdapter final : public asr::AsrAdapter {
 public:
  LocalScript script;
  LocalLog log;
  Result<asr::AsrStreamPtr> start_stream(const asr::AsrEngineConfig&) override {
    if (script.start_error) return fail(*script.start_error);
    return std::make_unique<ScriptedStream>(script, log);
  }
};

// A WAV file of `seconds` of a tone, at any rate and channel count.
std::vector<std::uint8_t> wav_bytes(std::uint32_t rate, std::uint16_t channels, double seconds,
                                    std::uint16_t bits = 16) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t data = frames * channels * (bits / 8);
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
  tag("RIFF");
  u32(36 + data);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * (bits / 8));
  u16(static_cast<std::uint16_t>(channels * (bits / 8)));
  u16(bits);
  tag("data");
  u32(data);
  for (std::uint32_t i = 0; i < data; ++i) out.push_back(static_cast<std::uint8_t>((i * 37) & 0x3F));
  return out;
}

class Retry : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = config::get_config_dir();
    ASSERT_TRUE(made) << made.error();
    dir = *made;
    test_support::empty_directory(dir);
    fs::create_directories(dir / "recordings");

    shell = platform::fake::FakeShell::with_startup_windows();
    adapter = std::make_shared<ScriptedAdapter>();
    auto handle = std::make_shared<RecordingApp>();
    handle->state = state;
    handle->history = history;
    handle->shell = shell.get();
    handle->clock = clock;
    handle->aux_clock = std::make_shared<rt::SystemClock>();
    app = handle;
    hooks.adapter = adapter;
    use_provider("local");
    store_record("error", wav_bytes(48000, 1, 2.0));
  }

  void use_provider(std::string provider, std::function<void(config::AppConfig&)> more = {}) {
    state.config->with([&](config::AppConfig& c) {
      c.asr.provider = std::move(provider);
      if (more) more(c);
    });
  }

  // The history with one record of the given status and its audio.
  void store_record(std::string status, const std::vector<std::uint8_t>& wav,
                    std::string audio_file = std::string(kAudioFile)) {
    config::TranscriptionRecord r;
    r.id = kId;
    r.text = status == "success" ? "the old text" : "Transcription failed: before";
    r.status = std::move(status);
    r.audio_file = std::move(audio_file);
    r.timestamp = 1700000000000;
    r.duration_ms = 2000;
    r.normalized_text = "normalised before";
    r.asr_provider = "soniox";
    r.ai_model = "old-model";
    auto store = transcription_storage::new_store();
    store.records.push_back(r);
    ASSERT_TRUE(transcription_storage::write_transcription_store_atomic(*history,
                                                                        transcription_storage::store_path(dir), store));
    std::ofstream(dir / kAudioFile, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                             static_cast<std::streamsize>(wav.size()));
  }

  config::TranscriptionRecord stored() {
    auto read = transcription_storage::read_store_file(*history, transcription_storage::store_path(dir));
    EXPECT_EQ(read.outcome, transcription_storage::StoreFileRead::Outcome::Parsed);
    for (const auto& r : read.records) {
      if (r->id == kId) return *r;
    }
    ADD_FAILURE() << "record gone";
    return {};
  }

  Status retry(std::string id = std::string(kId)) { return processing::retry_transcription(*app, hooks, id); }

  std::vector<platform::fake::EmittedEvent> updates() {
    return shell->events_named(recording_events::kTranscriptionUpdated);
  }
  // The card's event with its payload, if one was shown.
  std::optional<std::string> card(std::string_view type) {
    auto route = ui_utils::notification_route_for_type(type);
    for (const auto& e : shell->events()) {
      if (e.target == "notification" && e.event == route.event) return e.payload_json;
    }
    return std::nullopt;
  }
  bool any_card() {
    for (const auto& e : shell->events()) {
      if (e.target == "notification") return true;
    }
    return false;
  }

  fs::path dir;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::unique_ptr<platform::fake::FakeShell> shell = platform::fake::FakeShell::with_startup_windows();
  config::AppState state = config::AppState::create();
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();
  ai_test::TestCore clients;
  std::shared_ptr<transcription_storage::History> history = std::make_shared<transcription_storage::History>();
  // The local models of this test, the dictionary's hotword, and the cloud
  // and member answers a test scripts (none: the services themselves).
  struct Hooks final : processing::RetryServices {
    using RetryServices::RetryServices;
    std::shared_ptr<asr::AsrAdapter> adapter;
    std::function<asr::SpeechResult<std::string>(const processing::CloudRetryRequest&)> cloud_answer;
    std::function<asr::SpeechResult<processing::CloudText>(const processing::MemberRetryRequest&)> member_answer;
    std::shared_ptr<asr::AsrAdapter> local() const override { return adapter; }
    std::vector<std::string> hotword_terms() const override { return {"Plinva"}; }
    asr::SpeechResult<std::string> recognise_cloud(const processing::CloudRetryRequest& request) const override {
      return cloud_answer ? cloud_answer(request) : RetryServices::recognise_cloud(request);
    }
    asr::SpeechResult<processing::CloudText> transcribe_member(const processing::MemberRetryRequest& request) const override {
      return member_answer ? member_answer(request) : RetryServices::transcribe_member(request);
    }
  };
  // The network the services are reached through (the test CA trusted).
  asr::cloud::CloudServices cloud{net_test::test_network()};
  Hooks hooks{clients.core(), cloud};
  AppHandle app;
};

// ------------------------------------------------------------ success

TEST_F(Retry, ALocalRetryReplacesTheRecordsTextsAndAnnouncesIt) {
  // Stored at 16 kHz: the local models get it at 48 kHz.
  store_record("error", wav_bytes(16000, 1, 2.0));
  ASSERT_TRUE(retry()) << retry().error();

  auto r = stored();
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.text, post::normalize_dictation("hello world", state.config_snapshot()));
  EXPECT_FALSE(r.error_message);
  EXPECT_FALSE(r.normalized_text);  // cleared by every successful retry
  EXPECT_EQ(r.asr_provider, "local");  // the service configured now, not the stored one
  EXPECT_FALSE(r.ai_model);
  EXPECT_TRUE(r.asr_duration_ms);
  EXPECT_EQ(r.audio_file, kAudioFile);
  EXPECT_EQ(r.timestamp, 1700000000000);

  {
    std::lock_guard lock(adapter->log.mutex);
    ASSERT_FALSE(adapter->log.sent_sizes.empty());
    EXPECT_NEAR(static_cast<double>(adapter->log.sent_sizes.back()), 96000.0, 48.0);
  }
  EXPECT_GE(adapter->log.flushed.load(), 1);
  EXPECT_GE(adapter->log.closed.load(), 1);

  auto announced = updates();
  ASSERT_FALSE(announced.empty());
  auto payload = nlohmann::json::parse(announced.back().payload_json);
  EXPECT_EQ(payload["id"], kId);
  EXPECT_EQ(payload["status"], "success");
  EXPECT_FALSE(any_card());
}

TEST_F(Retry, ALongLocalRecordingIsRecognisedInChunks) {
  store_record("error", wav_bytes(48000, 1, 76.0));
  ASSERT_TRUE(retry());
  {
    std::lock_guard lock(adapter->log.mutex);
    EXPECT_EQ(adapter->log.sent_sizes.size(), 2u);  // 60 s and 16 s
  }
  EXPECT_EQ(stored().status, "success");
  EXPECT_EQ(adapter->log.closed.load(), 2);
}

TEST_F(Retry, ABlankResultLeavesAnEmptyRecordAndSucceeds) {
  adapter->script.next = [] { return Result<asr::AsrEvent>(asr::AsrEvent::final_text("   ")); };
  ASSERT_TRUE(retry());
  auto r = stored();
  EXPECT_EQ(r.status, "empty");
  EXPECT_EQ(r.text, "No text generated. You can retry.");
  EXPECT_EQ(r.error_message, "No text generated. You can retry.");
}

TEST_F(Retry, MemberCorrectionTextsAreKeptAsTheServiceReportedThem) {
  use_provider("plinva_member");
  state.session_token->set("token-1");
  std::string sent_token;
  std::size_t sent_bytes = 0;
  hooks.member_answer = [&](const processing::MemberRetryRequest& request) -> asr::SpeechResult<processing::CloudText> {
    sent_token = request.session_token;
    sent_bytes = request.pcm16le.size();
    return processing::CloudText{"Fixed text", 850, std::pair<std::string, std::string>{"fixd text", "Fixed text"},
                                 "session-9"};
  };
  // Stereo at 44.1 kHz: the member service takes 16 kHz mono.
  store_record("empty", wav_bytes(44100, 2, 1.5));
  ASSERT_TRUE(retry());
  EXPECT_EQ(sent_token, "token-1");
  EXPECT_NEAR(static_cast<double>(sent_bytes), 2.0 * 24000, 64.0);

  auto r = stored();
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.ai_model, "plinva-fast");
  EXPECT_EQ(r.original_text, "fixd text");
  EXPECT_EQ(r.ai_corrected_text, r.text);
  EXPECT_EQ(r.asr_duration_ms, 850u);
  EXPECT_EQ(r.asr_provider, "plinva_member");
}

TEST_F(Retry, AProviderCorrectionCountsItsTimeFromTheStartOfRecognition) {
  use_provider("stepfun", [](config::AppConfig& c) {
    c.asr.stepfun.api_key = "sk-step";
    c.ai->correction->enabled = true;
    c.ai->correction->provider = "openai";
    c.ai->providers->openai->api_key = "sk-openai";
  });
  hooks.cloud_answer = [&](const processing::CloudRetryRequest&) -> asr::SpeechResult<std::string> {
    clock->advance(3s);
    return std::string("raw words");
  };
  auto client = std::make_shared<ai_test::FixedClient>(
      ai::corrector::CorrectionAnswer{"Corrected words", config::TokenUsage{10, 5, 15, {}}},
      [&] { clock->advance(1s); });
  ai_test::ClientScope scope(clients, ai::corrector::CorrectorProvider::OpenAI, client);

  ASSERT_TRUE(retry());
  EXPECT_EQ(client->last_text(), "raw words");
  auto r = stored();
  const auto config = state.config_snapshot();
  EXPECT_EQ(r.text, post::normalize_dictation("Corrected words", config));
  EXPECT_EQ(r.ai_corrected_text, r.text);
  EXPECT_EQ(r.original_text, "raw words");
  EXPECT_EQ(r.asr_duration_ms, 3000u);
  EXPECT_EQ(r.ai_duration_ms, 4000u);
  EXPECT_EQ(r.ai_model, client->last_settings().model);
  ASSERT_TRUE(r.ai_token_usage);
  EXPECT_EQ(r.ai_token_usage->total_tokens, 15u);
  EXPECT_EQ(r.asr_provider, "stepfun");
}

// ------------------------------------------------------------ failures

struct FailureCase {
  std::string name;
  std::string provider;
  std::optional<std::string> token;
  std::optional<asr::SpeechFailure> service_error;  // what the injected service answers
  RetryAsrFailureKind kind;
  std::string_view card;
  std::string message;
  std::function<void(config::AppConfig&)> arrange = {};
};

class RetryFailures : public Retry, public ::testing::WithParamInterface<FailureCase> {};

asr::SpeechFailure answered(asr::SpeechFailure::Kind kind, std::string message) {
  return {kind, std::nullopt, {}, std::move(message)};
}

std::vector<FailureCase> failure_cases() {
  using K = RetryAsrFailureKind;
  using SK = asr::SpeechFailure::Kind;
  return {
      // A setting that is missing is told on the card that names it: no
      // service was asked, so nothing "could not recognise" the recording.
      {"ConfigInvalid", "soniox", {}, {}, K::ConfigInvalid, "asr-not-configured", std::string(edition::text("未配置 Soniox API Key", "Soniox API key is not configured"))},
      {"CustomModelMissing", "custom_asr_provider_a", {}, {}, K::ConfigInvalid, "asr-model-missing",
       std::string(edition::text("未配置自定义语音识别服务的模型名称", "Custom speech recognition model is not configured")),
       [](config::AppConfig& config) {
         config::CustomAsrProviderConfig p;
         p.id = "custom_asr_provider_a";
         p.api_key = "k";
         p.endpoint = "http://127.0.0.1:9";
         config.asr.custom_providers.push_back(p);
       }},
      {"MemberModelBlank", "plinva_member", "token", {}, K::ConfigInvalid, "asr-model-missing",
       std::string(edition::text("未选择会员语音识别模型", "No member speech recognition model is chosen")),
       [](config::AppConfig& config) { config.asr.plinva_member.model = " "; }},
      {"UnsupportedProvider", "Soniox", {}, {}, K::ProviderError, "asr-error",
       "Current speech recognition provider is not supported: Soniox"},
      {"MemberLoginRequired", "plinva_member", "   ", {}, K::MemberLoginRequired, "member-login-required",
       std::string(retry_asr::kSignInForMemberMode)},
      {"MemberSessionExpired", "plinva_member", "token", answered(SK::SessionExpired, "token expired"),
       K::MemberLoginRequired, "member-login-required", std::string(retry_asr::kSignInForMemberMode)},
      {"Quota", "plinva_member", "token", answered(SK::QuotaExceeded, "   "), K::QuotaExceeded, "quota-exceeded",
       std::string(retry_asr::kUsageLimitReached)},
      {"MemberRequired", "plinva_member", "token", answered(SK::MembershipRefused, "Membership is required"),
       K::MemberExpired, "member-required", "Membership is required"},
      {"MemberNetwork", "plinva_member", "token", answered(SK::Network, "WebSocket error: reset"), K::NetworkError,
       "asr-error", "WebSocket error: reset"},
      {"Network", "stepfun", "", answered(SK::Network, "WebSocket connection timed out"), K::NetworkError, "asr-error",
       "WebSocket connection timed out"},
      {"Provider", "stepfun", "", answered(SK::Provider, "HTTP 500 from the service"), K::ProviderError, "asr-error",
       "HTTP 500 from the service"},
      {"ProviderSpeakingOfTheNetwork", "stepfun", "", answered(SK::Provider, "network timeout in the model"),
       K::ProviderError, "asr-error", "network timeout in the model"},
      {"TimedOut", "stepfun", "", answered(SK::TimedOut, "no answer"), K::NetworkError, "asr-error", "no answer"},
  };
}

TEST_P(RetryFailures, AFailedRetryMarksTheRecordUnlessItHeldASuccess) {
  const auto& c = GetParam();
  int service_calls = 0;
  auto answer = [&]() {
    ++service_calls;
    return c.service_error.value_or(answered(asr::SpeechFailure::Kind::Provider, "unexpected call"));
  };
  hooks.cloud_answer = [&](const processing::CloudRetryRequest&) -> asr::SpeechResult<std::string> {
    return std::unexpected(answer());
  };
  hooks.member_answer = [&](const processing::MemberRetryRequest&) -> asr::SpeechResult<processing::CloudText> {
    return std::unexpected(answer());
  };

  for (std::string status : {"error", "success"}) {
    SCOPED_TRACE(status);
    SetUp();
    use_provider(c.provider, [&](config::AppConfig& config) {
      config.asr.stepfun.api_key = "sk-step";
      if (c.arrange) c.arrange(config);
    });
    if (c.token) state.session_token->set(*c.token);
    store_record(status, wav_bytes(48000, 1, 1.0));
    const auto before = stored();
    const auto events_before = updates().size();

    auto result = retry();
    auto shown = card(c.card);
    ASSERT_TRUE(shown) << "no " << c.card << " card";
    if (c.card == "asr-error") {
      auto payload = nlohmann::json::parse(nlohmann::json::parse(*shown).get<std::string>());
      EXPECT_EQ(payload["recordId"], "");
      EXPECT_EQ(payload["errorMessage"], c.message);
    }
    if (status == "success") {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.message);
      EXPECT_EQ(stored(), before);
      EXPECT_EQ(updates().size(), events_before);
    } else {
      ASSERT_TRUE(result) << result.error();
      auto r = stored();
      EXPECT_EQ(r.status, "error");
      EXPECT_EQ(r.text, "Transcription failed: " + c.message);
      EXPECT_EQ(r.error_message, c.message);
      EXPECT_FALSE(r.asr_provider);
      EXPECT_FALSE(r.ai_model);
      EXPECT_FALSE(r.normalized_text);
      EXPECT_EQ(r.audio_file, kAudioFile);  // kept for another retry
      EXPECT_EQ(updates().size(), events_before + 1);
    }
  }
  EXPECT_EQ(service_calls > 0, c.service_error.has_value());
}

INSTANTIATE_TEST_SUITE_P(Classes, RetryFailures, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Retry, MembershipCardsCarryTheirFixedPayloads) {
  using processing::retry_failure_notification;
  auto login = retry_failure_notification(retry_asr::member_login_failure());
  EXPECT_EQ(login.type, "member-login-required");
  EXPECT_EQ(nlohmann::json::parse(*login.payload), (nlohmann::json{{"message", processing::kMemberLoginCardMessage}}));
  auto quota = retry_failure_notification({"x", "quota-exceeded", RetryAsrFailureKind::QuotaExceeded});
  EXPECT_EQ(nlohmann::json::parse(*quota.payload),
            (nlohmann::json{{"context", "asr"}, {"message", processing::kQuotaCardMessage}}));
  EXPECT_FALSE(retry_failure_notification({"x", "member-expired", RetryAsrFailureKind::MemberExpired}).payload);
  EXPECT_EQ(retry_failure_notification({"x", "something-else", RetryAsrFailureKind::ProviderError}).type, "asr-error");
}

struct LocalCase {
  std::string name;
  LocalScript script;
  std::string message;
  RetryAsrFailureKind kind;
  bool closed;
};

TEST_F(Retry, EveryLocalOutcomeBecomesItsFailure) {
  using K = RetryAsrFailureKind;
  auto event = [](asr::AsrEvent e) { return [e] { return Result<asr::AsrEvent>(e); }; };
  std::vector<LocalCase> cases = {
      {"partial", {{}, {}, {}, event(asr::AsrEvent::partial("half", 0))}, "Unexpected ASR result", K::ProviderError,
       true},
      {"error event", {{}, {}, {}, event(asr::AsrEvent::error("model crashed"))}, "model crashed", K::ProviderError,
       true},
      {"start", {"no model files", {}, {}, {}}, "Failed to start ASR: no model files", K::ProviderError, false},
      {"send", {{}, "queue full", {}, {}}, "Failed to send audio: queue full", K::ProviderError, false},
      {"flush", {{}, {}, "broken", {}}, "Failed to flush audio: broken", K::ProviderError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    adapter->script = c.script;
    ASSERT_TRUE(retry());
    EXPECT_EQ(stored().error_message, c.message);
    EXPECT_EQ(adapter->log.closed.load() > 0, c.closed);
  }
}

TEST_F(Retry, ALocalSessionThatNeverAnswersTimesOutOnTheClock) {
  adapter->script.next = nullptr;
  Status result;
  auto task = rt::spawn("retry-test", [&](std::stop_token) { result = retry(); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  clock->advance(59s);
  EXPECT_FALSE(task.is_finished());
  clock->advance(1s);
  ASSERT_TRUE(task.join_for(test_support::kHangBound));
  ASSERT_TRUE(result);
  EXPECT_EQ(stored().error_message, "ASR timeout");
  EXPECT_EQ(adapter->log.closed.load(), 1);
}

// ------------------------------------------------------------ the record and its audio

TEST_F(Retry, OnlyAPlainFileUnderRecordingsIsRead) {
  // A file outside the folder that must never be sent anywhere.
  const fs::path secret = dir / "secret.wav";
  {
    auto bytes = wav_bytes(48000, 1, 1.0);
    std::ofstream(secret, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  }
  fs::create_directories(dir / "recordings" / "sub");
  fs::copy_file(secret, dir / "recordings" / "sub" / "a.wav");
  fs::create_symlink(secret, dir / "recordings" / "link.wav");
  fs::create_symlink(dir, dir / "recordings" / "up");

  const std::vector<std::string> refused = {
      secret.string(),          "../secret.wav",        "recordings/../secret.wav", "recordings/sub/a.wav",
      "recordings/link.wav",    "recordings/up/secret.wav", "secret.wav",          "recordings/",
      "recordings\\..\\secret.wav", "",
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    store_record("error", wav_bytes(48000, 1, 1.0), path);
    auto before = stored();
    auto result = retry();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Audio file not found: " + path);
    EXPECT_EQ(stored(), before);
  }
  EXPECT_TRUE(adapter->log.sent_sizes.empty());
  EXPECT_FALSE(any_card());
  EXPECT_TRUE(updates().empty());
}

TEST_F(Retry, AStoreOrRecordOrWavThatCannotBeUsedEndsTheCommandWithItsText) {
  EXPECT_EQ(retry("nope").error(), "Record not found: nope");

  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> wavs = {
      {{'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e', '!', '!'},
       "Failed to parse WAV: Invalid WAV file: no RIFF/WAVE header"},
      {wav_bytes(48000, 1, 0.5, 8), "Failed to parse WAV: Expected 16-bit audio, got 8-bit"},
      {wav_bytes(0, 1, 0.0), "Failed to parse WAV: Invalid WAV file: zero sample rate"},
  };
  for (const auto& [bytes, message] : wavs) {
    SCOPED_TRACE(message);
    store_record("error", bytes);
    auto result = retry();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), message);
    EXPECT_EQ(stored().status, "error");
    EXPECT_EQ(stored().text, "Transcription failed: before");
  }

  fs::remove(dir / kAudioFile);
  EXPECT_EQ(retry().error(), fmt::format("Audio file not found: {}", kAudioFile));

  {
    std::ofstream(transcription_storage::store_path(dir)) << "{ not json";
  }
  EXPECT_TRUE(retry().error().starts_with("Failed to parse transcriptions: "));
  fs::remove(transcription_storage::store_path(dir));
  EXPECT_EQ(retry().error(), "Transcriptions file not found");
  EXPECT_FALSE(any_card());
  EXPECT_TRUE(updates().empty());
}

TEST_F(Retry, ARecordDeletedDuringRecognitionIsNotWrittenBack) {
  use_provider("stepfun", [](config::AppConfig& c) { c.asr.stepfun.api_key = "sk"; });
  hooks.cloud_answer = [&](const processing::CloudRetryRequest&) -> asr::SpeechResult<std::string> {
    auto store = transcription_storage::new_store();
    // The page's delete, through the program's history.
    (void)transcription_storage::write_transcription_store_atomic(*history, transcription_storage::store_path(dir),
                                                                  store);
    return std::string("late text");
  };
  EXPECT_EQ(retry().error(), "Record not found: rec-1");
  EXPECT_TRUE(updates().empty());
}

// ------------------------------------------------------------ the member service on loopback

class RetryOverLoopback : public Retry {
 protected:
  RetryOverLoopback() : ws_(test_support::TestCa::trusted().loopback_identity()) {
    env_.clear_proxies();
    cloud.endpoints.member_api_base = http_.base_url();
    hooks = Hooks{clients.core(), cloud};
    http_.answer("/v1/speech/token", 200,
                 R"({"token":"st-1","wsUrl":"ws://127.0.0.1:)" + std::to_string(ws_.port()) +
                     R"(/v1/speech/ws?token=st-1","traceId":"trace-9"})");
  }

  static std::string msg(const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
    extra["type"] = type;
    return extra.dump();
  }

  net_test::EnvVars env_;
  net_test::ModeScope mode_{*cloud.network, net_test::network("none")};
  logging::Capture log_{logging::Level::Trace};
  test_support::HttpServer http_;
  test_support::WsServer ws_;
};

TEST_F(RetryOverLoopback, AMemberRetrySendsSixteenKilohertzAudioAndStoresTheServicesText) {
  use_provider("plinva_member");
  state.session_token->set("session-secret");
  // Stereo at 44.1 kHz on disk.
  store_record("error", wav_bytes(44100, 2, 1.0));
  rt::Channel<std::size_t> audio_bytes;
  rt::Channel<std::string> config_sent;
  ws_.set_script([&](test_support::WsSession& s) {
    s.send_text(msg("connected", {{"sessionId", "s-1"}}));
    auto config = s.receive();
    if (!config) return;
    config_sent.send(config->payload);
    s.send_text(msg("ready"));
    std::size_t bytes = 0;
    while (auto f = s.receive()) {
      if (f->opcode == test_support::WsFrame::Binary) bytes += f->payload.size();
      if (f->opcode == test_support::WsFrame::Text) break;
    }
    audio_bytes.send(bytes);
    s.send_text(msg("final", {{"text", "Dictated words"}, {"isFinal", true}, {"timings", {{"modelMs", 1200}}}}));
    s.expect_close();
  });

  auto result = retry();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NEAR(static_cast<double>(audio_bytes.recv_for(test_support::kHangBound).value()), 32000.0, 64.0);
  auto config = nlohmann::json::parse(config_sent.recv_for(test_support::kHangBound).value());
  EXPECT_NE(config.dump().find("Plinva"), std::string::npos);  // the dictionary's hotwords went along
  EXPECT_EQ(http_.requests("/v1/speech/token").at(0).header("Authorization"), "Bearer session-secret");

  auto r = stored();
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.text, post::normalize_dictation("Dictated words", state.config_snapshot()));
  EXPECT_EQ(r.asr_duration_ms, 1200u);
  EXPECT_EQ(r.asr_provider, "plinva_member");
  EXPECT_EQ(updates().size(), 1u);
  for (const auto& line : log_.messages()) {
    EXPECT_EQ(line.find("Dictated words"), std::string::npos) << line;
    EXPECT_EQ(line.find("session-secret"), std::string::npos) << line;
  }
}

TEST_F(RetryOverLoopback, AnExpiredMemberSessionAsksForSignIn) {
  use_provider("plinva_member");
  state.session_token->set("session-secret");
  http_.answer("/v1/speech/token", 401, R"({"error":"token expired"})");
  ASSERT_TRUE(retry());
  EXPECT_EQ(stored().error_message, std::string(retry_asr::kSignInForMemberMode));
  EXPECT_TRUE(card("member-login-required"));
}

TEST_F(RetryOverLoopback, AMemberFailureIsToldByWhatTheServiceAnsweredNotByItsWords) {
  using Reply = std::function<void(test_support::WsSession&)>;
  const Reply closes = [](test_support::WsSession& s) { s.send_close(1000); };
  auto says = [](std::string message) -> Reply {
    return [message](test_support::WsSession& s) { s.send_text(msg("error", {{"message", message}})); };
  };
  struct Case {
    std::string name;
    int token_status;
    std::string token_body;
    Reply reply;  // after the audio; null: no websocket
    std::string_view category;
    std::string_view card;
    std::string message;
  } cases[] = {
      {"quota", 403, R"({"error":"quota_exceeded"})", nullptr, "QuotaExceeded", "quota-exceeded",
       "Monthly speech recognition quota is used up"},
      {"refused", 403, R"({"error":"not_vip"})", nullptr, "MemberExpired", "member-required", "Membership required"},
      // The service's own errors, whatever their words speak of. The Chinese
      // edition reduces its sentence to one of its own, and without a
      // keyword to the recognition's fallback, not to the network's.
      {"timeout in a sentence", 200, "", says("invalid value for 'timeout'"), "ProviderError", "asr-error",
       std::string(edition::text("请求超时，请检查网络后重试", "Speech recognition error: invalid value for 'timeout'"))},
      {"network in a sentence", 200, "", says("model is not enabled on this network"), "ProviderError", "asr-error",
       std::string(edition::text("语音识别失败，请重试", "Speech recognition error: model is not enabled on this network"))},
      {"a code word in a sentence", 200, "", says("QUOTA_EXCEEDED: transport"), "ProviderError", "asr-error",
       std::string(edition::text("已达用量上限，请查看用量或套餐", "Speech recognition error: QUOTA_EXCEEDED: transport"))},
      // A connection that ends before the result is the network's.
      {"closed", 200, "", closes, "NetworkError", "asr-error",
       "Member ASR connection closed before transcription completed. Please try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    use_provider("plinva_member");
    state.session_token->set("session-secret");
    if (c.token_status != 200) {
      http_.answer("/v1/speech/token", c.token_status, c.token_body);
    } else {
      http_.answer("/v1/speech/token", 200,
                   R"({"token":"st-1","wsUrl":"ws://127.0.0.1:)" + std::to_string(ws_.port()) +
                       R"(/v1/speech/ws?token=st-1"})");
    }
    ws_.set_script([&](test_support::WsSession& s) {
      s.send_text(msg("connected"));
      if (!s.receive()) return;
      s.send_text(msg("ready"));
      while (auto f = s.receive()) {
        if (f->opcode == test_support::WsFrame::Text) break;
      }
      if (c.reply) c.reply(s);
      s.expect_close();
    });
    store_record("error", wav_bytes(16000, 1, 0.5));

    ASSERT_TRUE(retry());
    EXPECT_TRUE(log_.contains(fmt::format("category={}, notify_type={}, message={}", c.category, c.card, c.message)));
    EXPECT_TRUE(card(c.card)) << "no " << c.card << " card";
    EXPECT_EQ(stored().error_message, c.message);
  }
}

// A refusal or an error of the service is its own failure even where its
// sentence speaks of the network; only a connection that could not be made,
// or an answer that did not come in time, is the network's.
TEST_F(RetryOverLoopback, ACloudServiceFailureIsToldByWhatItsClientReadNotByItsWords) {
  test_support::WsServer refusing;
  refusing.refuse(503, {}, "network busy");
  test_support::WsServer erring;
  erring.set_script([](test_support::WsSession& s) {
    s.send_text(R"({"type":"session.created"})");
    s.receive();
    s.send_text(R"({"type":"error","error":{"code":"bad","message":"network timeout in the model"}})");
    s.expect_close();
  });
  // The request services' own refusals, in words that speak of time-outs and
  // connections.
  test_support::HttpServer worded;
  worded.answer("/chat/completions", 400, R"({"error":{"message":"Invalid value for 'timeout'"}})");
  worded.on("/audio/asr/sse", [](test_support::HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "text/event-stream"}});
    ex.send_event(R"({"type":"error","message":"connection to the model timed out"})");
  });
  test_support::HttpServer silent;
  silent.on_any([](test_support::HttpExchange& ex) { ex.hold(); });
  std::uint16_t gone_port;
  {
    test_support::WsServer gone;
    gone_port = gone.port();
  }
  const std::string nobody = "ws://127.0.0.1:" + std::to_string(gone_port) + "/";
  const std::string nobody_http = "http://127.0.0.1:" + std::to_string(gone_port);
  // Aliyun's Flash model always goes to the service's own address.
  cloud.endpoints.dashscope_http_base = nobody_http;
  hooks = Hooks{clients.core(), cloud};
  // Failures of the services' own, in words of time and the network, while
  // their sessions are set up: Volcengine acknowledges the configuration with
  // its time-out code, Qwen sends an error event, Fun-ASR fails the task.
  test_support::WsServer volcengine_timing_out;
  volcengine_timing_out.set_script([](test_support::WsSession& s) {
    if (!s.receive()) return;
    s.send_binary(asr::cloud::volcengine_asr::build_message(9, R"({"code":45000081,"message":"timeout"})", false, 1));
    s.expect_close();
  });
  test_support::WsServer qwen_erring;
  qwen_erring.set_script([](test_support::WsSession& s) {
    s.send_text(R"({"type":"error","error":{"code":"E","message":"network timeout, connection reset"}})");
    s.expect_close();
  });
  test_support::WsServer fun_asr_erring;
  fun_asr_erring.set_script([](test_support::WsSession& s) {
    s.receive();
    s.send_text(R"({"header":{"event":"task-failed","task_id":"t","error_code":"E",)"
                R"("error_message":"connection timeout on the network"}})");
    s.expect_close();
  });
  struct Case {
    std::string name, provider, endpoint;
    std::string_view category;
    std::string model = "";
    bool stalls = false;  // the answer never comes: its limit passes on the retry's clock
  } cases[] = {
      {"a refused handshake", "soniox", refusing.url("/"), "ProviderError"},
      {"nobody listening", "soniox", nobody, "NetworkError"},
      {"an error event speaking of the network", "openai_realtime", erring.url("/"), "ProviderError"},
      {"nobody listening for the other service", "openai_realtime", nobody, "NetworkError"},
      {"a custom service's refusal speaking of a timeout", "custom_asr_provider_1", worded.base_url(), "ProviderError"},
      {"MiMo's refusal speaking of a timeout", "mimo", worded.base_url(), "ProviderError"},
      {"StepFun's error event speaking of the connection", "stepfun", worded.base_url(), "ProviderError"},
      {"nobody listening for a custom service", "custom_asr_provider_1", nobody_http, "NetworkError"},
      {"nobody listening for StepFun", "stepfun", nobody_http, "NetworkError"},
      {"nobody listening for ElevenLabs' batch model", "elevenlabs", nobody_http, "NetworkError"},
      {"nobody listening for Aliyun's Flash model", "aliyun_qwen", "", "NetworkError", "fun-asr-flash-2026-06-15"},
      {"ElevenLabs' batch model answering too late", "elevenlabs", silent.base_url(), "NetworkError", "", true},
      {"Volcengine's own time-out code", "volcengine", volcengine_timing_out.url("/"), "ProviderError",
       "bigmodel_nostream"},
      {"Volcengine refused", "volcengine", refusing.url("/"), "ProviderError"},
      {"nobody listening for Volcengine", "volcengine", nobody, "NetworkError"},
      {"a Qwen error event speaking of the network", "aliyun_qwen", qwen_erring.url("/"), "ProviderError"},
      {"nobody listening for Qwen", "aliyun_qwen", nobody, "NetworkError"},
      {"a Fun-ASR task failure speaking of the network", "aliyun_qwen", fun_asr_erring.url("/"), "ProviderError",
       "fun-asr-realtime"},
      {"nobody listening for Fun-ASR", "aliyun_qwen", nobody, "NetworkError", "fun-asr-realtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = c.endpoint;
    while (base.ends_with('/')) base.pop_back();
    cloud.endpoints.volcengine_ws_base = base;
    hooks = Hooks{clients.core(), cloud};
    SetUp();
    use_provider(c.provider, [&](config::AppConfig& config) {
      config.asr.soniox.api_key = "sk-soniox";
      config.asr.soniox.endpoint = c.endpoint;
      config.asr.openai_realtime.api_key = "sk-openai";
      config.asr.openai_realtime.endpoint = c.endpoint;
      config.asr.mimo.api_key = "sk-mimo";
      config.asr.mimo.endpoint = c.endpoint;
      config.asr.stepfun.api_key = "sk-step";
      config.asr.stepfun.endpoint = c.endpoint;
      config.asr.elevenlabs.api_key = "sk-eleven";
      config.asr.elevenlabs.endpoint = c.endpoint;
      config.asr.elevenlabs.model = "scribe_v2";
      config::CustomAsrProviderConfig custom;
      custom.id = "custom_asr_provider_1";
      custom.api_key = "sk-custom";
      custom.endpoint = c.endpoint;
      custom.models = {"m1"};
      config.asr.custom_providers = {custom};
      config.asr.volcengine.auth_mode = "api_key";
      config.asr.volcengine.api_key = "volc-key";
      config.asr.aliyun.api_key = "sk-aliyun";
      config.asr.aliyun.endpoint = c.endpoint;
      if (c.provider == "volcengine" && !c.model.empty()) config.asr.volcengine.model = c.model;
      config.asr.aliyun.model = c.provider == "aliyun_qwen" && !c.model.empty() ? c.model : "qwen3-asr-flash-realtime";
    });
    store_record("error", wav_bytes(16000, 1, 0.5));
    const auto lines_before = log_.messages().size();
    if (c.stalls) {
      auto retried = std::async(std::launch::async, [&] { return retry(); });
      ASSERT_TRUE(silent.wait_for_held(1));
      // The request's overall and head limits.
      ASSERT_TRUE(clock->wait_for_sleepers(2, 20s));
      clock->advance(10min);
      ASSERT_EQ(retried.wait_for(test_support::kHangBound), std::future_status::ready);
      ASSERT_TRUE(retried.get());
      silent.release();
    } else {
      ASSERT_TRUE(retry());
    }
    // This case's own line: the log holds the earlier cases' too.
    const auto lines = log_.messages();
    const std::string told = fmt::format("category={}, notify_type=asr-error", c.category);
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                            [&](const std::string& line) { return line.find(told) != std::string::npos; }));
    EXPECT_TRUE(card("asr-error")) << "no asr-error card";
    EXPECT_EQ(stored().status, "error");
  }
  EXPECT_EQ(worded.requests("/chat/completions").size(), 2u) << "the custom service and MiMo were asked";
  EXPECT_EQ(worded.requests("/audio/asr/sse").size(), 1u) << "StepFun was asked";
}

// A realtime service that stalls once it has the audio: the retry's wait for
// its text runs out on the retry's clock, the session's close is never
// answered, and the session is dropped with that close still waiting. Round
// after round on one core, the retry ends with its time-out on the record.
TEST_F(RetryOverLoopback, AStalledRealtimeServiceEndsTheRetryWithItsTimeOut) {
  test_support::OneCore one_core;
  // The sessions' own limits run on a clock of their own, moved only for the
  // close's limit, so that the retry's wait is what runs out.
  auto session_clock = std::make_shared<rt::ManualClock>();
  asr::cloud::CloudServices stalled{net_test::test_network(session_clock)};
  net_test::ModeScope direct(*stalled.network, net_test::network("none"));
  std::uint16_t gone_port;
  {
    test_support::HttpServer gone;
    gone_port = gone.port();
  }
  stalled.endpoints.dashscope_http_base = "http://127.0.0.1:" + std::to_string(gone_port);
  hooks = Hooks{clients.core(), stalled};
  test_support::WsServer service;
  rt::Channel<int> audio_arrived, close_arrived;
  struct Case {
    const char* name;
    std::string provider, model;
    std::function<void(test_support::WsSession&)> opening;  // before it stalls
  } cases[] = {
      {"Soniox", "soniox", "", [](test_support::WsSession& s) { (void)s.receive(); }},
      {"Fun-ASR", "aliyun_qwen", "fun-asr-realtime",
       [](test_support::WsSession& s) {
         if (s.receive()) s.send_text(R"({"header":{"event":"task-started","task_id":"t"}})");
       }},
  };
  constexpr int kRounds = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_script([&](test_support::WsSession& s) {
      c.opening(s);
      bool audio = false;
      while (auto frame = s.receive()) {
        if (frame->opcode == test_support::WsFrame::Binary && !std::exchange(audio, true)) audio_arrived.send(1);
        if (frame->opcode == test_support::WsFrame::Close) close_arrived.send(1);
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      SetUp();
      use_provider(c.provider, [&](config::AppConfig& config) {
        config.asr.soniox.api_key = "sk-soniox";
        config.asr.soniox.endpoint = service.url("/");
        config.asr.aliyun.api_key = "sk-aliyun";
        config.asr.aliyun.endpoint = service.url("/");
        config.asr.aliyun.model = c.model;
      });
      store_record("error", wav_bytes(16000, 1, 0.5));
      const auto lines_before = log_.messages().size();
      auto retried = std::async(std::launch::async, [&] { return retry(); });
      ASSERT_TRUE(audio_arrived.recv_for(test_support::kHangBound));
      // From the audio on, only the retry's clock moves, until the close.
      int closes = 0;
      while (retried.wait_for(0s) != std::future_status::ready) {
        if (close_arrived.try_recv()) {
          ++closes;
          ASSERT_TRUE(session_clock->wait_for_sleepers(1, test_support::kHangBound));
          session_clock->advance(2s);
        } else if (clock->wait_for_sleepers(1, 5ms)) {
          clock->advance(1s);
        }
      }
      ASSERT_TRUE(retried.get());
      EXPECT_EQ(closes, 1) << "the session was closed once, and its close waited";
      const auto lines = log_.messages();
      EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                              [](const std::string& line) {
                                return line.find("category=NetworkError, notify_type=asr-error") != std::string::npos;
                              }));
      EXPECT_EQ(stored().status, "error");
      EXPECT_TRUE(card("asr-error"));
    }
  }
  EXPECT_TRUE(service.wait_for_sessions_ended(2 * kRounds));
}

// The request services behind a proxy that refuses their tunnel: the card
// and the record tell the proxy's refusal as the proxy's, never as the
// service's own HTTP status, and as the network's failure.
TEST_F(RetryOverLoopback, AProxysRefusalIsToldAsTheProxysNotAsTheServicesStatus) {
  test_support::ConnectProxy forbidding;
  forbidding.answer_raw("HTTP/1.1 403 Forbidden\r\n\r\n");
  test_support::ConnectProxy wanting_credentials;
  wanting_credentials.answer_raw("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  // Never reached: the proxy answers first.
  const std::string service = "https://127.0.0.1:9";
  cloud.endpoints.dashscope_http_base = service;
  const std::string refused(edition::text("代理服务器拒绝了连接，请检查代理设置",
                                          "The proxy refused the connection (HTTP 403). Check your proxy settings"));
  const std::string asks(edition::text("代理服务器要求身份验证，请检查代理设置中的用户名和密码",
                                       "The proxy asks for its user name and password (HTTP 407). Check them in "
                                       "your proxy settings"));
  struct Case {
    std::string name, provider, model;
    test_support::ConnectProxy& proxy;
    const std::string& message;
  } cases[] = {
      {"StepFun", "stepfun", "", forbidding, refused},
      {"ElevenLabs' batch model", "elevenlabs", "scribe_v2", forbidding, refused},
      {"Aliyun's Flash model", "aliyun_qwen", "fun-asr-flash-2026-06-15", forbidding, refused},
      {"StepFun asked for credentials", "stepfun", "", wanting_credentials, asks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = Hooks{clients.core(), cloud};
    SetUp();
    net_test::ModeScope proxied(*cloud.network, net_test::network("manual", c.proxy.url()));
    use_provider(c.provider, [&](config::AppConfig& config) {
      config.asr.stepfun.api_key = "sk-step";
      config.asr.stepfun.endpoint = service + "/v1";
      config.asr.elevenlabs.api_key = "sk-eleven";
      config.asr.elevenlabs.endpoint = service + "/v1/speech-to-text";
      config.asr.elevenlabs.model = c.model;
      config.asr.aliyun.api_key = "sk-aliyun";
      config.asr.aliyun.model = c.model;
    });
    store_record("error", wav_bytes(16000, 1, 0.5));
    const std::size_t asked_before = c.proxy.request_heads().size();
    ASSERT_TRUE(retry());
    EXPECT_EQ(c.proxy.request_heads().size(), asked_before + 1);
    EXPECT_TRUE(log_.contains(fmt::format("category=NetworkError, notify_type=asr-error, message={}", c.message)));
    EXPECT_TRUE(card("asr-error"));
    EXPECT_EQ(stored().error_message, c.message);
  }
}

TEST_F(RetryOverLoopback, ACustomServiceRetryGetsSixteenKilohertzMonoWav) {
  test_support::HttpServer service;
  service.answer("/chat/completions", 200, R"({"choices":[{"message":{"content":"你好"}}]})");
  use_provider("custom_asr_provider_1", [&](config::AppConfig& c) {
    config::CustomAsrProviderConfig p;
    p.id = "custom_asr_provider_1";
    p.api_key = "sk-custom";
    p.endpoint = service.base_url();
    p.models = {"m1"};
    c.asr.custom_providers = {p};
  });
  store_record("success", wav_bytes(44100, 2, 1.0));
  auto result = retry();
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(service.requests("/chat/completions").size(), 1u);
  EXPECT_TRUE(log_.contains("audio_bytes=32044"));  // a one-second 16 kHz mono WAV
  auto r = stored();
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.text, post::normalize_dictation("你好", state.config_snapshot()));
  for (const auto& line : log_.messages()) {
    EXPECT_EQ(line.find("你好"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-custom"), std::string::npos) << line;
  }
}

}  // namespace
