// ElevenLabs: the language and key-term rules of both modes, the realtime URL
// and handshake, reading messages into events, a realtime session against the
// loopback websocket server, and the batch request against the loopback HTTP
// server (form, header, answers, limits on the injectable clock).
#include "base/edition.hpp"
#include "asr/cloud/elevenlabs_asr.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "cloud_test_support.hpp"
#include "net/url.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"
#include "support/speech_failure_print.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud::elevenlabs_asr;
using asr::AsrEvent;
using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpServer;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

TEST(ElevenLabsRules, LanguageCodes) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> code;
  } cases[] = {{"zh-CN", "zh"}, {"en_US", "en"}, {"yue", "yue"}, {"zh-Hant", "zh"}, {"es-419", "es"},
               {"fr-CA", "fr"}, {"Auto", {}},    {" ", {}},       {"english", {}},  {"-en", {}},
               {"e1", {}},      {std::nullopt, {}}};
  for (const auto& c : cases) EXPECT_EQ(elevenlabs_language_code(c.language), c.code) << c.language.value_or("<none>");
}

TEST(ElevenLabsRules, KeytermsPerMode) {
  std::vector<std::string> terms{" Plinva ",
                                 std::string(21, 'x'),
                                 "one two three four five six",
                                 "curly{brace}",
                                 "back\\slash",
                                 "Plinva",
                                 "Wi-Fi 6",
                                 std::string(30, 'y'),
                                 ""};
  EXPECT_EQ(select_elevenlabs_keyterms(terms, KeytermMode::Realtime), (std::vector<std::string>{"Plinva", "Wi-Fi 6"}));
  EXPECT_EQ(select_elevenlabs_keyterms(terms, KeytermMode::Batch),
            (std::vector<std::string>{"Plinva", std::string(21, 'x'), "Wi-Fi 6", std::string(30, 'y')}));
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("term" + std::to_string(i));
  EXPECT_EQ(select_elevenlabs_keyterms(many, KeytermMode::Realtime).size(), 50u);
  EXPECT_EQ(select_elevenlabs_keyterms(many, KeytermMode::Batch).size(), 1000u);
  std::vector<std::string> wide{"一二三四五六七八九十一二三四五六七八九十"};  // 20 characters, 60 bytes
  EXPECT_EQ(select_elevenlabs_keyterms(wide, KeytermMode::Realtime).size(), 1u) << "characters, not bytes";
}

