// Recognition of a finished recording over a live session: the paced replay
// and its outcomes on scripted streams (every wait passing on a virtual
// clock), the final wait, the benchmark's unpaced send, and one recording per
// service through the loopback websocket server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/edition.hpp"
#include "asr/cloud/cloud_test_support.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "base/localized.hpp"
#include "processing/final_wait.hpp"
#include "processing/provider_batch.hpp"
#include "processing/streaming.hpp"
#include "support/speech_failure_print.hpp"
#include "support/ws_server.hpp"

using config::VolcengineAuth;
using localized::format_localized;
using localized::localize_asr_error_message;
using localized::simplify_asr_error;

namespace {

using namespace std::chrono_literals;
using asr::AsrEvent;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

// ---------------------------------------------------------------- scripted streams

// Time moves only while the scripted stream waits with nothing to give, so a
// limit never runs out under a read that has its answer: every outcome and
// every instant is the same on each run. Against a real service, short waits
// (pacing, 25 ms reads) pass at once instead, and a long one (the 30 s final
// wait) lasts until the answer it bounds arrives, so the server decides.
class GatedClock final : public rt::Clock {
 public:
  enum class Gate { ScriptedStreamIdle, ShortWaits };
  explicit GatedClock(Gate gate = Gate::ScriptedStreamIdle) : gate_(gate) {}
  rt::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(rt::TimePoint deadline, std::stop_token token) override {
    std::unique_lock lock(mutex_);
    const bool short_wait = deadline - now_ <= 1s;
    if (!cv_.wait(lock, token, [&] { return gate_ == Gate::ShortWaits ? short_wait : idle_; })) return false;
    now_ = std::max(now_, deadline);
    return true;
  }
  void set_idle(bool idle) {
    std::lock_guard lock(mutex_);
    idle_ = idle;
    cv_.notify_all();
  }
  rt::Duration elapsed() const { return now() - kStart; }
  static constexpr rt::TimePoint kStart = rt::TimePoint{} + 1h;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  Gate gate_;
  bool idle_ = false;
  rt::TimePoint now_ = kStart;
};

// Events become readable once `after_sends` pieces went out; a read with
// nothing to give waits until its limit asks it to stop.
struct Scripted {
  std::size_t after_sends = 0;
  Result<AsrEvent> event;
};

class ScriptedStream final : public asr::AsrStream {
 public:
  ScriptedStream(GatedClock& clock, std::deque<Scripted> script = {}) : clock_(clock), script_(std::move(script)) {}

  Status send_audio(std::span<const std::int16_t> samples) override {
    sent.push_back(samples.size());
    sent_at.push_back(clock_.now());
    if (on_send) on_send();
    if (send_stalls) {
      clock_.set_idle(true);
      clock_.sleep_until(clock_.now() + 10s, {});
      clock_.set_idle(false);
    }
    if (send_error) return fail(*send_error);
    return {};
  }
  Status flush() override {
    ++flushes;
    if (flush_error) return fail(*flush_error);
    return {};
  }
  Status keepalive_if_idle(std::chrono::nanoseconds) override {
    ++keepalives;
    if (keepalive_error) return fail(*keepalive_error);
    return {};
  }
  Result<AsrEvent> next_event(std::stop_token stop) override {
    ++reads;
    if (!script_.empty() && script_.front().after_sends <= sent.size()) {
      auto e = std::move(script_.front().event);
      script_.pop_front();
      return e;
    }
    clock_.set_idle(true);
    while (!stop.stop_requested()) std::this_thread::sleep_for(50us);
    clock_.set_idle(false);
    return fail(std::string(asr::kStoppedMessage));
  }
  Status close() override {
    ++closes;
    if (close_error) return fail(*close_error);
    return {};
  }

  std::vector<std::size_t> sent;
  std::vector<rt::TimePoint> sent_at;
  int flushes = 0, keepalives = 0, reads = 0, closes = 0;
  bool send_stalls = false;
  std::function<void()> on_send;
  std::optional<std::string> send_error, flush_error, keepalive_error, close_error;

