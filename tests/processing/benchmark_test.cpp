// The provider benchmark: the built-in clip and other recordings as the
// runners receive them, the result record's exact text, which runner each
// provider id reaches, the failures before any service is asked, the local
// runner on a scripted adapter and the realtime runners' own connect, flush
// and final wait on scripted streams. Time is a manual clock that the scripts
// move: a service's delays, and a whole final wait when it never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/logging.hpp"
#include "base/localized.hpp"
#include "config/asr_config.hpp"
#include "config/store/asr_accessors.hpp"
#include "processing/benchmark.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"
#include "support/ws_server.hpp"

using config::current_member_asr_model;
using config::volcengine_auth_from_config;
using localized::fill_placeholder;
using localized::simplify_asr_error;

namespace {

using namespace std::chrono_literals;
using processing::BenchmarkRunner;

// A PCM WAV file of interleaved samples: the mono writer's file with the
// header saying otherwise.
std::vector<std::uint8_t> wav_bytes(const std::vector<std::int16_t>& samples, std::uint16_t channels,
                                    std::uint32_t rate, std::uint16_t bits = 16) {
  auto wav = *audio_utils::pcm16_to_wav(samples, rate);
  auto put16 = [&](std::size_t at, unsigned v) {
    wav[at] = static_cast<std::uint8_t>(v & 0xff);
    wav[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(22, channels);
  put16(32, channels * bits / 8u);
  put16(34, bits);
  return wav;
}

TEST(BenchmarkAudio, BuiltInClipIsMono48kSpeechWithItsLengthTakenFromTheHeader) {
  auto wav = processing::benchmark_audio_wav();
  auto header = audio_utils::read_wav_header(wav);
  ASSERT_TRUE(header) << header.error();
  auto audio = processing::prepare_benchmark_audio(wav);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->sample_rate, 48000u);
  EXPECT_EQ(audio->channels, 1);
  EXPECT_EQ(audio->bits_per_sample, 16);
  EXPECT_EQ(audio->samples.size(), header->data_size / 2);
  EXPECT_EQ(audio->duration_ms, audio->samples.size() * 1000 / 48000);
  EXPECT_DOUBLE_EQ(audio->duration_secs, static_cast<double>(audio->duration_ms) / 1000.0);
  EXPECT_EQ(audio->mono, audio->samples);
  // A few seconds of speech: not silence, and short enough for the 30 s wait.
  EXPECT_GT(audio->duration_secs, 2.0);
  EXPECT_LT(audio->duration_secs, 15.0);
  EXPECT_GT(std::ranges::max(audio->mono), 3000);
  EXPECT_EQ(processing::benchmark_final_wait(audio->duration_secs), 30s);
}

TEST(BenchmarkAudio, ChannelsAreAveragedAndTheLengthDividesByThem) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::uint16_t channels;
    std::vector<std::int16_t> mono;
  };
  const Case cases[] = {
      {{3, -4, 5, 6, 7}, 2, {0, 5, 3}},  // truncated toward zero; a lone last sample is halved
      {{-32768, -32768, 32767, 32767}, 2, {-32768, 32767}},
      {{3, 3, 3, 1, 2}, 3, {3, 1}},
      {{1, 2, 3}, 1, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto audio = processing::prepare_benchmark_audio(wav_bytes(c.samples, c.channels, 8000));
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->samples, c.samples);
    EXPECT_EQ(audio->mono, c.mono) << c.channels << " channels";
    EXPECT_EQ(audio->duration_ms, c.samples.size() * 1000 / (8000u * c.channels));
  }
  std::vector<std::int16_t> second(32000, 100);  // one second of stereo at 16 kHz
  auto stereo = processing::prepare_benchmark_audio(wav_bytes(second, 2, 16000));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->duration_ms, 1000u);
  EXPECT_EQ(stereo->mono.size(), 16000u);
}

TEST(BenchmarkAudio, UnreadableRecordingsFailWithTheirStep) {
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e', '!', '!'};
  EXPECT_EQ(processing::prepare_benchmark_audio(garbage).error(),
            "Failed to parse benchmark audio: Invalid WAV file: no RIFF/WAVE header");
  EXPECT_EQ(processing::prepare_benchmark_audio(wav_bytes({1, 2, 3}, 1, 0)).error(),
            "Failed to parse benchmark audio: Invalid WAV file: zero sample rate");
  EXPECT_EQ(processing::prepare_benchmark_audio(wav_bytes({1, 2, 3}, 1, 8000, 24)).error(),
            "Failed to read audio samples: Expected 16-bit audio, got 24-bit");
}

TEST(BenchmarkAudio, FinalWaitIsTwiceTheWholeSecondsFromSixteenOn) {
  const std::pair<double, std::chrono::seconds> cases[] = {
      {3.528, 30s}, {15.9, 30s}, {16.0, 32s}, {40.2, 80s}, {0, 30s}, {-5, 30s}};
  for (auto [secs, limit] : cases) EXPECT_EQ(processing::benchmark_final_wait(secs), limit) << secs;
  // Beyond any real length the limit saturates instead of wrapping round.
  EXPECT_GT(processing::benchmark_final_wait(1e300), std::chrono::hours(24 * 365 * 1000));
  EXPECT_GT(processing::benchmark_final_wait(std::numeric_limits<double>::infinity()), 30s);
}

