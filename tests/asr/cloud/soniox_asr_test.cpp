// Soniox realtime: the configuration rules (language hint, context terms),
// the handshake's Host rule, reading replies into events, and whole sessions
// against the loopback websocket server (happy path, server errors and
// closes, the read limit on the injectable clock, an abandoned read).
#include "base/edition.hpp"
#include "asr/cloud/soniox_asr.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/unicode_text.hpp"
#include "cloud_test_support.hpp"
#include "support/speech_failure_print.hpp"
#include "support/wait.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud::soniox_asr;
using asr::AsrEvent;
using namespace std::chrono_literals;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

TEST(SonioxConfig, LanguageHintRules) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> hint;
  } cases[] = {{"zh-CN", "zh"}, {"zh_cn", "zh"}, {"EN_us", "en"}, {"Auto", {}}, {"  ", {}},
               {std::nullopt, {}}, {"-en", "-en"}, {" ja ", "ja"}};
  for (const auto& c : cases) EXPECT_EQ(soniox_language_hint(c.language), c.hint) << c.language.value_or("<none>");
}

TEST(SonioxConfig, ContextTermsAreTrimmedDeduplicatedAndBounded) {
  logging::Capture log;
  std::vector<std::string> one_char;
  for (char32_t c = 0x4E00; c < 0x4E00 + 600; ++c) one_char.push_back(unicode_text::encode_utf8(std::u32string(1, c)));
  auto config = build_soniox_config_with_terms("k", "", std::nullopt, one_char);
  ASSERT_TRUE(config.context_terms);
  EXPECT_EQ(config.context_terms->size(), 500u);
  EXPECT_TRUE(log.contains("[SonioxASR] Truncated context terms to 500 entries / 500 chars"));

  std::vector<std::string> terms{"a", "  a  ", "", "A"};
  EXPECT_EQ(build_soniox_config_with_terms("k", "", std::nullopt, terms).context_terms,
            (std::vector<std::string>{"a", "A"}));
  std::vector<std::string> long_terms{std::string(6000, 'x'), std::string(4001, 'y'), "z"};
  EXPECT_EQ(build_soniox_config_with_terms("k", "", std::nullopt, long_terms).context_terms->size(), 1u)
      << "the first term over the character budget ends the scan";
  std::vector<std::string> blank{" ", ""};
  EXPECT_FALSE(build_soniox_config_with_terms("k", "", std::nullopt, blank).context_terms);
}

TEST(SonioxConfig, FirstMessageInTheServicesKeyOrder) {
  std::vector<std::string> terms{"Plinva"};
  EXPECT_EQ(build_soniox_config_with_terms("sk-1", "  stt-rt-v4 ", "zh-CN", terms).to_json(),
            R"({"api_key":"sk-1","model":"stt-rt-v4","audio_format":"pcm_s16le","sample_rate":16000,)"
            R"("num_channels":1,"enable_endpoint_detection":true,"max_endpoint_delay_ms":500,)"
            R"("language_hints":["zh"],"context":{"terms":["Plinva"]}})");
  EXPECT_EQ(build_soniox_config_with_terms("sk-1", " ", std::nullopt, {}).to_json(),
            R"({"api_key":"sk-1","model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,)"
            R"("num_channels":1,"enable_endpoint_detection":true,"max_endpoint_delay_ms":500})");
}

TEST(SonioxConnectRequest, HostHeaderAndEndpointErrors) {
  struct Case {
    std::string endpoint, host;
  } cases[] = {{"wss://stt.example.com:443/transcribe-websocket", "stt.example.com"},
               {"wss://stt.example.com:8443/transcribe-websocket", "stt.example.com:8443"},
               {"ws://stt.example.com:443/x", "stt.example.com:443"},
               {"ws://stt.example.com:80/x", "stt.example.com"},
               {"wss://stt.example.com/x", "stt.example.com"}};
  for (const auto& c : cases) {
    auto request = build_soniox_connect_request(c.endpoint);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->url, c.endpoint);
    ASSERT_FALSE(request->headers.empty());
    EXPECT_EQ(request->headers[0].name, "Host");
    EXPECT_EQ(request->headers[0].value, c.host) << c.endpoint;
    EXPECT_EQ(request->headers.size(), 1u) << "the key travels in the configuration message";
  }
  // Both raw texts name the websocket, so the user reads the connection sentence.
  for (std::string bad : {"not an endpoint", "wss://:443/transcribe"}) {
    auto refused = build_soniox_connect_request(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again")) << bad;
  }
}

