// Recognition of a finished recording by the services that answer one
// request (MiMo, custom OpenAI-compatible, StepFun, Aliyun Flash) and by
// Aliyun's realtime sessions fed at replay speed: end to end against the
// loopback servers, the configuration failures, the request limits on the
// manual clock and the replay's pacing, retries and fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/edition.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/digest.hpp"
#include "base/logging.hpp"
#include "processing/provider_batch.hpp"
#include "processing/streaming.hpp"
#include "rt/clock.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"
#include "support/speech_failure_print.hpp"
#include "support/test_ca.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace processing;
using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpServer;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

constexpr const char* kKey = "sk-batch-secret";

// `secs` of a 48 kHz tone loud enough not to count as silence.
std::vector<std::int16_t> recording(double secs, std::uint32_t rate = 48000) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(secs * rate));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((i % 96) * 300 - 14000);
  return s;
}

double millis(rt::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::uint8_t> from_base64(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    auto at = kAlphabet.find(c);
    if (at == std::string::npos) continue;  // padding
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

// The samples carry the recording at 16 kHz: the resampler dithers, so they
// match the conversion to within a few steps.
void expect_at_16k(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& recording, std::uint32_t rate) {
  auto expected = audio_utils::resample_audio(recording, rate, 16000);
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
  EXPECT_LE(worst, 4);
}

// A data URL holding a 16 kHz WAV file of the recording.
void expect_wav_at_16k(const nlohmann::json& data_url, const std::vector<std::int16_t>& recording, std::uint32_t rate) {
  constexpr std::string_view kPrefix = "data:audio/wav;base64,";
  ASSERT_TRUE(data_url.is_string());
  const auto& text = data_url.get_ref<const std::string&>();
  ASSERT_TRUE(text.starts_with(kPrefix));
  auto wav = audio_utils::wav_to_pcm16(from_base64(std::string_view(text).substr(kPrefix.size())));
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->sample_rate, 16000u);
  expect_at_16k(wav->samples, recording, rate);
}

std::size_t base64_decoded_size(std::string_view b64) {
  std::size_t pad = 0;
  while (!b64.empty() && b64.back() == '=') {
    ++pad;
    b64.remove_suffix(1);
  }
  return (b64.size() + pad) / 4 * 3 - pad;
}

// The recorded pauses of the replay; pauses of up to a second pass at once
// (the time moves on), longer waits (time limits) wait for the test.
class ReplayClock final : public rt::Clock {
 public:
  rt::TimePoint now() const override { return manual_.now(); }
  bool sleep_until(rt::TimePoint deadline, std::stop_token token) override {
    auto d = deadline - manual_.now();
    if (d > 1s) return manual_.sleep_until(deadline, token);
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d);
    }
    if (d > rt::Duration::zero()) manual_.advance(d);
    return !token.stop_requested();
  }
  std::vector<rt::Duration> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  rt::ManualClock manual_;
  mutable std::mutex mutex_;
  std::vector<rt::Duration> pauses_;
};

class ProviderBatchHttp : public ::testing::Test {
 protected:
  ProviderBatchHttp() { env_.clear_proxies(); }

  rt::ManualClock& clock() { return *manual_; }