TEST(BenchmarkResult, WrittenAsCompactJsonInTheRecordsKeyOrder) {
  struct Case {
    std::string text;
    std::uint64_t audio_ms, measured_ms;
    std::string json;
  };
  const Case cases[] = {
      {"hello \"world\"\n", 2500, 500,
       R"({"success":true,"transcription_text":"hello \"world\"\n","audio_duration_secs":2.5,)"
       R"("transcription_time_secs":0.5,"speed_multiplier":5.0})"},
      {"  你好 ", 3528, 1764,
       R"({"success":true,"transcription_text":"  你好 ","audio_duration_secs":3.528,)"
       R"("transcription_time_secs":1.764,"speed_multiplier":2.0})"},
      {"", 3528, 0,
       R"({"success":true,"transcription_text":"","audio_duration_secs":3.528,)"
       R"("transcription_time_secs":0.0,"speed_multiplier":0.0})"},
      {"x", 0, 10,
       R"({"success":true,"transcription_text":"x","audio_duration_secs":0.0,)"
       R"("transcription_time_secs":0.01,"speed_multiplier":0.0})"},
  };
  for (const auto& c : cases) {
    auto json = processing::write_asr_benchmark_result(
        processing::make_performance_result(c.text, c.audio_ms, c.measured_ms));
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, c.json);
  }
  processing::AsrPerformanceResult odd;
  odd.speed_multiplier = std::nan("");
  odd.transcription_time_secs = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*processing::write_asr_benchmark_result(odd),
            R"({"success":true,"transcription_text":"","audio_duration_secs":0.0,)"
            R"("transcription_time_secs":null,"speed_multiplier":null})");
  processing::AsrPerformanceResult broken;
  broken.transcription_text = "\xff\xfe";
  EXPECT_FALSE(processing::write_asr_benchmark_result(broken));
}

TEST(BenchmarkRouting, EachProviderIdReachesItsRunnerAndEveryOtherIdTheLocalModel) {
  struct Case {
    std::string provider;
    std::string elevenlabs_model;
    BenchmarkRunner runner;
  };
  const Case cases[] = {
      {"plinva_member", "", BenchmarkRunner::Member},
      {"soniox", "", BenchmarkRunner::Soniox},
      {"elevenlabs", "", BenchmarkRunner::ElevenLabsRealtime},
      {"elevenlabs", "  scribe_v2_realtime ", BenchmarkRunner::ElevenLabsRealtime},
      {"elevenlabs", "scribe_v2", BenchmarkRunner::ElevenLabsBatch},
      {"elevenlabs", "scribe_v1", BenchmarkRunner::ElevenLabsBatch},
      {"openai_realtime", "", BenchmarkRunner::OpenAiRealtime},
      {"volcengine", "", BenchmarkRunner::Volcengine},
      {"aliyun_qwen", "", BenchmarkRunner::Aliyun},
      {"stepfun", "", BenchmarkRunner::StepFun},
      {"mimo", "", BenchmarkRunner::Mimo},
      {"custom_asr_provider_", "", BenchmarkRunner::Custom},
      {"custom_asr_provider_abc", "", BenchmarkRunner::Custom},
      {"custom_asr_provider", "", BenchmarkRunner::Local},
      {"local", "", BenchmarkRunner::Local},
      {"local_parakeet", "", BenchmarkRunner::Local},
      {"", "", BenchmarkRunner::Local},
      {"Soniox", "", BenchmarkRunner::Local},
      {"quenlark_member", "", BenchmarkRunner::Local},
  };
  for (const auto& c : cases) {
    config::AsrConfig asr;
    asr.provider = c.provider;
    asr.elevenlabs.model = c.elevenlabs_model;
    EXPECT_EQ(processing::benchmark_runner_for(asr), c.runner) << "'" << c.provider << "'";
  }
}

// --- scripted sessions ---

// What a scripted session saw; shared with the test after the session is gone.
struct Seen {
  std::mutex mutex;
  std::vector<std::size_t> sent;
  int flushes = 0;
  int closes = 0;
  std::vector<asr::AsrEngineConfig> engines;
  std::vector<processing::BenchmarkStreamSettings> settings;
};

// Events come in order; once they are used up the session waits for its stop.
// Each step may first move the manual clock, as a service that takes time.
struct Step {
  Result<asr::AsrEvent> event;
  rt::Duration takes{};
};

struct Script {
  std::deque<Step> steps;
  rt::Duration flush_takes{};
  std::optional<std::string> flush_error;
  std::optional<std::string> send_error;
};

Script events(std::deque<Step> steps, rt::Duration flush_takes = {}) {
  Script s;
  s.steps = std::move(steps);
  s.flush_takes = flush_takes;
  return s;
}
Script flush_fails(std::string error) {
  Script s;
  s.flush_error = std::move(error);
  return s;
}
Script send_fails(std::string error) {
  Script s;
  s.send_error = std::move(error);
  return s;
}