 private:
  GatedClock& clock_;
  std::deque<Scripted> script_;
};

std::vector<std::int16_t> tone(std::size_t n) { return std::vector<std::int16_t>(n, 1000); }

TEST(PacedReplay, PiecesOf200msResampledAndSpreadOverTheRecording) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::vector<std::size_t> sent;
    std::vector<int> sent_at_ms;
    int elapsed_ms;
  };
  const Case cases[] = {
      {48000, 48000, {3200, 3200, 3200, 3200, 3200}, {0, 200, 400, 600, 800}, 810},
      {10000, 48000, {3200, 133}, {0, 200}, 210},
      {16000, 16000, {3200, 3200, 3200, 3200, 3200}, {0, 200, 400, 600, 800}, 810},
      {9600, 48000, {3200}, {0}, 10},
      {0, 48000, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples at " << c.rate);
    GatedClock clock;
    ScriptedStream stream(clock);
    auto audio = tone(c.samples);
    auto sent = processing::send_elevenlabs_audio_in_realtime_pace(stream, audio, c.rate, clock);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(stream.sent, c.sent);
    std::size_t total = 0;
    for (auto n : c.sent) total += n;
    EXPECT_EQ(*sent, total);
    std::vector<int> at;
    for (auto t : stream.sent_at) {
      at.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - GatedClock::kStart).count()));
    }
    EXPECT_EQ(at, c.sent_at_ms);
    EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(c.elapsed_ms));
    EXPECT_EQ(stream.flushes, 0) << "the caller flushes";
    EXPECT_EQ(stream.closes, 0);
  }
}

TEST(PacedReplay, TinyRatesSendOneSamplePerPiece) {
  GatedClock clock;
  ScriptedStream stream(clock);
  auto audio = tone(3);
  ASSERT_TRUE(processing::send_openai_realtime_audio_in_realtime_pace(stream, audio, 4, clock));
  EXPECT_EQ(stream.sent.size(), 3u);
  EXPECT_GT(stream.keepalives, 0) << "the stream decides whether one is due";
}

TEST(PacedReplay, WhatTheServiceSaysWhileAudioIsSentEndsTheReplay) {
  struct Case {
    std::string name;
    std::deque<Scripted> script;
    std::function<void(ScriptedStream&)> arrange;
    bool soniox = false;
    std::string expected;
    std::size_t sends;
  };
  const std::string reset = "connection reset by peer";
  std::vector<Case> cases;
  cases.push_back({"partials are read and dropped",
                   {{1, AsrEvent::partial("hel", 0)}, {2, AsrEvent::partial("   ", 0)}},
                   {},
                   false,
                   "",
                   5});
  cases.push_back({"early final", {{2, AsrEvent::final_text("hello")}}, {}, false,
                   std::string(edition::text("ElevenLabs ASR 在录音结束前提前结束", "ElevenLabs ASR ended before recording finished")), 2});
  cases.push_back({"early final, Soniox", {{2, AsrEvent::final_text("hello")}}, {}, true,
                   "Soniox ASR ended before the benchmark audio finished sending", 2});
  cases.push_back({"error event", {{3, AsrEvent::error("quota_exceeded: 配额")}}, {}, false,
                   format_localized("ElevenLabs ASR 错误: {}", "ElevenLabs ASR error: {}", "quota_exceeded: 配额"), 3});
  cases.push_back({"read failure", {{1, fail(reset)}}, {}, false,
                   format_localized("读取 ElevenLabs ASR 结果失败: {}", "Failed to read ElevenLabs ASR result: {}", simplify_asr_error(reset)), 1});
  cases.push_back({"keepalive failure", {}, [&](ScriptedStream& s) { s.keepalive_error = reset; }, false,
                   format_localized("发送 ElevenLabs ASR 保活消息失败: {}", "Failed to send ElevenLabs ASR keepalive: {}", simplify_asr_error(reset)), 1});
  cases.push_back({"send failure", {}, [](ScriptedStream& s) { s.send_error = "broken pipe"; }, false,
                   std::string(edition::text("发送音频失败: broken pipe", "Failed to send audio: broken pipe")), 1});
  cases.push_back({"send given up by the stream's write limit", {}, [](ScriptedStream& s) {
                     s.send_stalls = true;
                     s.send_error = "WebSocket send timeout (10s)";
                   },
                   false, std::string(processing::kSendAudioTimedOut), 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedClock clock;
    ScriptedStream stream(clock, c.script);
    if (c.arrange) c.arrange(stream);
    auto audio = tone(48000);
    auto sent = c.soniox ? processing::send_soniox_audio_in_realtime_pace(stream, audio, 48000, clock)
                         : processing::send_elevenlabs_audio_in_realtime_pace(stream, audio, 48000, clock);
    if (c.expected.empty()) {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(*sent, 16000u);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), c.expected);
    }
    EXPECT_EQ(stream.sent.size(), c.sends);
  }
}