TEST(SonioxResponse, ParsesRepliesAndNamesTheirFaults) {
  auto r = SonioxResponse::parse(
      R"({"tokens":[{"text":"Hi","is_final":true,"start_ms":1}],"finished":true,"final_audio_proc_ms":120,"x":1})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->tokens.size(), 1u);
  EXPECT_EQ(r->tokens[0].text, "Hi");
  EXPECT_TRUE(r->tokens[0].is_final);
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->final_audio_proc_ms, 120u);

  struct Code {
    std::string json;
    std::optional<std::string> code;
  } codes[] = {{R"({"error_code":null})", {}},       {R"({"error_code":"  "})", {}},
               {R"({"error_code":" 408 "})", "408"}, {R"({"error_code":401})", "401"},
               {R"({"error_code":true})", "true"},   {R"({"error_code":[1,"a"]})", R"([1,"a"])"},
               {R"({"error_code":{"k":1}})", R"({"k":1})"}};
  for (const auto& c : codes) EXPECT_EQ(SonioxResponse::parse(c.json)->error_code, c.code) << c.json;

  EXPECT_EQ(SonioxResponse::parse(R"({"finished":false,"finished":true})").error(), "duplicate field `finished`");
  EXPECT_FALSE(SonioxResponse::parse(R"({"tokens":"x"})"));
  EXPECT_NE(SonioxResponse::parse(R"({"tokens":[{"text":5}]})").error().find("struct SonioxToken"), std::string::npos);
  EXPECT_FALSE(SonioxResponse::parse("not json"));
}

TEST(SonioxEvents, FinalTokensAreKeptOnceAndPartialsOnlyWhenTheyChange) {
  SonioxTranscript t;
  auto reply = [](std::string json) { return SonioxResponse::parse(json).value(); };
  EXPECT_EQ(response_to_event(t, reply(R"({"tokens":[{"text":"Hel","is_final":true},{"text":"lo"}]})")),
            AsrEvent::partial("Hello", 3));
  EXPECT_EQ(response_to_event(t, reply(R"({"tokens":[{"text":"lo"}]})")), std::nullopt) << "unchanged text";
  EXPECT_EQ(response_to_event(t, reply(R"({"tokens":[{"text":"<end>"},{"text":"lo"}]})")),
            AsrEvent::partial("Hello", 3))
      << "an endpoint repeats the partial";
  EXPECT_EQ(response_to_event(t, reply(R"({"tokens":[{"text":"Hel","is_final":true}]})")),
            AsrEvent::partial("HelHel", 6))
      << "final tokens are never compared";
  EXPECT_EQ(response_to_event(t, reply(R"({"tokens":[{"text":" 世界 ","is_final":true},{"text":"<fin>"}]})")),
            AsrEvent::final_text("HelHel 世界"));
  EXPECT_TRUE(t.closed);

  SonioxTranscript empty;
  EXPECT_EQ(response_to_event(empty, reply(R"({"tokens":[{"text":"<end>"},{"text":""}]})")), std::nullopt);
  EXPECT_EQ(response_to_event(empty, reply(R"({"finished":true})")), AsrEvent::final_text(""));

  struct Error {
    std::string json, text;
  } errors[] = {
      {R"({"error_code":401,"error_message":" Invalid key ","request_id":"r1","tokens":[{"text":"x"}]})",
       "401: Invalid key (request_id: r1)"},
      {R"({"error_code":"400"})", "400"},
      {R"({"error_code":"400","error_type":"bad_request"})", "400 bad_request"},
      {R"({"error_code":"400","error_type":"t","error_message":"m","request_id":" "})", "400 t: m"},
      {R"({"error_code":"400","error_type":" ","request_id":"r"})", "400 (request_id: r)"},
  };
  for (const auto& e : errors) {
    SonioxTranscript s;
    EXPECT_EQ(response_to_event(s, reply(e.json)), AsrEvent::error(e.text)) << e.json;
    EXPECT_TRUE(s.closed);
  }
  SonioxTranscript blank_code;
  EXPECT_EQ(response_to_event(blank_code, reply(R"({"error_code":"","tokens":[{"text":"ok"}]})")),
            AsrEvent::partial("ok", 0))
      << "a blank code is no error";
}