class ScriptedSession final : public asr::AsrStream {
 public:
  ScriptedSession(Script script, std::shared_ptr<Seen> seen, rt::ManualClock* clock)
      : script_(std::move(script)), seen_(std::move(seen)), clock_(clock) {}
  Status send_audio(std::span<const std::int16_t> samples) override {
    std::lock_guard lock(seen_->mutex);
    seen_->sent.push_back(samples.size());
    if (script_.send_error) return fail(*script_.send_error);
    return {};
  }
  Status flush() override {
    advance(script_.flush_takes);
    std::lock_guard lock(seen_->mutex);
    ++seen_->flushes;
    if (script_.flush_error) return fail(*script_.flush_error);
    return {};
  }
  Result<asr::AsrEvent> next_event(std::stop_token stop) override {
    if (!script_.steps.empty()) {
      Step step = std::move(script_.steps.front());
      script_.steps.pop_front();
      advance(step.takes);
      return step.event;
    }
    // A service that never answers: the waiter's limit passes.
    if (clock_ && clock_->wait_for_sleepers(1, 20s)) clock_->advance(std::chrono::hours(1));
    while (!stop.stop_requested()) std::this_thread::sleep_for(200us);
    return fail(std::string(asr::kStoppedMessage));
  }
  Status close() override {
    std::lock_guard lock(seen_->mutex);
    ++seen_->closes;
    return {};
  }

 private:
  void advance(rt::Duration d) {
    if (clock_ && d > rt::Duration::zero()) clock_->advance(d);
  }
  Script script_;
  std::shared_ptr<Seen> seen_;
  rt::ManualClock* clock_;
};

class ScriptedAdapter final : public asr::AsrAdapter {
 public:
  ScriptedAdapter(Script script, std::shared_ptr<Seen> seen, rt::ManualClock* clock,
                  std::optional<std::string> start_error, rt::Duration loading_takes)
      : script_(std::move(script)),
        seen_(std::move(seen)),
        clock_(clock),
        start_error_(std::move(start_error)),
        loading_takes_(loading_takes) {}
  Result<asr::AsrStreamPtr> start_stream(const asr::AsrEngineConfig& config) override {
    {
      std::lock_guard lock(seen_->mutex);
      seen_->engines.push_back(config);
    }
    if (clock_) clock_->advance(loading_takes_);
    if (start_error_) return fail(*start_error_);
    return asr::AsrStreamPtr(std::make_unique<ScriptedSession>(script_, seen_, clock_));
  }

 private:
  Script script_;
  std::shared_ptr<Seen> seen_;
  rt::ManualClock* clock_;
  std::optional<std::string> start_error_;
  rt::Duration loading_takes_;
};

// The services a benchmark run reaches, scripted where a test says so (an
// empty one is the real service).
struct ScriptedServices final : processing::BenchmarkServices {
  // The cloud services are reached through a network of the test's own.
  ScriptedServices() { cloud.network = net_test::test_network(); }

  std::function<Result<asr::AsrStreamPtr>(BenchmarkRunner, const processing::BenchmarkStreamSettings&, std::stop_token)>
      open_stream_fn;
  std::function<Result<std::size_t>(BenchmarkRunner, asr::AsrStream&, std::span<const std::int16_t>, std::uint32_t,
                                    rt::Clock&, std::stop_token)>
      send_fn;
  std::function<Result<std::string>(BenchmarkRunner, std::span<const std::int16_t>, std::stop_token)> request_fn;
  std::function<Result<std::string>()> token_fn;
  std::function<void()> sign_in_fn;
  std::function<std::vector<std::string>()> terms_fn;

  Result<std::string> member_token() const override { return token_fn ? token_fn() : BenchmarkServices::member_token(); }
  void member_sign_in_required() const override {
    if (sign_in_fn) sign_in_fn();
  }
  std::vector<std::string> dictionary_terms() const override {
    return terms_fn ? terms_fn() : BenchmarkServices::dictionary_terms();
  }
  Result<asr::AsrStreamPtr> open_stream(BenchmarkRunner runner, const processing::BenchmarkStreamSettings& settings,
                                        std::stop_token stop) const override {
    return open_stream_fn ? open_stream_fn(runner, settings, stop) : BenchmarkServices::open_stream(runner, settings, stop);
  }
  Result<std::size_t> send(BenchmarkRunner runner, asr::AsrStream& stream, std::span<const std::int16_t> samples,
                           std::uint32_t rate, rt::Clock& clock, std::stop_token stop) const override {
    return send_fn ? send_fn(runner, stream, samples, rate, clock, stop)
                   : BenchmarkServices::send(runner, stream, samples, rate, clock, stop);
  }
  std::optional<Result<std::string>> request(BenchmarkRunner runner, std::span<const std::int16_t> samples,
                                             std::stop_token stop) const override {
    if (!request_fn) return std::nullopt;
    return request_fn(runner, samples, stop);
  }
};