TEST(ElevenLabsRealtime, UrlCarriesTheSessionSettings) {
  std::vector<std::string> terms{"Wi-Fi 6", "a&b"};
  EXPECT_EQ(build_elevenlabs_realtime_url("https://api.example.com/v1/speech-to-text/realtime", "scribe_v2_realtime",
                                          "zh-CN", terms),
            "wss://api.example.com/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000&"
            "commit_strategy=manual&no_verbatim=true&language_code=zh&keyterms=Wi-Fi+6&keyterms=a%26b");
  EXPECT_EQ(build_elevenlabs_realtime_url("http://127.0.0.1:9/rt?region=eu", "m", "auto", {}),
            "ws://127.0.0.1:9/rt?region=eu&model_id=m&audio_format=pcm_16000&commit_strategy=manual&no_verbatim=true");
  auto request = build_elevenlabs_connect_request("wss://api.example.com:8443/rt?x=1", "xi-key");
  ASSERT_TRUE(request) << request.error();
  ASSERT_EQ(request->headers.size(), 2u);
  EXPECT_EQ(request->headers[0].value, "api.example.com:8443");
  EXPECT_EQ(request->headers[1].name, "xi-api-key");
  EXPECT_EQ(request->headers[1].value, "xi-key");
  EXPECT_EQ(build_elevenlabs_connect_request("wss://api.example.com/rt", "bad\r\nX-Injected: 1").error(),
            edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"))
      << "a key that would break the request head is refused";
}

TEST(ElevenLabsRealtime, MessagesBecomeEvents) {
  auto event = [](std::string json) { return parse_server_event(json).value(); };
  ElevenLabsTranscript t;
  EXPECT_EQ(handle_server_event(t, event(R"({"message_type":"session_started","session_id":"s"})")), std::nullopt);
  EXPECT_EQ(handle_server_event(t, event(R"({"message_type":"committed_transcript","text":" Hello"})")),
            AsrEvent::partial("Hello", 6));
  EXPECT_EQ(handle_server_event(t, event(R"({"message_type":"partial_transcript","text":"wor"})")),
            AsrEvent::partial("wor", 6));
  EXPECT_EQ(handle_server_event(t, event(R"({"message_type":"partial_transcript","text":"  "})")), std::nullopt);
  EXPECT_EQ(handle_server_event(t, event(R"({"message_type":"committed_transcript"})")),
            AsrEvent::partial("Hellowor", 9))
      << "a commit without text commits the partial";
  EXPECT_EQ(handle_server_event(t, event(R"({"message_type":"something_new"})")), std::nullopt);
  t.flushed = true;
  EXPECT_EQ(handle_server_event(t, event(R"(["committed_transcript_with_timestamps","ld "])")),
            AsrEvent::final_text("Helloworld"))
      << "the array form of a message";
  EXPECT_TRUE(t.final_delivered);

  ElevenLabsTranscript flushed;
  flushed.flushed = true;
  EXPECT_EQ(handle_server_event(flushed, event(R"({"message_type":"committed_transcript","text":" "})")), std::nullopt);

  struct Error {
    std::string json, text;
  } errors[] = {
      {R"({"message_type":"auth_error","message":"Invalid API key"})", "auth_error: Invalid API key"},
      {R"({"message_type":"error","message":" ","detail":"d"})", "error"},
      {R"({"message_type":"quota_exceeded","error_type":"q","detail":"over"})", "quota_exceeded: q: over"},
  };
  for (const auto& e : errors) {
    ElevenLabsTranscript s;
    EXPECT_EQ(handle_server_event(s, event(e.json)), AsrEvent::error(e.text)) << e.json;
    EXPECT_TRUE(s.closed);
  }
  EXPECT_EQ(parse_server_event(R"({"text":"a","text":"b"})").error(), "duplicate field `text`");
  EXPECT_FALSE(parse_server_event(R"({"message_type":7})"));
}

class ElevenLabsTest : public cloud_test::CloudTest {
 protected:
  static constexpr const char* kKey = "xi-secret-key";
};

TEST_F(ElevenLabsTest, RealtimeSessionCommitsTheLastChunkAtFlush) {
  WsServer server;
  std::vector<std::string> chunks;
  server.set_script([&](WsSession& s) {
    s.send_text(R"({"message_type":"session_started"})");
    for (int i = 0; i < 2; ++i) chunks.push_back(s.receive()->payload);
    s.send_text(R"({"message_type":"partial_transcript","text":"hel"})");
    s.send_text(R"({"message_type":"committed_transcript","text":"hello there"})");
    s.expect_close();
  });
  std::vector<std::string> terms{"Plinva"};
  auto stream = ElevenLabsAsrStream::connect_with_keyterms(cloud(), kKey, server.url("/v1/speech-to-text/realtime/"), "",
                                                           "en-US", terms);
  ASSERT_TRUE(stream) << stream.error();
  auto first = cloud_test::ramp(320), second = cloud_test::ramp(160);
  ASSERT_TRUE((*stream)->send_audio(first));
  ASSERT_TRUE((*stream)->send_audio({}));
  ASSERT_TRUE((*stream)->send_audio(second));
  ASSERT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("hel", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("hello there"));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("hello there")) << "repeated without reading";
  ASSERT_TRUE((*stream)->close());
  ASSERT_TRUE(server.wait_for_sessions_ended(1));

  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], R"({"message_type":"input_audio_chunk","audio_base_64":")" + cloud_test::base64_of(first) +
                           R"(","sample_rate":16000,"commit":false})");
  EXPECT_EQ(chunks[1], R"({"message_type":"input_audio_chunk","audio_base_64":")" + cloud_test::base64_of(second) +
                           R"(","sample_rate":16000,"commit":true})");
  auto handshake = server.handshakes().at(0);
  EXPECT_EQ(handshake.header("xi-api-key"), kKey);
  EXPECT_EQ(handshake.path, "/v1/speech-to-text/realtime");
  auto query = net::url::form_decode(handshake.query);
  EXPECT_EQ(query, (net::url::QueryPairs{{"model_id", "scribe_v2_realtime"},
                                         {"audio_format", "pcm_16000"},
                                         {"commit_strategy", "manual"},
                                         {"no_verbatim", "true"},
                                         {"language_code", "en"},
                                         {"keyterms", "Plinva"}}));
  expect_logs_free_of({kKey, "hello", "Plinva"});
}