TEST(PacedReplay, AStopRequestEndsTheReplay) {
  GatedClock clock;
  ScriptedStream stream(clock);
  std::stop_source stop;
  stream.on_send = [&] {
    if (stream.sent.size() == 3) stop.request_stop();
  };
  auto audio = tone(48000);
  auto sent = processing::send_soniox_audio_in_realtime_pace(stream, audio, 48000, clock, stop.get_token());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), asr::kStoppedMessage);
  EXPECT_EQ(stream.sent.size(), 3u);
}

TEST(BenchmarkSend, EveryPieceBackToBackThenFlush) {
  GatedClock clock;
  ScriptedStream stream(clock);
  auto audio = tone(48000 + 4800);
  auto sent = processing::send_benchmark_audio_to_stream(stream, audio, 48000);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(stream.sent, (std::vector<std::size_t>{3200, 3200, 3200, 3200, 3200, 1600}));
  EXPECT_EQ(*sent, 17600u);
  EXPECT_EQ(stream.flushes, 1);
  EXPECT_EQ(stream.reads, 0) << "no events are read";
  EXPECT_EQ(clock.elapsed(), rt::Duration::zero());

  ScriptedStream refusing(clock);
  refusing.flush_error = "closed";
  EXPECT_EQ(processing::send_benchmark_audio_to_stream(refusing, audio, 48000).error(),
            std::string(edition::text("结束音频流失败: closed", "Failed to finish audio stream: closed")));
}

// ---------------------------------------------------------------- the final wait

const processing::FinalWaitTexts kTexts{"[TestASR]", "Test ASR timed out", "Test ASR error: {}", "Test ASR failed: {}",
                                        false, {}, {}};