  void expect_logs_free_of(const std::vector<std::string>& secrets) const {
    for (const auto& line : log_.messages()) {
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  config::MimoAsrConfig mimo(const std::string& base) const {
    config::MimoAsrConfig m;
    m.api_key = kKey;
    m.endpoint = base;
    m.model = "  ";
    return m;
  }
  config::CustomAsrProviderConfig custom(const std::string& base) const {
    config::CustomAsrProviderConfig p;
    p.id = "custom_asr_provider_1";
    p.api_key = std::string(" ") + kKey + " ";
    p.endpoint = base;
    p.models = {"", "  ", "m1 "};
    return p;
  }
  config::StepFunAsrConfig stepfun(const std::string& base) const {
    config::StepFunAsrConfig s;
    s.api_key = kKey;
    s.endpoint = base + "/v1/";
    s.model = "";
    return s;
  }

  net_test::EnvVars env_;
  logging::Capture log_{logging::Level::Trace};
  // The services' network trusts the test CA; its limits run on the manual clock.
  std::shared_ptr<rt::ManualClock> manual_ = std::make_shared<rt::ManualClock>();
  asr::cloud::CloudServices cloud_{net_test::test_network(manual_)};
};

TEST_F(ProviderBatchHttp, MimoAndCustomSendTheRecordingAs16kHzWav) {
  HttpServer server;
  server.answer("/chat/completions", 200, R"({"choices":[{"message":{"content":"你好"}}]})");
  auto samples = recording(1.0);
  auto text = process_audio_with_mimo_asr(cloud_, std::string("zh-CN"), samples, 48000, mimo(server.base_url()), clock());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
  text = process_audio_with_custom_openai_asr(cloud_, std::string("ja-JP"), samples, custom(server.base_url()), 48000, clock());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
  auto at16k = recording(1.0, 16000);
  ASSERT_TRUE(process_audio_with_custom_openai_asr(cloud_, std::nullopt, at16k, custom(server.base_url()), 16000, clock()));

  auto requests = server.requests("/chat/completions");
  ASSERT_EQ(requests.size(), 3u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "mimo-v2.5-asr") << "a blank MiMo model";
  EXPECT_EQ(body["asr_options"]["language"], "zh");
  expect_wav_at_16k(body["messages"][0]["content"][0]["input_audio"]["data"], samples, 48000);
  EXPECT_EQ(requests[0].header("api-key"), kKey);
  EXPECT_EQ(requests[0].header("authorization"), "");
  body = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(body["model"], "m1") << "the first non-blank model of the list, trimmed";
  EXPECT_EQ(body["asr_options"]["language"], "ja");
  EXPECT_EQ(requests[1].header("authorization"), std::string("Bearer ") + kKey);
  body = nlohmann::json::parse(requests[2].body);
  EXPECT_EQ(body["asr_options"]["language"], "auto");
  expect_wav_at_16k(body["messages"][0]["content"][0]["input_audio"]["data"], at16k, 16000);
  EXPECT_TRUE(log_.contains("[MiMoASR] Resampling from 48000Hz to 16000Hz"));
  auto lines = log_.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[CustomOpenAIASR] Resampling") != std::string::npos; }),
            1)
      << "a recording already at 16 kHz is not resampled";
  EXPECT_TRUE(log_.contains("[OpenAiAudioASR] request_start provider=mimo audio_bytes=32044"));
  expect_logs_free_of({kKey, "你好"});
}

TEST_F(ProviderBatchHttp, StepFunStreamsTheAnswerOfOne16kHzRequest) {
  HttpServer server;
  server.on("/v1/audio/asr/sse", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "text/event-stream"}});
    ex.send_event(R"({"type":"transcript.text.delta","delta":"你"})");
    ex.send_event(R"({"type":"transcript.text.delta","delta":"好"})");
    ex.send_event("[DONE]");
  });
  auto samples = recording(1.0);
  std::vector<std::string> terms{"Plinva", "朗笺"};
  auto text = process_audio_with_stepfun_asr(cloud_, std::string("auto"), samples, 48000, stepfun(server.base_url()), terms,
                                             clock());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
  auto requests = server.requests("/v1/audio/asr/sse");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  auto body = nlohmann::json::parse(requests[0].body);
  const auto& data = body["audio"]["data"].get_ref<const std::string&>();
  EXPECT_EQ(base64_decoded_size(data), 32000u) << "one second at 16 kHz, 16-bit";
  auto pcm = from_base64(data);
  std::vector<std::int16_t> sent(pcm.size() / 2);
  std::memcpy(sent.data(), pcm.data(), sent.size() * 2);
  expect_at_16k(sent, samples, 48000);
  EXPECT_EQ(body["audio"]["input"]["transcription"]["language"], "zh") << "automatic language is sent as zh";
  EXPECT_EQ(body["audio"]["input"]["transcription"]["model"], "stepaudio-2.5-asr");
  EXPECT_EQ(body["audio"]["input"]["transcription"]["hotwords"], nlohmann::json(terms));
  EXPECT_TRUE(log_.contains("[StepFunASR] request_start pcm_bytes=32000 audio_secs=1.00 hotwords=2 timeout_secs=30"));
  expect_logs_free_of({kKey, "你好"});
}