TEST_F(ElevenLabsTest, RealtimeErrorsCloseTheSession) {
  WsServer server;
  server.set_script([&](WsSession& s) {
    s.send_text(R"({"message_type":"auth_error","message":"Invalid API key"})");
    s.expect_close();
  });
  auto stream = ElevenLabsAsrStream::connect_with_keyterms(cloud(), kKey, server.url("/"), "", std::nullopt, {});
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->next_event(), AsrEvent::error("auth_error: Invalid API key"));
  EXPECT_EQ((*stream)->next_event(),
            AsrEvent::error("ElevenLabs ASR connection closed before transcription completed. Please try again"));
  EXPECT_EQ((*stream)->send_audio(cloud_test::ramp(10)).error(), kStreamClosed);
  EXPECT_TRUE((*stream)->flush());
  EXPECT_TRUE((*stream)->close());

  // A flush without audio sends nothing; no message within 10 s is a timeout.
  auto& clock = manual_clock();
  WsServer quiet;
  std::atomic<int> frames{0};
  quiet.set_script([&](WsSession& s) {
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Close) {
        s.send_close();
        break;
      }
      ++frames;
    }
  });
  auto idle = ElevenLabsAsrStream::connect_with_keyterms(cloud(), kKey, quiet.url("/"), "", std::nullopt, {});
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_TRUE((*idle)->flush());
  auto waiting = std::async(std::launch::async, [&] { return (*idle)->next_event(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  clock.advance(10s);
  EXPECT_EQ(waiting.get(), AsrEvent::error(std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))));
  (*idle)->close();
  ASSERT_TRUE(quiet.wait_for_sessions_ended(1));
  EXPECT_EQ(frames.load(), 0);
}