TEST(FinalWait, OutcomesAndTheCloseAfterEach) {
  struct Case {
    std::string name;
    std::deque<Scripted> script;
    std::optional<std::string> close_error;
    asr::SpeechResult<std::string> expected;
    int elapsed_s;
  };
  using K = asr::SpeechFailure::Kind;
  std::vector<Case> cases;
  cases.push_back({"partials skipped, final kept", {{0, AsrEvent::partial("he", 0)}, {0, AsrEvent::final_text("hello")}},
                   std::nullopt, std::string("hello"), 0});
  cases.push_back({"an empty final text is a result", {{0, AsrEvent::final_text("")}}, std::nullopt, std::string(), 0});
  cases.push_back({"a failing close keeps the text", {{0, AsrEvent::final_text("hello")}}, "close failed",
                   std::string("hello"), 0});
  cases.push_back({"error event, unlocalised", {{0, AsrEvent::error("配额不足")}}, "close failed",
                   asr::speech_failed(K::Provider, "Test ASR error: 配额不足"), 0});
  // The event's kind goes on with its text.
  cases.push_back({"a rate-limited error event", {{0, AsrEvent::error("slow down", K::RateLimited)}}, std::nullopt,
                   asr::speech_failed(K::RateLimited, "Test ASR error: slow down"), 0});
  cases.push_back({"read failure", {{0, fail("reset")}}, std::nullopt,
                   asr::speech_failed(K::Network, "Test ASR failed: reset"), 0});
  cases.push_back({"nothing within 30 s", {}, std::nullopt, asr::speech_failed(K::TimedOut, "Test ASR timed out"), 30});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedClock clock;
    ScriptedStream stream(clock, c.script);
    stream.close_error = c.close_error;
    logging::Capture log{logging::Level::Trace};
    auto got = processing::wait_for_final_text(stream, kTexts, processing::kFinalWait, clock);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(stream.closes, 1);
    EXPECT_EQ(clock.elapsed(), std::chrono::seconds(c.elapsed_s));
    if (c.close_error) {
      EXPECT_TRUE(log.contains("[TestASR] Closing the stream failed: close failed"));
    }
    EXPECT_FALSE(log.contains("hello")) << "no recognised text in the log";
  }
}

TEST(FinalWait, VolcengineTextsAreLocalisedAndItsWaitGrowsWithTheAudio) {
  const processing::FinalWaitTexts volc{"[VolcengineASR]", "Volcengine transcription timed out",
                                        "Volcengine transcription error: {}", "Volcengine transcription failed: {}",
                                        true, "火山引擎转写错误: {}", "火山引擎转写失败: {}"};
  GatedClock clock;
  ScriptedStream stream(clock, {{0, AsrEvent::error("请求超时")}});
  EXPECT_EQ(processing::wait_for_final_text(stream, volc, 30s, clock).error().message,
            localized::format_localized("火山引擎转写错误: {}", "Volcengine transcription error: {}",
                                        localize_asr_error_message("请求超时")));

  EXPECT_EQ(processing::volcengine_final_wait(0), 30s);
  EXPECT_EQ(processing::volcengine_final_wait(16000 * 20), 30s);
  EXPECT_EQ(processing::volcengine_final_wait(16000 * 10), 30s);
  EXPECT_EQ(processing::volcengine_final_wait(16000 * 40), 60s);
  EXPECT_EQ(processing::volcengine_final_wait(16000 * 600), 900s);
  EXPECT_EQ(processing::volcengine_final_wait(16000 * 20 + 1), 31s);
}

// ---------------------------------------------------------------- the services

struct ClientAudio {
  std::mutex mutex;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  void add(std::size_t n) {
    std::lock_guard lock(mutex);
    ++messages;
    bytes += n;
  }
};

class ServiceReplay : public cloud_test::StreamingCloudTest {
 protected:
  // Reads the client's frames, adding the audio `measure` finds in each,
  // until `ends_audio` sees the end of the recording; then sends `replies`
  // and awaits the client's close.
  void serve(std::function<std::size_t(const WsFrame&)> measure, std::function<bool(const WsFrame&)> ends_audio,
             std::vector<std::string> replies) {
    while (auto f = session_->receive()) {
      if (ends_audio(*f)) {
        for (const auto& r : replies) session_->send_text(r);
        break;
      }
      if (auto n = measure(*f)) audio_.add(n);
    }
    session_->expect_close();
  }
  WsSession* session_ = nullptr;

  GatedClock clock_{GatedClock::Gate::ShortWaits};
  WsServer server_;
  ClientAudio audio_;
  std::vector<std::int16_t> recording_ = tone(48000);  // 1 s at 48 kHz
};