TEST_F(ProviderBatchHttp, MissingOrBlankSettingsFailBeforeAnythingIsSent) {
  HttpServer server;
  server.on_any([](HttpExchange& ex) { ex.respond(500, "unexpected"); });
  const std::string base = server.base_url();
  auto samples = recording(0.5);
  auto mimo_with = [&](std::optional<std::string> key, std::optional<std::string> token_key, const char* method) {
    auto m = mimo(base);
    m.api_key = std::move(key);
    m.token_plan_api_key = std::move(token_key);
    m.access_method = method;
    return process_audio_with_mimo_asr(cloud_, std::nullopt, samples, 48000, m, clock());
  };
  auto custom_with = [&](auto edit) {
    auto p = custom(base);
    edit(p);
    return process_audio_with_custom_openai_asr(cloud_, std::nullopt, samples, p, 48000, clock());
  };
  auto stepfun_with = [&](std::optional<std::string> key) {
    auto s = stepfun(base);
    s.api_key = std::move(key);
    return process_audio_with_stepfun_asr(cloud_, std::nullopt, samples, 48000, s, {}, clock());
  };
  auto aliyun_with = [&](std::string_view key, std::string_view model) -> Result<std::string> {
    auto text = process_audio_with_aliyun_asr(cloud_, std::nullopt, samples, key, model, base, {}, {}, true, clock());
    if (!text) return fail(std::move(text.error().message));
    return std::move(*text);
  };
  struct Case {
    const char* what;
    Result<std::string> result;
    std::string_view message;
  } cases[] = {
      {"MiMo without key", mimo_with(std::nullopt, std::nullopt, "api"), edition::text("请先配置小米 MiMo API Key", "Please configure Xiaomi MiMo API key first")},
      {"MiMo blank key", mimo_with("  \t", std::nullopt, "api"), edition::text("请先配置小米 MiMo API Key", "Please configure Xiaomi MiMo API key first")},
      {"MiMo token plan, blank token-plan key", mimo_with(kKey, " ", "token_plan"),
       edition::text("请先配置小米 MiMo Token Plan API Key", "Please configure Xiaomi MiMo Token Plan API key first")},
      {"custom blank key and no endpoint",
       custom_with([](auto& p) {
         p.api_key = "   ";
         p.endpoint.reset();
       }),
       edition::text("请在「语音识别」页面填写自定义语音识别服务的 API Key", "Please configure the custom speech recognition provider API key")},
      {"custom blank endpoint", custom_with([](auto& p) { p.endpoint = " "; }),
       edition::text("请在「语音识别」页面填写自定义语音识别服务的接口地址", "Please configure the custom speech recognition provider endpoint")},
      {"custom no usable model",
       custom_with([](auto& p) {
         p.model = " ";
         p.models = {"", "  "};
       }),
       edition::text("请在「语音识别」页面填写自定义语音识别服务的模型名称", "Please add a custom speech recognition model")},
      {"StepFun without key", stepfun_with(std::nullopt), edition::text("请先配置阶跃星辰 API Key", "Please configure StepFun API key first")},
      {"StepFun blank key", stepfun_with("   "), edition::text("请先配置阶跃星辰 API Key", "Please configure StepFun API key first")},
      {"Aliyun blank key, realtime model", aliyun_with("  ", "qwen3-asr-flash-realtime"),
       edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured")},
      {"Aliyun blank key, Flash model", aliyun_with(" ", "fun-asr-flash-2026-06-15"),
       edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error(), c.message) << c.what;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProviderBatchHttp, AStalledAnswerEndsAtTheLimitOfTheAudiosLength) {
  struct Case {
    const char* what;
    double secs;  // of 48 kHz audio
    std::chrono::seconds limit;
    std::function<Result<std::string>(const std::vector<std::int16_t>&, const std::string&)> run;
  } cases[] = {
      {"StepFun, 10 s", 10.0, 35s,
       [&](const auto& s, const auto& base) {
         return process_audio_with_stepfun_asr(cloud_, std::nullopt, s, 48000, stepfun(base), {}, clock());
       }},
      {"custom, 8 s", 8.0, 31s,
       [&](const auto& s, const auto& base) {
         return process_audio_with_custom_openai_asr(cloud_, std::nullopt, s, custom(base), 48000, clock());
       }},
      {"MiMo, 3 s", 3.0, 30s,
       [&](const auto& s, const auto& base) {
         return process_audio_with_mimo_asr(cloud_, std::nullopt, s, 48000, mimo(base), clock());
       }},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on_any([](HttpExchange& ex) { ex.hold(); });
    auto samples = recording(c.secs);
    const std::string base = server.base_url();
    auto result = std::async(std::launch::async, [&] { return c.run(samples, base); });
    ASSERT_TRUE(server.wait_for_held(1)) << c.what;
    ASSERT_TRUE(clock().wait_for_sleepers(2, 20s)) << c.what;
    clock().advance(c.limit - 1s);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << c.what;
    clock().advance(1s);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << c.what;
    EXPECT_EQ(result.get().error(), edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again")) << c.what;
    server.release();
  }
}

// ---------------------------------------------------------------- Aliyun

TEST(AliyunReplayPacing, ChunkPauses) {
  struct Case {
    std::size_t samples;
    double speed;
    double micros;
  } cases[] = {
      {0, 35.0, 0},        {1, 35.0, 1000},        {6400, 35.0, 13168.9}, {6400, 25.0, 16000},
      {1600, 35.0, 3402.7}, {1600, 0.0, 100000},   {1600, -2.0, 100000},  {1600, std::nan(""), 100000},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(millis(aliyun_realtime_retry_chunk_delay(c.samples, c.speed, 1'310'720.0)) * 1000, c.micros, 1.0) << c.samples << " samples at " << c.speed;
  }
  EXPECT_NEAR(millis(aliyun_realtime_retry_chunk_delay(6400, 1e9, 0.0)), 1.0, 0.001) << "no cap: the audio term, at least 1 ms";
}

TEST(AliyunResultFilter, NearSilentRecordingsLoseTheirText) {
  std::vector<std::int16_t> quiet(48000, 9);
  std::vector<std::int16_t> short_zeros(47999, 0);
  std::vector<std::int16_t> one_loud(48000, 0);
  one_loud[100] = -32768;
  EXPECT_TRUE(is_near_silent(quiet));
  EXPECT_FALSE(is_near_silent(short_zeros));
  EXPECT_FALSE(is_near_silent(one_loud));
  EXPECT_EQ(aliyun_result_text_for_audio("aliyun_qwen", "嗯", true), "");
  EXPECT_EQ(aliyun_result_text_for_audio("aliyun_qwen", "  ", true), "  ");
  EXPECT_EQ(aliyun_result_text_for_audio("aliyun_qwen", "嗯", false), "嗯");
  EXPECT_EQ(aliyun_result_text_for_audio("volcengine", "嗯", true), "嗯");
}

class AliyunBatch : public ProviderBatchHttp {
 protected:
  AliyunBatch() : mode_(*cloud_.network, net_test::network("none")) {}

  static std::string ev(const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
    extra["type"] = type;
    return extra.dump();
  }

  // One Qwen session as the service runs it: the set-up, then the client's
  // events until session.finish (counting the audio), then `answer`.
  struct SessionSeen {
    nlohmann::json update;
    std::size_t audio_bytes = 0;
    std::size_t appends = 0;
  };
  using Answer = std::function<void(WsSession&)>;
  void serve_qwen(std::vector<Answer> answers) {
    server_.set_script([this, answers = std::move(answers)](WsSession& s) {
      s.send_text(ev("session.created"));
      auto update = s.receive();
      if (!update) return;
      s.send_text(ev("session.updated"));
      SessionSeen seen;
      seen.update = nlohmann::json::parse(update->payload);
      while (auto f = s.receive()) {
        if (f->opcode != WsFrame::Text) continue;
        auto e = nlohmann::json::parse(f->payload);
        if (e["type"] == "input_audio_buffer.append") {
          seen.audio_bytes += base64_decoded_size(e["audio"].get<std::string>());
          ++seen.appends;
        }
        if (e["type"] == "session.finish") break;
      }
      std::size_t n;
      {
        std::lock_guard lock(mutex_);
        n = sessions_.size();
        sessions_.push_back(seen);
      }
      answers.at(std::min(n, answers.size() - 1))(s);
      s.expect_close();
    });
  }
  static Answer text(std::string t) {
    return [t](WsSession& s) {
      s.send_text(ev("conversation.item.input_audio_transcription.completed", {{"transcript", t}}));
      s.send_text(ev("session.finished"));
    };
  }
  static Answer error(std::string message) {
    return [message](WsSession& s) { s.send_text(ev("error", {{"error", {{"code", "E"}, {"message", message}}}})); };
  }
  std::vector<SessionSeen> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  asr::SpeechResult<std::string> run(const std::vector<std::int16_t>& samples, bool vad,
                                     std::string model = "qwen3-asr-flash-realtime") {
    return process_audio_with_aliyun_asr(cloud_, std::string("zh-CN"), samples, std::string(" ") + kKey, model,
                                         server_.url("/api-ws/v1/realtime"), {}, {}, vad, replay_clock_);
  }

  net_test::ModeScope mode_;
  WsServer server_;
  ReplayClock replay_clock_;
  std::mutex mutex_;
  std::vector<SessionSeen> sessions_;
};

TEST_F(AliyunBatch, QwenReplaysOneVadSessionAt16kHzAndPace) {
  serve_qwen({text("你好")});
  auto samples = recording(2.1);
  auto result = run(samples, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "你好");
  auto seen = sessions();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].audio_bytes, 33600u * 2) << "2.1 s at 16 kHz";
  EXPECT_EQ(seen[0].appends, 6u) << "chunks of 400 ms";
  EXPECT_EQ(seen[0].update["session"]["turn_detection"]["type"], "server_vad");
  EXPECT_EQ(seen[0].update["session"]["input_audio_transcription"]["language"], "zh");
  // Five full chunks held to the upload cap, a last one of 1600 samples, the
  // pause before the flush.
  auto pauses = replay_clock_.pauses();
  ASSERT_GE(pauses.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(millis(pauses[i]), 13.17, 0.01);
  EXPECT_NEAR(millis(pauses[5]), 3.40, 0.01);
  EXPECT_EQ(pauses[6], 20ms);
  EXPECT_TRUE(log_.contains("[CloudASR] Starting Aliyun ASR transcription, model=qwen3-asr-flash-realtime, mode=vad"));
  EXPECT_TRUE(log_.contains("[CloudASR] Sending 33600 samples (2.10s audio) as 1 Aliyun realtime session(s), mode=vad"));
  EXPECT_TRUE(log_.contains("[CloudASR] Aliyun realtime segment 1/1 completed in"));
  expect_logs_free_of({kKey, "你好"});
}

TEST_F(AliyunBatch, AFailedVadSessionFallsBackToManualSegmentsRetriedSlowerOnRateErrors) {
  serve_qwen({error("model overloaded"), error("Input traffic exceeds the limit"), text("好")});
  auto result = run(recording(1.0), true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "好");
  auto seen = sessions();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].update["session"]["turn_detection"]["type"], "server_vad");
  EXPECT_TRUE(seen[1].update["session"]["turn_detection"].is_null());
  EXPECT_TRUE(seen[2].update["session"]["turn_detection"].is_null());
  EXPECT_TRUE(log_.contains("[CloudASR] Aliyun VAD session failed, falling back to manual segmented retry: " +
                            std::string(edition::text("云端转写错误: ", "Cloud transcription error: ")) +
                            "E: model overloaded"));
  EXPECT_TRUE(log_.contains("[CloudASR] Aliyun realtime segment 1/1 hit rate limit at 35.0x, retrying at 25.0x"));
  EXPECT_TRUE(log_.contains("replay_speed=25.0x"));
}