TEST(ElevenLabsBatch, EndpointAndFields) {
  struct Case {
    std::string endpoint, url;
  } cases[] = {
      {"wss://api.elevenlabs.io/v1/speech-to-text/realtime/", "https://api.elevenlabs.io/v1/speech-to-text"},
      {" ws://127.0.0.1:9/v1/speech-to-text ", "http://127.0.0.1:9/v1/speech-to-text"},
      {"  ", "https://api.elevenlabs.io/v1/speech-to-text"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_elevenlabs_batch_endpoint(asr::cloud::ServiceEndpoints::defaults(), c.endpoint), c.url) << c.endpoint;
  std::vector<std::string> terms{"Plinva", "Plinva"};
  EXPECT_EQ(build_elevenlabs_batch_text_fields("scribe_v2", "fr-CA", terms, " pcm_s16le_16 "),
            (TextFields{{"model_id", "scribe_v2"},
                        {"tag_audio_events", "false"},
                        {"no_verbatim", "true"},
                        {"timestamps_granularity", "none"},
                        {"file_format", "pcm_s16le_16"},
                        {"language_code", "fr"},
                        {"keyterms", "Plinva"}}));
  EXPECT_EQ(build_elevenlabs_batch_text_fields("m", "Auto", {}, " ").size(), 4u);
}

TEST_F(ElevenLabsTest, BatchRequestTurnsARecordingIntoText) {
  HttpServer server;
  server.answer("/v1/speech-to-text", 200, R"({"language_code":"en","text":"  Hello world "})");
  config::ElevenLabsAsrConfig section;
  section.api_key = "  " + std::string(kKey) + " ";
  section.endpoint = server.base_url() + "/v1/speech-to-text/realtime";
  section.model = "scribe_v2";
  std::vector<std::int16_t> four_secs(4 * 48000, 100);
  std::vector<std::string> terms{"Plinva"};
  auto text = process_audio_with_elevenlabs_batch_asr(cloud(), four_secs, 48000, section, "en", terms);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "  Hello world ") << "the transcript exactly as received";

  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/speech-to-text");
  EXPECT_EQ(request.header("xi-api-key"), kKey);
  const std::string& body = request.body;
  EXPECT_NE(body.find(R"(name="file"; filename="audio.pcm")"), std::string::npos);
  EXPECT_NE(body.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_LT(body.find(R"(name="file")"), body.find(R"(name="model_id")")) << "the file part comes first";
  for (std::string field : {"model_id", "tag_audio_events", "no_verbatim", "timestamps_granularity", "file_format",
                            "language_code", "keyterms"}) {
    EXPECT_NE(body.find("name=\"" + field + "\""), std::string::npos) << field;
  }
  EXPECT_NE(body.find("pcm_s16le_16"), std::string::npos);
  EXPECT_TRUE(log_.contains("[ElevenLabsASR] batch_request_start audio_bytes=128000 keyterms=1 timeout_secs=30"))
      << "4 s at 48 kHz go up as 64000 samples at 16 kHz";
  EXPECT_TRUE(log_.contains("[ElevenLabsASR] batch_http_response status=200"));
  expect_logs_free_of({kKey, "Hello"});
}

TEST_F(ElevenLabsTest, BatchFailuresHaveTheirTexts) {
  HttpServer server;
  server.on("/denied", [](HttpExchange& ex) {
    ex.send_head(401, {{"Content-Length", "1000"}});
    ex.hold();  // the body never comes and is never waited for
  });
  server.answer("/empty", 200, R"({"text":""})");
  server.answer("/number", 200, R"({"text":5})");
  server.answer("/none", 200, R"({"words":[]})");
  server.answer("/html", 200, "<html>");
  server.answer("/busy", 429, R"({"detail":{"message":"network busy"}})");
  std::uint16_t gone_port;
  {
    HttpServer gone;
    gone_port = gone.port();
  }
  using Kind = asr::SpeechFailure::Kind;
  auto run_at = [&](const std::string& base) {
    return ElevenLabsBatchAsrClient::transcribe(cloud(), std::nullopt, std::string(3200, '\0'), "audio.pcm",
                                                "application/octet-stream", kKey, base, "scribe_v2", {},
                                                std::string("pcm_s16le_16"));
  };
  auto run = [&](const std::string& path) { return run_at(server.base_url() + path); };
  const std::string no_text(edition::text("没有识别到有效语音，请重试", "No valid speech was recognized. Please try again"));
  EXPECT_EQ(run("/denied").error(),
            (asr::SpeechFailure{Kind::Provider, 401, {},
                                std::string(edition::text("ElevenLabs ASR 请求失败: HTTP 401", "ElevenLabs ASR request failed"))}));
  server.release();
  EXPECT_EQ(run("/busy").error(),
            (asr::SpeechFailure{Kind::RateLimited, 429, {},
                                std::string(edition::text("ElevenLabs ASR 请求失败: HTTP 429", "ElevenLabs ASR request failed"))}));
  EXPECT_EQ(run("/empty").value(), "");
  EXPECT_EQ(run("/number").error(), (asr::SpeechFailure{Kind::Provider, std::nullopt, {}, no_text}));
  EXPECT_EQ(run("/none").error(), (asr::SpeechFailure{Kind::Provider, std::nullopt, {}, no_text}));
  EXPECT_NE(run("/html").error().message.find("error decoding response body"), std::string::npos);
  EXPECT_EQ(run_at("http://127.0.0.1:" + std::to_string(gone_port)).error().kind, Kind::Network);

  config::ElevenLabsAsrConfig no_key;
  no_key.api_key = "  ";
  no_key.endpoint = server.base_url() + "/empty";
  std::size_t before = server.requests().size();
  EXPECT_EQ(process_audio_with_elevenlabs_batch_asr(cloud(), cloud_test::ramp(10), 16000, no_key, std::nullopt, {}).error().message,
            edition::text("请配置 ElevenLabs API Key", "Please configure ElevenLabs API Key"));
  EXPECT_EQ(server.requests().size(), before) << "no traffic without a key";
  EXPECT_EQ(ElevenLabsBatchAsrClient::transcribe(cloud(), std::nullopt, "x", "a", "not a type", kKey,
                                                 server.base_url() + "/empty", "m", {}, std::nullopt)
                .error()
                .message,
            edition::text("构建 ElevenLabs ASR 音频表单失败: invalid MIME type: not a type", "Failed to build ElevenLabs ASR upload form"));
  EXPECT_EQ(ElevenLabsBatchAsrClient::transcribe(cloud(), std::nullopt, "x", "a", "audio/wav", kKey,
                                                 "http://api.example.com/v1/speech-to-text", "m", {}, std::nullopt)
                .error()
                .message,
            "Insecure connection refused: the service address must start with wss:// or https://");
}

TEST_F(ElevenLabsTest, BatchLimitsRunOnTheClock) {
  auto& clock = manual_clock();
  HttpServer server;
  server.on("/slow", [](HttpExchange& ex) {
    ex.hold();
    ex.respond(200, R"({"text":"late"})");
  });
  server.on("/stalled", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Length", "100"}});
    ex.hold();
  });
  struct Case {
    std::string path;
    std::chrono::seconds advance;
    std::string expected;
  } cases[] = {{"/slow", 135s, std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))},
               {"/stalled", 10s, std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string minute = std::string(60 * 32000, '\0');
    auto result = std::async(std::launch::async, [&] {
      return ElevenLabsBatchAsrClient::transcribe(cloud(), std::nullopt, minute, "audio.pcm", "application/octet-stream", kKey,
                                                  server.base_url() + c.path, "scribe_v2", {}, std::nullopt);
    });
    ASSERT_TRUE(server.wait_for_held(c.path == "/slow" ? 1 : 2));
    // One minute of audio: a 135 s limit on the head.
    ASSERT_TRUE(clock.wait_for_sleepers(c.path == "/slow" ? 2 : 3, 20s));
    clock.advance(c.advance);
    EXPECT_EQ(result.get().error(),
              (asr::SpeechFailure{asr::SpeechFailure::Kind::TimedOut, std::nullopt, {}, c.expected}));
  }
  server.release();
  EXPECT_TRUE(log_.contains("timeout_secs=135"));
}

}  // namespace