class SonioxSession : public cloud_test::CloudTest {
 protected:
  static constexpr const char* kKey = "sk-soniox-secret";

  asr::SpeechResult<std::unique_ptr<SonioxAsrStream>> connect(const std::string& endpoint) {
    std::vector<std::string> terms{"Plinva"};
    return SonioxAsrStream::connect_with_terms(cloud(), kKey, endpoint, "", "zh-CN", terms);
  }
};

// Frames the client sent, pongs set apart.
struct Received {
  std::mutex mutex;
  std::vector<WsFrame> frames;
  std::vector<std::string> pongs;
  std::optional<WsFrame> next(WsSession& s) {
    while (auto f = s.receive()) {
      std::lock_guard lock(mutex);
      if (f->opcode == WsFrame::Pong) {
        pongs.push_back(f->payload);
        continue;
      }
      frames.push_back(*f);
      return f;
    }
    return std::nullopt;
  }
};

TEST_F(SonioxSession, RecordingBecomesTextThroughTheStream) {
  WsServer server;
  Received got;
  server.set_script([&](WsSession& s) {
    got.next(s);  // configuration
    got.next(s);  // audio
    s.send_ping("keep");
    s.send_text(R"({"tokens":[{"text":"Hel","is_final":true},{"text":"lo"}]})");
    got.next(s);  // silence
    got.next(s);  // finalize
    got.next(s);  // end of audio
    s.send_text(R"({"tokens":[{"text":"lo world","is_final":true},{"text":"<fin>","is_final":true}],)"
                R"("final_audio_proc_ms":5})");
    s.expect_close();
  });
  auto stream = connect(server.url("/transcribe-websocket"));
  ASSERT_TRUE(stream) << stream.error();
  auto audio = cloud_test::ramp(1600);
  ASSERT_TRUE((*stream)->send_audio(audio));
  ASSERT_TRUE((*stream)->send_audio({}));  // nothing is sent
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("Hello", 3));
  ASSERT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("Hello world"));
  auto refused = (*stream)->send_audio(audio);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStreamClosed);
  EXPECT_TRUE((*stream)->flush()) << "a closed stream has nothing to flush";
  EXPECT_TRUE((*stream)->close());
  ASSERT_TRUE(server.wait_for_sessions_ended(1));

  ASSERT_EQ(got.frames.size(), 5u);
  EXPECT_EQ(got.frames[0].opcode, WsFrame::Text);
  auto config = nlohmann::json::parse(got.frames[0].payload);
  EXPECT_EQ(config["api_key"], kKey);
  EXPECT_EQ(config["model"], "stt-rt-v5");
  EXPECT_EQ(config["language_hints"], nlohmann::json::array({"zh"}));
  EXPECT_EQ(config["context"]["terms"], nlohmann::json::array({"Plinva"}));
  EXPECT_EQ(got.frames[1].opcode, WsFrame::Binary);
  EXPECT_EQ(got.frames[1].payload, asr::cloud::pcm16_le_bytes(audio));
  EXPECT_EQ(got.frames[2].payload, std::string(6400, '\0')) << "200 ms of silence before finalising";
  EXPECT_EQ(got.frames[3].payload, R"({"type":"finalize"})");
  EXPECT_EQ(got.frames[4].opcode, WsFrame::Text);
  EXPECT_EQ(got.frames[4].payload, "") << "end of audio";
  EXPECT_EQ(got.pongs, std::vector<std::string>{"keep"}) << "one pong, with the ping's payload";
  EXPECT_EQ(server.handshakes().at(0).path, "/transcribe-websocket");
  EXPECT_TRUE(log_.contains("[SonioxASR] Session configured with model: stt-rt-v5"));
  expect_logs_free_of({kKey, "Hello", "world", "Plinva"});
}

