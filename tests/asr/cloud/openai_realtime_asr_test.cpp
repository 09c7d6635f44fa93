// OpenAI realtime transcription: the URL and handshake, the session update,
// the server's error texts, reading events, and sessions against the loopback
// websocket server (set-up, audio at 24 kHz, commit, deltas, completion).
#include "base/edition.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "cloud_test_support.hpp"
#include "support/speech_failure_print.hpp"
#include "support/wait.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud::openai_realtime_asr;
using asr::AsrEvent;
using namespace std::chrono_literals;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

TEST(OpenAiRealtimeUrl, AlwaysAsksForTranscription) {
  struct Case {
    std::string endpoint, url;
  } cases[] = {
      {"https://api.example.com/v1/realtime/", "wss://api.example.com/v1/realtime?intent=transcription"},
      {"http://127.0.0.1:9/v1/realtime", "ws://127.0.0.1:9/v1/realtime?intent=transcription"},
      {"wss://api.example.com/v1/realtime?model=a&foo=1&intent=x",
       "wss://api.example.com/v1/realtime?foo=1&intent=transcription"},
      {"not a url?intent=x", "not a url?intent=x"},
      {"not a url?x=1", "not a url?x=1&intent=transcription"},
      {"not a url", "not a url?intent=transcription"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_openai_realtime_url(c.endpoint), c.url) << c.endpoint;
  struct Host {
    std::string url, host;
  } hosts[] = {{"wss://api.example.com:443/v1/realtime", "api.example.com"},
               {"wss://api.example.com:8443/v1/realtime", "api.example.com:8443"}};
  for (const auto& h : hosts) {
    auto request = build_openai_realtime_connect_request(h.url, "sk-x");
    ASSERT_TRUE(request) << request.error();
    ASSERT_EQ(request->headers.size(), 2u);
    EXPECT_EQ(request->headers[0].value, h.host);
    EXPECT_EQ(request->headers[1].name, "Authorization");
    EXPECT_EQ(request->headers[1].value, "Bearer sk-x");
  }
}

TEST(OpenAiRealtimeSession, UpdateEventAndServerTexts) {
  EXPECT_EQ(build_session_update(" ", "zh-CN"),
            R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{"format":)"
            R"({"type":"audio/pcm","rate":24000},"transcription":{"model":"gpt-realtime-whisper","language":"zh"},)"
            R"("turn_detection":null}}}})");
  for (std::optional<std::string> none : {std::optional<std::string>("auto"), std::optional<std::string>()}) {
    EXPECT_EQ(nlohmann::json::parse(build_session_update("whisper-1", none))["session"]["audio"]["input"]
                                                                                 ["transcription"],
              (nlohmann::json{{"model", "whisper-1"}}));
  }

  struct Error {
    std::optional<ServerError> error;
    std::string text;
  } errors[] = {
      {ServerError{"invalid_request_error", "bad_model", "Model not found", "model"},
       "bad_model: invalid_request_error: Model not found: param=model"},
      {ServerError{" ", std::nullopt, " spaced ", std::nullopt}, " spaced "},
      {ServerError{}, "unknown error"},
      {std::nullopt, "unknown error"},
  };
  for (const auto& e : errors) EXPECT_EQ(format_server_error(e.error), e.text) << e.text;
  EXPECT_EQ(close_reason(asr::cloud::ws_proxy::CloseFrame{1001, " going away "}), "going away");
  EXPECT_EQ(close_reason(asr::cloud::ws_proxy::CloseFrame{1000, "  "}), "connection closed");
  EXPECT_EQ(close_reason(std::nullopt), "connection closed");

  auto parsed = parse_server_event(R"({"type":"error","error":["t","c","m",null],"event_id":"e"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(format_server_error(parsed->error), "c: t: m") << "the array form of an error";
  EXPECT_EQ(parse_server_event(R"({"delta":"x"})").error(), edition::text("无法读取服务器响应，请重试", "Failed to read the server response. Please try again"));
  EXPECT_EQ(parse_server_event(R"({"type":"a","type":"b"})").error(),
            edition::text("无法读取服务器响应，请重试", "Failed to read the server response. Please try again"));
}

TEST(OpenAiRealtimeSession, DeltasAndCompletion) {
  auto event = [](std::string json) { return parse_server_event(json).value(); };
  OpenAiRealtimeTranscript t;
  const std::string delta = "conversation.item.input_audio_transcription.delta";
  const std::string done = "conversation.item.input_audio_transcription.completed";
  EXPECT_EQ(handle_server_event(t, event(R"({"type":")" + delta + R"(","delta":"Hel"})")), AsrEvent::partial("Hel", 0));
  EXPECT_EQ(handle_server_event(t, event(R"({"type":")" + delta + R"(","delta":"  "})")), std::nullopt);
  EXPECT_EQ(handle_server_event(t, event(R"({"type":")" + delta + R"(","transcript":"lo"})")),
            AsrEvent::partial("Hello", 0));
  EXPECT_EQ(handle_server_event(t, event(R"({"type":"input_audio_buffer.committed"})")), std::nullopt);
  OpenAiRealtimeTranscript other = t;
  EXPECT_EQ(handle_server_event(t, event(R"({"type":")" + done + R"("})")), AsrEvent::final_text("Hello"));
  EXPECT_TRUE(t.closed);
  EXPECT_EQ(handle_server_event(other, event(R"({"type":")" + done + R"(","transcript":" Hello world "})")),
            AsrEvent::final_text("Hello world"));
  OpenAiRealtimeTranscript failed;
  EXPECT_EQ(handle_server_event(failed, event(R"({"type":"error"})")), AsrEvent::error("unknown error"));
  EXPECT_TRUE(failed.closed);
}

class OpenAiRealtimeTest : public cloud_test::CloudTest {
 protected:
  static constexpr const char* kKey = "sk-openai-secret";
};

TEST_F(OpenAiRealtimeTest, RecordingBecomesTextThroughTheStream) {
  WsServer server;
  std::vector<std::string> received;
  server.set_script([&](WsSession& s) {
    s.send_text(R"({"type":"rate_limits.updated"})");
    s.send_text(R"({"type":"session.created"})");
    received.push_back(s.receive()->payload);  // session.update
    s.send_text(R"({"type":"session.updated"})");
    received.push_back(s.receive()->payload);  // audio
    received.push_back(s.receive()->payload);  // commit
    s.send_text(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"Hel"})");
    s.send_text(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"lo"})");
    s.send_text(R"({"type":"conversation.item.input_audio_transcription.completed"})");
    s.expect_close();
  });
  auto stream = OpenAiRealtimeAsrStream::connect(cloud(), kKey, server.url("/v1/realtime/"), "", "en-US");
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>(16000, 1000)));
  ASSERT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("Hel", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("Hello", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("Hello"));
  EXPECT_EQ((*stream)->send_audio(cloud_test::ramp(10)).error(), kStreamClosed);
  EXPECT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(),
            AsrEvent::error("OpenAI Realtime ASR connection closed before transcription completed. Please try again"));
  EXPECT_TRUE((*stream)->close()) << "a closed stream sends nothing";
  stream->reset();
  ASSERT_TRUE(server.wait_for_sessions_ended(1));

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], build_session_update("", "en-US"));
  auto append = nlohmann::json::parse(received[1]);
  EXPECT_EQ(append["type"], "input_audio_buffer.append");
  EXPECT_EQ(append["audio"], cloud_test::base64_of(std::vector<std::int16_t>(24000, 1000)))
      << "one second at 16 kHz goes up as 24000 samples";
  EXPECT_EQ(received[2], R"({"type":"input_audio_buffer.commit"})");
  auto handshake = server.handshakes().at(0);
  EXPECT_EQ(handshake.target, "/v1/realtime?intent=transcription");
  EXPECT_EQ(handshake.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(log_.contains("[OpenAIRealtimeASR] Ignoring setup event: rate_limits.updated"));
  EXPECT_TRUE(log_.contains("[OpenAIRealtimeASR] Session configured with transcription model: gpt-realtime-whisper"));
  expect_logs_free_of({kKey, "Hel"});
}