// One benchmark run against scripted services.
class Benchmark : public ::testing::Test {
 protected:
  void script_streams(Script script, std::optional<std::string> connect_error = std::nullopt) {
    services.open_stream_fn = [this, script, connect_error, clock = &manual_clock](BenchmarkRunner runner,
                                                                const processing::BenchmarkStreamSettings& settings,
                                                                std::stop_token) -> Result<asr::AsrStreamPtr> {
      std::lock_guard lock(seen->mutex);
      opened.push_back(runner);
      seen->settings.push_back(settings);
      if (connect_error) return fail(*connect_error);
      return asr::AsrStreamPtr(std::make_unique<ScriptedSession>(script, seen, clock));
    };
    // The clip goes out in one piece; the member service's sender also flushes.
    services.send_fn = [](BenchmarkRunner runner, asr::AsrStream& stream, std::span<const std::int16_t> samples,
                       std::uint32_t, rt::Clock&, std::stop_token) -> Result<std::size_t> {
      if (auto sent = stream.send_audio(samples); !sent) return fail(fill_placeholder("Failed to send audio: {}", sent.error()));
      if (runner == BenchmarkRunner::Member) {
        if (auto flushed = stream.flush(); !flushed) return fail(flushed.error());
      }
      return samples.size();
    };
  }

  void script_local(Script script, std::optional<std::string> start_error = std::nullopt,
                    rt::Duration loading_takes = {}) {
    services.local = std::make_shared<ScriptedAdapter>(std::move(script), seen, &manual_clock, std::move(start_error),
                                                       loading_takes);
  }

  Result<std::string> run() { return processing::test_asr_performance(config, services); }

  config::AppConfig config;
  ScriptedServices services;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<BenchmarkRunner> opened;
  int sign_in_prompts = 0;
  // Time moves only as the scripts move it.
  rt::ManualClock manual_clock;

  void SetUp() override {
    services.clock = &manual_clock;
    services.terms_fn = [] { return std::vector<std::string>{"Plinva", "hotword"}; };
    services.token_fn = [] { return Result<std::string>(fail(std::string("NOT_LOGGED_IN"))); };
    services.sign_in_fn = [this] { ++sign_in_prompts; };
    services.request_fn = [](BenchmarkRunner, std::span<const std::int16_t>, std::stop_token) -> Result<std::string> {
      ADD_FAILURE() << "no service should be asked";
      return fail(std::string("unexpected"));
    };
  }
};

Step final_text(std::string text, rt::Duration takes = {}) { return {asr::AsrEvent::final_text(std::move(text)), takes}; }
Step partial(std::string text) { return {asr::AsrEvent::partial(std::move(text), 0), {}}; }