TEST_F(AliyunBatch, ManualSegmentsAreJoinedAndFourRateErrorsEndTheRecording) {
  serve_qwen({text("前半"), text("后半")});
  auto long_recording = recording(60.0);
  auto result = run(long_recording, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "前半后半");
  auto seen = sessions();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].audio_bytes, 880000u * 2) << "55 s segments";
  EXPECT_EQ(seen[1].audio_bytes, 80000u * 2);
  EXPECT_TRUE(log_.contains("as 2 Aliyun realtime session(s), mode=manual"));

  sessions_.clear();
  serve_qwen({error("Input traffic exceeds the limit")});
  result = run(recording(0.5), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, edition::text("云端转写错误: E: Input traffic exceeds the limit", "Cloud transcription error: E: Input traffic exceeds the limit"));
  EXPECT_EQ(sessions().size(), 4u) << "35x, 25x, 12x and 6x, no fallback in manual mode";
  EXPECT_TRUE(log_.contains("hit rate limit at 12.0x, retrying at 6.0x"));
}

TEST_F(AliyunBatch, ARateComplaintIsToldByTheServicesOwnMessageWhateverTheTextAroundIt) {
  struct Case {
    std::string name;
    std::string message;  // the error event's own message
    std::size_t sessions;
    bool recognised;
  } cases[] = {
      {"in English", "Input traffic exceeds the limit", 2, true},
      // Said in Chinese as well: the text shown is reduced to a sentence, the kind is not.
      {"in Chinese", "输入流量超过限制 (input traffic exceeds the limit)", 2, true},
      {"another fault", "模型过载 model overloaded", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_.clear();
    serve_qwen({error(c.message), text("好")});
    auto result = run(recording(0.5), false);
    EXPECT_EQ(result.has_value(), c.recognised);
    EXPECT_EQ(sessions().size(), c.sessions);
  }
}

TEST_F(AliyunBatch, FunAsrModelsReplayManualSessionsInBinaryChunks) {
  std::mutex seen_mutex;
  std::vector<std::size_t> frames;
  server_.set_script([&](WsSession& s) {
    auto run = s.receive();
    if (!run || run->opcode != WsFrame::Text) return;
    s.send_text(R"({"header":{"event":"task-started","task_id":"t"}})");
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Binary) {
        std::lock_guard lock(seen_mutex);
        frames.push_back(f->payload.size());
      }
      if (f->opcode == WsFrame::Text) {
        s.send_text(R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"text":"你好。","sentence_end":true}}}})");
        s.send_text(R"({"header":{"event":"task-finished","task_id":"t"}})");
      }
      if (f->opcode == WsFrame::Close) {
        s.send_close(1000);
        return;
      }
    }
  });
  auto result = process_audio_with_aliyun_asr(cloud_, std::nullopt, recording(1.05), kKey, "fun-asr-realtime",
                                              server_.url("/api-ws/v1/inference/"), {}, {}, true, replay_clock_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "你好。");
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(frames, (std::vector<std::size_t>{3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 1600}))
      << "chunks of 100 ms at 16 kHz";
  EXPECT_TRUE(log_.contains("as 1 Aliyun realtime session(s), mode=manual")) << "Fun-ASR has no server VAD to lean on";
  EXPECT_NEAR(millis(replay_clock_.pauses().front()), 3.40, 0.01);
}