TEST_F(ServiceReplay, Soniox) {
  server_.set_script([&](WsSession& s) {
    session_ = &s;
    s.receive();  // configuration
    serve([](const WsFrame& f) { return f.opcode == WsFrame::Binary ? f.payload.size() : 0; },
          [](const WsFrame& f) { return f.opcode == WsFrame::Text && f.payload.find("finalize") != std::string::npos; },
          {R"({"tokens":[{"text":"hello","is_final":true},{"text":"<fin>","is_final":true}]})"});
  });
  config::SonioxAsrConfig soniox;
  soniox.api_key = " sk-soniox ";
  soniox.endpoint = server_.url("/transcribe-websocket");
  soniox.model = "  ";
  std::vector<std::string> terms{"Plinva"};
  auto text = processing::process_audio_with_soniox_asr(cloud(), std::string("en-US"), recording_, 48000, soniox, terms, clock_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  ASSERT_TRUE(server_.wait_for_sessions_ended(1));
  EXPECT_GE(audio_.bytes, 16000u * 2) << "the recording at 16 kHz, then the closing silence";
  expect_logs_free_of({"sk-soniox", "hello"});

  soniox.api_key = "   ";
  EXPECT_EQ(processing::process_audio_with_soniox_asr(cloud(), std::nullopt, recording_, 48000, soniox, terms, clock_)
                .error()
                .message,
            edition::text("请配置 Soniox API Key", "Please configure Soniox API Key"));
  EXPECT_EQ(server_.handshakes().size(), 1u) << "a blank key connects nowhere";
}

TEST_F(ServiceReplay, ElevenLabsRealtime) {
  auto chunk = [](const WsFrame& f) {
    return f.opcode == WsFrame::Text ? nlohmann::json::parse(f.payload) : nlohmann::json::object();
  };
  server_.set_script([&](WsSession& s) {
    session_ = &s;
    s.send_text(R"({"message_type":"session_started"})");
    serve([&](const WsFrame& f) { return chunk(f).value("audio_base_64", std::string()).size(); },
          [&](const WsFrame& f) {
            // The commit travels with the last piece.
            if (!chunk(f).value("commit", false)) return false;
            audio_.add(chunk(f).value("audio_base_64", std::string()).size());
            return true;
          },
          {R"({"message_type":"committed_transcript","text":"hello there"})"});
  });
  config::ElevenLabsAsrConfig elevenlabs;
  elevenlabs.api_key = "xi-key";
  elevenlabs.endpoint = server_.url("/v1/speech-to-text/realtime");
  elevenlabs.model = "";
  auto text =
      processing::process_audio_with_elevenlabs_realtime_asr(cloud(), recording_, 48000, elevenlabs, std::nullopt, {}, clock_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello there");
  ASSERT_TRUE(server_.wait_for_sessions_ended(1));
  EXPECT_EQ(audio_.messages, 5u) << "five pieces of 200 ms, the last with the commit";
  EXPECT_NE(server_.handshakes().at(0).target.find("model_id=scribe_v2_realtime"), std::string::npos);

  elevenlabs.api_key = " ";
  EXPECT_EQ(processing::process_audio_with_elevenlabs_realtime_asr(cloud(), recording_, 48000, elevenlabs, std::nullopt, {},
                                                                   clock_)
                .error()
                .message,
            edition::text("请配置 ElevenLabs API Key", "Please configure ElevenLabs API Key"));
}

TEST_F(ServiceReplay, OpenAiRealtime) {
  auto event_type = [](const WsFrame& f) {
    return f.opcode == WsFrame::Text ? nlohmann::json::parse(f.payload).value("type", std::string()) : std::string();
  };
  server_.set_script([&](WsSession& s) {
    session_ = &s;
    s.send_text(R"({"type":"session.created"})");
    s.receive();  // session.update
    s.send_text(R"({"type":"session.updated"})");
    serve(
        [&](const WsFrame& f) {
          if (event_type(f) != "input_audio_buffer.append") return std::size_t{0};
          return nlohmann::json::parse(f.payload)["audio"].get<std::string>().size();
        },
        [&](const WsFrame& f) { return event_type(f) == "input_audio_buffer.commit"; },
        {R"({"type":"conversation.item.input_audio_transcription.delta","delta":"hel"})",
         R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"hello"})"});
  });
  config::OpenAiRealtimeAsrConfig openai;
  openai.api_key = "sk-openai";
  openai.endpoint = server_.url("/v1/realtime");
  openai.model = "";
  auto text = processing::process_audio_with_openai_realtime_asr(cloud(), std::nullopt, recording_, 48000, openai, clock_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  ASSERT_TRUE(server_.wait_for_sessions_ended(1));
  EXPECT_EQ(audio_.messages, 5u);
  // 16 kHz pieces go up at the service's 24 kHz: 4800 samples, base64 of 9600 bytes.
  EXPECT_EQ(audio_.bytes, 5u * 12800u);
}

TEST_F(ServiceReplay, ServiceErrorWhileReplayingEndsWithTheReplaysMessage) {
  server_.set_script([&](WsSession& s) {
    s.send_text(R"({"message_type":"session_started"})");
    s.receive();
    s.receive();
    s.send_text(R"({"message_type":"quota_exceeded","message":"Out of credits"})");
    s.expect_close();
  });
  config::ElevenLabsAsrConfig elevenlabs;
  elevenlabs.api_key = "xi-key";
  elevenlabs.endpoint = server_.url("/");
  auto text = processing::process_audio_with_elevenlabs_realtime_asr(cloud(), tone(48000 * 3), 48000, elevenlabs,
                                                                     std::nullopt, {}, clock_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message.rfind(std::string(edition::text("ElevenLabs ASR 错误: ", "ElevenLabs ASR error: ")), 0), 0u)
      << text.error();
}

// Volcengine's frames: a 4-byte header, the sequence, the length and gzip JSON.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string volcengine_response(const std::string& text, std::int32_t sequence) {
  nlohmann::json body{{"code", 20000000},
                      {"result", {{"text", text}, {"utterances", {{{"text", text}, {"definite", true}}}}}}};
  std::string z = asr::cloud::volcengine_asr::gzip_compress(body.dump());
  std::string out{0x11, static_cast<char>(0x90 | 0b11), 0x11, 0x00};
  return out + be32(static_cast<std::uint32_t>(-sequence)) + be32(static_cast<std::uint32_t>(z.size())) + z;
}

TEST_F(ServiceReplay, Volcengine) {
  server_.set_script([&](WsSession& s) {
    bool config_seen = false;
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Close) {
        s.send_close(1000);
        return;
      }
      if (f->opcode != WsFrame::Binary) continue;
      const int flags = static_cast<std::uint8_t>(f->payload[1]) & 0x0F;
      if (!config_seen) {
        config_seen = true;
        continue;
      }
      if (flags & 0b10) {
        s.send_binary(volcengine_response("你好", 7));
        continue;
      }
      auto body = asr::cloud::volcengine_asr::gzip_decompress(f->payload.substr(12));
      audio_.add(body ? body->size() : 0);
    }
  });
  point_at([&](asr::cloud::ServiceEndpoints& e) { e.volcengine_ws_base = "ws://127.0.0.1:" + std::to_string(server_.port()); });
  std::vector<std::string> terms{"朗笺"};
  auto recording = tone(48000 * 2 + 3);
  auto text = processing::process_audio_with_volcengine_asr(cloud(), VolcengineAuth{VolcengineAuth::ApiKey{"volc-key"}}, recording, terms, "bigmodel", clock_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
  ASSERT_TRUE(server_.wait_for_sessions_ended(1));
  EXPECT_EQ(audio_.messages, 5u) << "four chunks of 0.5 s and one of the rest, before the final packet";
  EXPECT_EQ(audio_.bytes, 32001u * 2);
  EXPECT_EQ(server_.handshakes().at(0).path, "/api/v3/sauc/bigmodel_async");
  expect_logs_free_of({"volc-key", "你好"});
}

}  // namespace