TEST_F(Benchmark, MissingSettingsFailBeforeAnyServiceIsAsked) {
  struct Case {
    std::string provider;
    std::function<void(config::AppConfig&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"soniox", [](auto& c) { c.asr.soniox.api_key = "   "; }, std::string(edition::text("请配置 Soniox API Key", "Please configure Soniox API Key"))},
      {"soniox", [](auto& c) { c.asr.soniox.api_key.reset(); }, std::string(edition::text("请配置 Soniox API Key", "Please configure Soniox API Key"))},
      {"elevenlabs", [](auto& c) { c.asr.elevenlabs.model = ""; },
       std::string(edition::text("请配置 ElevenLabs API Key", "Please configure ElevenLabs API Key"))},
      {"openai_realtime", [](auto& c) { c.asr.openai_realtime.api_key = "\t"; },
       std::string(edition::text("请配置 OpenAI API Key", "Please configure OpenAI API Key"))},
      {"aliyun_qwen", [](auto& c) { c.asr.aliyun.api_key = "  "; },
       std::string(edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured"))},
      {"aliyun_qwen", [](auto&) {}, std::string(edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured"))},
      {"custom_asr_provider_gone", [](auto&) {},
       std::string(edition::text("找不到自定义语音识别服务，请重新选择。",
                                 "Custom speech recognition provider not found. Please select it again."))},
      {"plinva_member", [](auto&) {}, std::string(edition::text("请先登录", "Please sign in"))},
  };
  script_streams(Script{});
  for (const auto& c : cases) {
    config = config::AppConfig{};
    config.asr.provider = c.provider;
    c.arrange(config);
    auto result = run();
    ASSERT_FALSE(result) << c.provider;
    EXPECT_EQ(result.error(), c.error) << c.provider;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(sign_in_prompts, 1);

  config = config::AppConfig{};
  config.asr.provider = "volcengine";
  auto expected = volcengine_auth_from_config(config.asr.volcengine);
  ASSERT_FALSE(expected);
  EXPECT_EQ(run().error(), expected.error());
}

TEST_F(Benchmark, RealtimeServiceResultIsTimedFromBeforeTheFlushToTheFinalText) {
  config.asr.provider = "soniox";
  config.asr.soniox.api_key = "  key-1 ";
  config.asr.soniox.endpoint = " ";
  config.asr.soniox.model = "";
  config.language = "en";
  script_streams(events({partial("hel"), partial("hello"), final_text("hello world", 800ms)}, 100ms));
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  // 100 ms of flushing and 800 ms until the final text.
  auto audio = processing::prepare_benchmark_audio(processing::benchmark_audio_wav());
  EXPECT_EQ(*result, *processing::write_asr_benchmark_result(
                         processing::make_performance_result("hello world", audio->duration_ms, 900)));
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->settings.size(), 1u);
  EXPECT_EQ(seen->settings[0].api_key, "key-1");
  EXPECT_EQ(seen->settings[0].endpoint, config::kSonioxRealtimeEndpoint);
  EXPECT_EQ(seen->settings[0].model, "stt-rt-v5");
  EXPECT_EQ(seen->settings[0].language, std::optional<std::string>("en"));
  EXPECT_EQ(seen->flushes, 1);
  EXPECT_EQ(seen->closes, 1);
}

TEST_F(Benchmark, MemberServiceIsTimedFromAfterItsSenderFlushed) {
  config.asr.provider = "plinva_member";
  config.asr.plinva_member.model = "plinva-asr-lite";
  services.token_fn = [] { return Result<std::string>("token-9"); };
  script_streams(events({partial("a"), final_text("member text", 800ms)}, 300ms));
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(result->find(R"("transcription_text":"member text")"), std::string::npos);
  EXPECT_NE(result->find(R"("transcription_time_secs":0.8,)"), std::string::npos) << *result;
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->settings[0].api_key, "token-9");
  EXPECT_EQ(seen->settings[0].model, current_member_asr_model(config));
  EXPECT_EQ(seen->settings[0].language, std::nullopt);
  EXPECT_EQ(seen->flushes, 1);
  EXPECT_EQ(seen->closes, 1);
  EXPECT_EQ(sign_in_prompts, 0);
}

TEST_F(Benchmark, MemberServiceGetsTheWholeClipUnpacedThenTheFlush) {
  config.asr.provider = "plinva_member";
  services.token_fn = [] { return Result<std::string>("token"); };
  script_streams(events({final_text("done", 500ms)}, 200ms));
  services.send_fn = nullptr;  // the service's own sender
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(result->find(R"("transcription_time_secs":0.5,)"), std::string::npos) << *result;
  auto audio = processing::prepare_benchmark_audio(processing::benchmark_audio_wav());
  std::lock_guard lock(seen->mutex);
  // 200 ms pieces at the clip's rate, each sent as 16 kHz.
  EXPECT_EQ(seen->sent.size(), (audio->mono.size() + 9599) / 9600);
  EXPECT_EQ(seen->sent.front(), 3200u);
  EXPECT_EQ(seen->flushes, 1);
  EXPECT_EQ(seen->closes, 1);
}

TEST_F(Benchmark, ElevenLabsRealtimeModelTakesTheSessionWithTheDictionaryTerms) {
  config.asr.provider = "elevenlabs";
  config.asr.elevenlabs.api_key = "k";
  config.asr.elevenlabs.model = "  scribe_v2_realtime ";
  config.asr.elevenlabs.endpoint = "ws://127.0.0.1:1/v1/speech-to-text/realtime";
  script_streams(events({final_text("ok")}));
  ASSERT_TRUE(run());
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(opened, std::vector<BenchmarkRunner>{BenchmarkRunner::ElevenLabsRealtime});
  EXPECT_EQ(seen->settings[0].model, "scribe_v2_realtime");
  EXPECT_EQ(seen->settings[0].endpoint, "ws://127.0.0.1:1/v1/speech-to-text/realtime");
  EXPECT_EQ(seen->settings[0].terms, (std::vector<std::string>{"Plinva", "hotword"}));
}

TEST_F(Benchmark, RealtimeFailuresAreReportedInTheirForm) {
  struct Case {
    std::string provider;
    Script script;
    std::optional<std::string> connect_error;
    std::string error;
    int closes;
  };
  const std::string refused = "Connection refused (os error 111)";
  const Case cases[] = {
      // The final wait: closed, reported as a failed test with the raw text.
      {"soniox", events({partial("never final")}), std::nullopt,
       std::string(edition::text("测试失败：Soniox 转写超时 (30s)", "Test failed: Soniox transcription timed out (30s)")), 1},
      {"openai_realtime", events({{asr::AsrEvent::error("  quota: 429 \u00e9 "), {}}}), std::nullopt,
       std::string(edition::text("测试失败：OpenAI Realtime ASR 错误:   quota: 429 \u00e9 ",
                                 "Test failed: OpenAI Realtime ASR error:   quota: 429 \u00e9 ")),
       1},
      {"elevenlabs", events({{fail(std::string("socket reset")), {}}}), std::nullopt,
       std::string(edition::text("测试失败：ElevenLabs 转写失败: socket reset", "Test failed: ElevenLabs transcription failed: socket reset")), 1},
      {"plinva_member", Script{}, std::nullopt, std::string(edition::text("测试失败：朗笺云端转写超时 (30s)", "Test failed: Plinva member transcription timed out (30s)")), 1},
      // Before the wait: the message alone, the session dropped unclosed.
      {"soniox", Script{}, refused, localized::format_localized("连接 Soniox ASR 失败: {}", "Failed to connect to Soniox ASR: {}", simplify_asr_error(refused)),
       0},
      {"plinva_member", Script{}, refused,
       localized::format_localized("连接朗笺云端 ASR 失败: {}", "Failed to connect to Plinva member ASR: {}", simplify_asr_error(refused)), 0},
      {"openai_realtime", flush_fails("operation timed out"), std::nullopt,
       localized::format_localized("结束 OpenAI Realtime 音频流失败: {}", "Failed to finalize OpenAI Realtime audio stream: {}",
                                   simplify_asr_error("operation timed out")),
       0},
      {"elevenlabs", send_fails("broken pipe"), std::nullopt,
       "Failed to send audio: broken pipe", 0},
  };
  services.token_fn = [] { return Result<std::string>("t"); };
  for (const auto& c : cases) {
    seen = std::make_shared<Seen>();
    config = config::AppConfig{};
    config.asr.provider = c.provider;
    config.asr.soniox.api_key = config.asr.elevenlabs.api_key = config.asr.openai_realtime.api_key = "k";
    script_streams(c.script, c.connect_error);
    auto result = run();
    ASSERT_FALSE(result) << c.provider << " " << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(seen->closes, c.closes) << c.error;
  }
}

TEST_F(Benchmark, RequestServicesFailAsATestOrAsTheMessageAlone) {
  struct Case {
    std::string provider;
    std::function<void(config::AppConfig&)> arrange;
    BenchmarkRunner runner;
    std::string error;
  };
  const std::string raw = "HTTP 401 Unauthorized";
  const std::string simple = simplify_asr_error(raw);
  const Case cases[] = {
      {"volcengine", [](auto& c) { c.asr.volcengine.api_key = "v"; c.asr.volcengine.auth_mode = "api_key"; },
       BenchmarkRunner::Volcengine, std::string(edition::text("测试失败：火山引擎 ASR 失败: ", "Test failed: Volcengine ASR failed: ")) + simple},
      {"aliyun_qwen", [](auto& c) { c.asr.aliyun.api_key = " a "; }, BenchmarkRunner::Aliyun,
       std::string(edition::text("测试失败：阿里云 ASR 失败: ", "Test failed: Alibaba Cloud ASR failed: ")) + simple},
      {"elevenlabs", [](auto& c) { c.asr.elevenlabs.model = "scribe_v2"; }, BenchmarkRunner::ElevenLabsBatch,
       std::string(edition::text("测试失败：ElevenLabs 转写失败: ", "Test failed: ElevenLabs transcription failed: ")) + simple},
      {"stepfun", [](auto&) {}, BenchmarkRunner::StepFun, std::string(edition::text("阶跃星辰 ASR 失败: ", "StepFun ASR failed: ")) + simple},
      {"mimo", [](auto&) {}, BenchmarkRunner::Mimo, std::string(edition::text("小米 MiMo ASR 失败: ", "Xiaomi MiMo ASR failed: ")) + simple},
      {"custom_asr_provider_1",
       [](auto& c) {
         config::CustomAsrProviderConfig custom;
         custom.id = "custom_asr_provider_1";
         c.asr.custom_providers.push_back(custom);
       },
       BenchmarkRunner::Custom, std::string(edition::text("自定义语音识别服务失败: ", "Custom speech recognition service failed: ")) + simple},
  };
  for (const auto& c : cases) {
    config = config::AppConfig{};
    config.asr.provider = c.provider;
    c.arrange(config);
    std::vector<BenchmarkRunner> asked;
    services.request_fn = [&](BenchmarkRunner runner, std::span<const std::int16_t>, std::stop_token) -> Result<std::string> {
      asked.push_back(runner);
      return fail(raw);
    };
    auto result = run();
    ASSERT_FALSE(result) << c.provider;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(asked, std::vector<BenchmarkRunner>{c.runner});
  }
}

TEST_F(Benchmark, RequestServicesGetTheClipAtTheRateTheyTake) {
  // A 16 kHz clip: the services that assume the recording rate get it at
  // 48 kHz, the others as it is, with its rate.
  std::vector<std::int16_t> second(16000, 500);
  const auto wav = wav_bytes(second, 1, 16000);
  const std::pair<std::string, std::size_t> cases[] = {{"volcengine", 48000}, {"aliyun_qwen", 48000},
                                                       {"stepfun", 16000}, {"mimo", 16000}};
  for (const auto& [provider, expected] : cases) {
    config = config::AppConfig{};
    config.asr.provider = provider;
    config.asr.volcengine.api_key = "v";
    config.asr.volcengine.auth_mode = "api_key";
    config.asr.aliyun.api_key = "a";
    std::size_t got = 0;
    services.request_fn = [&](BenchmarkRunner, std::span<const std::int16_t> samples, std::stop_token) -> Result<std::string> {
      got = samples.size();
      return std::string("text");
    };
    auto result = processing::test_asr_performance(config, services, wav);
    ASSERT_TRUE(result) << provider << ": " << result.error();
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 8) << provider;
    EXPECT_NE(result->find(R"("audio_duration_secs":1.0,)"), std::string::npos) << *result;
  }
}

TEST_F(Benchmark, LocalModelTakesTheWholeClipAndItsFirstEventEndsTheRun) {
  script_local(events({partial("first words"), final_text("never read")}), std::nullopt, 1764ms);
  config.asr.provider = "local";
  config.language = "zh";
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  auto audio = processing::prepare_benchmark_audio(processing::benchmark_audio_wav());
  EXPECT_EQ(*result, *processing::write_asr_benchmark_result(
                         processing::make_performance_result("first words", audio->duration_ms, 1764)));
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->engines.size(), 1u);
  EXPECT_EQ(seen->engines[0].model_path, "sensevoice-small");
  EXPECT_EQ(seen->engines[0].sample_rate, 48000u);
  EXPECT_EQ(seen->engines[0].language, std::optional<std::string>("zh"));
  EXPECT_EQ(seen->sent, std::vector<std::size_t>{audio->mono.size()});
  EXPECT_EQ(seen->flushes, 0);
  EXPECT_EQ(seen->closes, 1);
}

TEST_F(Benchmark, LocalModelIdFollowsTheProvider) {
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"local", std::nullopt, "sensevoice-small"},
      {"", std::nullopt, "sensevoice-small"},
      {"custom_asr_provider", std::nullopt, "sensevoice-small"},
      {"local_parakeet", std::nullopt, "parakeet-tdt-0.6b-v3-int8"},
      {"local_parakeet", std::string(""), "parakeet-tdt-0.6b-v3-int8"},
      {"local_parakeet", std::string("parakeet-other"), "parakeet-other"},
  };
  for (const auto& [provider, parakeet, model] : cases) {
    seen = std::make_shared<Seen>();
    script_local(events({final_text("t")}));
    config.asr.provider = provider;
    config.asr.parakeet_model = parakeet;
    ASSERT_TRUE(run());
    ASSERT_EQ(seen->engines.size(), 1u);
    EXPECT_EQ(seen->engines[0].model_path, model) << provider;
  }
}