TEST_F(SonioxSession, ServerErrorsAndClosesBecomeErrorEvents) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> act;
    std::string expected;
    bool logged;  // the service's own errors are its answer, not a failure of ours
  } cases[] = {
      {"service error", [](WsSession& s) { s.send_text(R"({"error_code":401,"error_message":"Invalid key"})"); },
       "401: Invalid key", false},
      {"close", [](WsSession& s) { s.send_close(1000, "bye"); },
       "Soniox ASR connection closed before transcription completed. Please try again", true},
      {"reset", [](WsSession& s) { s.reset(); }, "", true},
      {"unparsable", [](WsSession& s) { s.send_text("{"); },
       std::string(edition::text("无法读取服务器响应，请重试", "Failed to read the server response. Please try again")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    server.set_script([&](WsSession& s) {
      s.receive();
      c.act(s);
      s.expect_close();
    });
    auto stream = connect(server.url("/"));
    ASSERT_TRUE(stream) << stream.error();
    auto event = (*stream)->next_event();
    ASSERT_TRUE(event) << "failures are events";
    ASSERT_TRUE(event->as_error());
    if (!c.expected.empty()) {
      EXPECT_EQ(event->as_error()->message, c.expected);
    }
    EXPECT_EQ(log_.contains("[SonioxASR] next_event failed: " + event->as_error()->message), c.logged);
    (*stream)->close();
  }
  EXPECT_TRUE(log_.contains(R"([SonioxASR] WebSocket closed: Some(CloseFrame { code: 1000, reason: "bye" }))"));
}

// The sentence may be the same for a refusal and an unreachable service; the
// kind read from the connect tells them apart.
TEST_F(SonioxSession, ConnectFailuresHaveTheirSentencesAndKinds) {
  using Kind = asr::SpeechFailure::Kind;
  const std::string connection_failed(
      edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"));
  WsServer refusing;
  refusing.refuse(503, {}, "network busy");
  WsServer limiting;
  limiting.refuse(429, {}, "slow down");
  std::uint16_t port;
  {
    WsServer gone;
    port = gone.port();
  }
  struct Case {
    std::string name, endpoint, message;
    Kind kind;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"a refused handshake", refusing.url("/"), connection_failed, Kind::Provider, 503},
      {"a rate refusal", limiting.url("/"), "", Kind::RateLimited, 429},
      {"nobody listening", "ws://127.0.0.1:" + std::to_string(port) + "/", connection_failed, Kind::Network, {}},
      {"an unencrypted remote address", "ws://stt.example.com/transcribe-websocket",
       "Insecure connection refused: the service address must start with wss:// or https://", Kind::Provider, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = connect(c.endpoint);
    ASSERT_FALSE(connected);
    if (!c.message.empty()) EXPECT_EQ(connected.error().message, c.message);
    EXPECT_EQ(connected.error().kind, c.kind);
    EXPECT_EQ(connected.error().status, c.status);
  }
}

TEST_F(SonioxSession, ReadLimitRunsOnTheClockAndAStoppedReadLosesNothing) {
  auto& clock = manual_clock();
  WsServer server;
  std::atomic<bool> send_reply{false};
  server.set_script([&](WsSession& s) {
    s.receive();
    ASSERT_TRUE(test_support::wait_until([&] { return send_reply.load(); }));
    s.send_text(R"({"tokens":[{"text":"kept"}]})");
    s.expect_close();
  });
  auto stream = connect(server.url("/"));
  ASSERT_TRUE(stream) << stream.error();

  std::stop_source stop;
  auto abandoned = std::async(std::launch::async, [&] { return (*stream)->next_event(stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  stop.request_stop();
  auto stopped = abandoned.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), asr::kStoppedMessage);

  send_reply = true;
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("kept", 0)) << "the reply after a stopped read is intact";

  auto waiting = std::async(std::launch::async, [&] { return (*stream)->next_event(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  clock.advance(10s);
  EXPECT_EQ(waiting.get(), AsrEvent::error(std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))));
  (*stream)->close();
}

TEST_F(SonioxSession, KeepaliveOnlyAfterTheIdleTime) {
  auto& clock = manual_clock();
  WsServer server;
  Received got;
  server.set_script([&](WsSession& s) {
    while (auto frame = got.next(s)) {
      if (frame->opcode == WsFrame::Close) s.send_close();
    }
  });
  auto stream = connect(server.url("/"));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->keepalive_if_idle(10s));
  clock.advance(9s);
  ASSERT_TRUE((*stream)->keepalive_if_idle(10s));
  clock.advance(1s);
  ASSERT_TRUE((*stream)->keepalive_if_idle(10s));
  ASSERT_TRUE((*stream)->keepalive_if_idle(10s)) << "the keepalive itself counts as activity";
  (*stream)->close();
  ASSERT_TRUE(server.wait_for_sessions_ended(1));
  std::lock_guard lock(got.mutex);
  ASSERT_GE(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1].payload, R"({"type":"keepalive"})");
  EXPECT_EQ(got.frames.size(), 3u) << "configuration, one keepalive, close";
}

}  // namespace