// Each failure carries the kind the client read, whatever its words: the
// retry tells a network failure from the service's by it.
TEST_F(OpenAiRealtimeTest, SetUpFailuresAndAnEmptyFlush) {
  using Kind = asr::SpeechFailure::Kind;
  struct Case {
    std::string name;
    std::function<void(WsSession&)> script;
    std::string expected;
    Kind kind;
  } cases[] = {
      {"error before the update is confirmed",
       [](WsSession& s) {
         s.send_text(R"({"type":"session.created"})");
         s.receive();
         s.send_text(R"({"type":"error","error":{"code":"bad_model","message":"Model not found"}})");
         s.expect_close();
       },
       "OpenAI Realtime ASR error: bad_model: Model not found", Kind::Provider},
      {"an error whose words speak of the network",
       [](WsSession& s) {
         s.send_text(R"({"type":"error","error":{"code":"bad","message":"network timeout in model"}})");
         s.expect_close();
       },
       "OpenAI Realtime ASR error: bad: network timeout in model", Kind::Provider},
      {"closed while connecting", [](WsSession& s) { s.send_close(4000, "nope"); },
       std::string(edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again")),
       Kind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    server.set_script(c.script);
    auto stream = OpenAiRealtimeAsrStream::connect(cloud(), kKey, server.url("/"), "", std::nullopt);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, c.expected);
    EXPECT_EQ(stream.error().kind, c.kind);
  }

  // A wrong key: the service refuses the handshake. That is the key's
  // matter, not the membership's.
  {
    WsServer refusing;
    refusing.refuse(401, {}, R"({"error":{"message":"Incorrect API key provided"}})");
    auto stream = OpenAiRealtimeAsrStream::connect(cloud(), "sk-wrong", refusing.url("/"), "", std::nullopt);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message,
              edition::text("没有权限，请检查凭据和访问权限", "Permission denied. Check your credentials and access"));
    EXPECT_EQ(stream.error().kind, Kind::Provider);
    EXPECT_EQ(stream.error().status, 401);
  }

  auto& clock = manual_clock();
  WsServer silent;
  silent.set_script([](WsSession& s) {
    s.send_text(R"({"type":"conversation.created"})");
    s.expect_close();
  });
  auto waiting = std::async(std::launch::async,
                            [&] { return OpenAiRealtimeAsrStream::connect(cloud(), kKey, silent.url("/"), "", std::nullopt); });
  // Connected and waiting for "session.created" once the other event is seen.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return log_.contains("[OpenAIRealtimeASR] Ignoring setup event: conversation.created"); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  clock.advance(10s);
  const auto timed_out = waiting.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message,
            edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"));
  EXPECT_EQ(timed_out.error().kind, Kind::TimedOut);

  WsServer quiet;
  std::atomic<int> after_setup{0};
  quiet.set_script([&](WsSession& s) {
    s.send_text(R"({"type":"session.created"})");
    s.receive();
    s.send_text(R"({"type":"session.updated"})");
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Close) {
        s.send_close();
        break;
      }
      ++after_setup;
    }
  });
  auto stream = OpenAiRealtimeAsrStream::connect(cloud(), kKey, quiet.url("/"), "", std::nullopt);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->flush()) << "nothing to commit";
  ASSERT_TRUE((*stream)->close());
  ASSERT_TRUE(quiet.wait_for_sessions_ended(1));
  EXPECT_EQ(after_setup.load(), 0);
}

}  // namespace