TEST_F(Benchmark, LocalFailuresAreReportedInTheirForm) {
  struct Case {
    Script script;
    std::optional<std::string> start_error;
    std::string error;
  };
  const Case cases[] = {
      // The page never shows "ASR stream": the start failure is said as the user knows it.
      {Script{}, std::string("Model not downloaded"),
       std::string(edition::text("无法启动本地语音识别：Model not downloaded",
                                 "Could not start local speech recognition: Model not downloaded"))},
      {send_fails("engine busy"), std::nullopt,
       std::string(edition::text("无法发送音频数据：engine busy", "Failed to send audio data: engine busy"))},
      {events({{asr::AsrEvent::error("bad input"), {}}}), std::nullopt,
       std::string(edition::text("测试失败：语音识别出错：bad input", "Test failed: Speech recognition error: bad input"))},
      {events({{fail(std::string("onnx crashed")), {}}}), std::nullopt,
       std::string(edition::text("测试失败：转写失败：onnx crashed", "Test failed: Transcription failed: onnx crashed"))},
      {Script{}, std::nullopt,
       std::string(edition::text("测试失败：转写超时（30 秒）", "Test failed: Transcription timed out after 30s"))},
  };
  for (const auto& c : cases) {
    script_local(c.script, c.start_error);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  services.local.reset();
  EXPECT_EQ(run().error(), edition::text("无法启动本地语音识别：本地语音识别不可用",
                                         "Could not start local speech recognition: Local speech recognition is not available"));
}

// A request service on loopback: the clip goes up, the text comes back, and
// the log tells the run without the text or the key.
TEST(BenchmarkLoopback, ElevenLabsRequestServiceRecognisesTheClip) {
  net_test::EnvVars env;
  env.clear_proxies();
  logging::Capture log(logging::Level::Trace);
  test_support::HttpServer server;
  server.answer("/v1/speech-to-text", 200, R"({"language_code":"en","text":" This is a short test "})");
  server.answer("/denied/v1/speech-to-text", 401, R"({"detail":"invalid key"})");
  config::AppConfig config;
  config.asr.provider = "elevenlabs";
  config.asr.elevenlabs.model = "scribe_v2";
  config.asr.elevenlabs.api_key = "xi-bench-key";
  config.asr.elevenlabs.endpoint = server.base_url() + "/v1/speech-to-text/realtime";
  ScriptedServices services;
  services.terms_fn = [] { return std::vector<std::string>{"Plinva"}; };

  auto result = processing::test_asr_performance(config, services);
  ASSERT_TRUE(result) << result.error();
  auto json = nlohmann::json::parse(*result);
  EXPECT_EQ(json["transcription_text"], " This is a short test ");
  auto audio = processing::prepare_benchmark_audio(processing::benchmark_audio_wav());
  EXPECT_EQ(json["audio_duration_secs"], audio->duration_secs);
  EXPECT_GE(json["transcription_time_secs"].get<double>(), 0.0);
  ASSERT_EQ(server.requests("/v1/speech-to-text").size(), 1u);
  EXPECT_EQ(server.requests("/v1/speech-to-text")[0].header("xi-api-key"), "xi-bench-key");
  EXPECT_TRUE(log.contains("[Performance Test] Audio spec - Sample rate: 48000Hz, Channels: 1, Bits: 16"));
  EXPECT_TRUE(log.contains("[Performance Test] Using cloud ASR (elevenlabs)"));
  EXPECT_TRUE(log.contains(fmt::format("[Performance Test] Final audio samples: {} (48000Hz)", audio->mono.size())));
  EXPECT_TRUE(log.contains("[Performance Test] Success - Duration: "));

  config.asr.elevenlabs.endpoint = server.base_url() + "/denied/v1/speech-to-text/realtime";
  auto denied = processing::test_asr_performance(config, services);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with(std::string(edition::text("测试失败：ElevenLabs 转写失败: ", "Test failed: ElevenLabs transcription failed: ")))) << denied.error();
  EXPECT_TRUE(log.contains("[Performance Test] Failed: " + std::string(edition::text("ElevenLabs 转写失败: ", "ElevenLabs transcription failed: "))));
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("xi-bench-key"), std::string::npos) << line;
    EXPECT_EQ(line.find("short test"), std::string::npos) << line;
  }
}