TEST_F(AliyunBatch, FlashModelsAnswerOneRequestAndSilenceIsDropped) {
  HttpServer dashscope;
  dashscope.answer("/api/v1/services/aigc/multimodal-generation/generation", 200, R"({"output":{"text":" 你好 "}})");
  cloud_.endpoints.dashscope_http_base = dashscope.base_url();
  auto samples = recording(1.0);
  std::vector<std::string> terms{"朗笺"};
  auto text = process_audio_with_aliyun_asr(cloud_, std::nullopt, samples, kKey, " fun-asr-flash-2026-06-15 ",
                                            server_.url("/ignored"), {}, terms, true, clock());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
  std::vector<std::int16_t> quiet(48000, 3);
  text = process_audio_with_aliyun_asr(cloud_, std::nullopt, quiet, kKey, "fun-asr-flash-2026-06-15", std::nullopt, {}, {},
                                       true, clock());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "") << "a near-silent recording";

  auto requests = dashscope.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "fun-asr-flash-2026-06-15");
  expect_wav_at_16k(body["input"]["messages"].back()["content"][0]["input_audio"]["data"], samples, 48000);
  EXPECT_EQ(body["input"]["messages"].size(), 3u) << "the dictionary as context";
  EXPECT_TRUE(server_.handshakes().empty()) << "Flash never opens a realtime session";
  EXPECT_TRUE(log_.contains("[CloudASR] dropping Aliyun ASR result for near-silent audio: 2 chars"));
}

}  // namespace