// The custom OpenAI-compatible service on loopback: one request with the
// clip, and its failure reported as the message alone.
TEST(BenchmarkLoopback, CustomServiceRecognisesTheClip) {
  net_test::EnvVars env;
  env.clear_proxies();
  rt::ManualClock clock;  // the request's limits never pass
  test_support::HttpServer server;
  server.answer("/ok/chat/completions", 200, R"({"choices":[{"message":{"content":"custom text"}}]})");
  server.answer("/down/chat/completions", 503, "unavailable");
  config::AppConfig config;
  config.asr.provider = "custom_asr_provider_7";
  config::CustomAsrProviderConfig custom;
  custom.id = "custom_asr_provider_7";
  custom.api_key = "custom-key";
  custom.endpoint = server.base_url() + "/ok";
  custom.model = "whisper-like";
  config.asr.custom_providers.push_back(custom);
  ScriptedServices services;
  services.clock = &clock;

  auto result = processing::test_asr_performance(config, services);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(nlohmann::json::parse(*result)["transcription_text"], "custom text");
  auto requests = server.requests("/ok/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer custom-key");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["model"], "whisper-like");

  config.asr.custom_providers[0].endpoint = server.base_url() + "/down";
  auto down = processing::test_asr_performance(config, services);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with(std::string(edition::text("自定义语音识别服务失败: ", "Custom speech recognition service failed: ")))) << down.error();
}

// Pacing pauses pass at once; a longer wait (the final one) lasts until it
// is called off, so only the service's answer ends it.
class PacingClock final : public rt::Clock {
 public:
  rt::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(rt::TimePoint deadline, std::stop_token token) override {
    std::unique_lock lock(mutex_);
    if (deadline - now_ <= 1s) {
      now_ = std::max(now_, deadline);
      return !token.stop_requested();
    }
    changed_.wait(lock, token, [] { return false; });
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  rt::TimePoint now_ = rt::TimePoint{} + 1h;
};

// A realtime service on loopback: the clip goes out in 200 ms pieces, the
// flush asks for the final text, and the session is closed after it.
TEST(BenchmarkLoopback, SonioxSessionRecognisesTheClip) {
  net_test::EnvVars env;
  env.clear_proxies();
  logging::Capture log(logging::Level::Trace);
  test_support::WsServer server;
  std::mutex mutex;
  std::vector<test_support::WsFrame> frames;
  server.set_script([&](test_support::WsSession& s) {
    while (auto f = s.receive()) {
      if (f->opcode == test_support::WsFrame::Pong) continue;
      {
        std::lock_guard lock(mutex);
        frames.push_back(*f);
      }
      if (f->opcode == test_support::WsFrame::Text && f->payload == R"({"type":"finalize"})") {
        s.send_text(R"({"tokens":[{"text":"benchmark words","is_final":true},{"text":"<fin>","is_final":true}]})");
      }
      if (f->opcode == test_support::WsFrame::Close) break;
    }
  });
  config::AppConfig config;
  config.asr.provider = "soniox";
  config.asr.soniox.api_key = " sk-bench ";
  config.asr.soniox.endpoint = server.url("/transcribe-websocket");
  PacingClock clock;
  ScriptedServices services;
  services.clock = &clock;

  auto result = processing::test_asr_performance(config, services);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(nlohmann::json::parse(*result)["transcription_text"], "benchmark words");
  ASSERT_TRUE(server.wait_for_sessions_ended(1));
  auto audio = processing::prepare_benchmark_audio(processing::benchmark_audio_wav());
  const std::size_t pieces = (audio->mono.size() + 9599) / 9600;
  std::lock_guard lock(mutex);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(nlohmann::json::parse(frames[0].payload)["api_key"], "sk-bench");
  EXPECT_EQ(nlohmann::json::parse(frames[0].payload)["model"], "stt-rt-v5");
  std::size_t audio_frames = 0;
  for (std::size_t i = 1; i <= pieces && i < frames.size(); ++i) audio_frames += frames[i].opcode == test_support::WsFrame::Binary;
  EXPECT_EQ(audio_frames, pieces);
  EXPECT_EQ(frames.back().opcode, test_support::WsFrame::Close);
  EXPECT_TRUE(log.contains("[Performance Test] Sent Soniox benchmark audio in realtime pace: "));
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("sk-bench"), std::string::npos) << line;
}

}  // namespace
