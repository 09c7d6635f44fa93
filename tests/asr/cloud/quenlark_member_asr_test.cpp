// The member speech service against a loopback token server and a TLS
// websocket server: the token step, the handshake's phases and their rules,
// the streaming session and the transcription of a whole recording.
#include "asr/cloud/quenlark_member_asr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "cloud_test_support.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "support/http_server.hpp"
#include "support/speech_failure_print.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud::quenlark_member_asr;
using namespace std::chrono_literals;
using asr::AsrEvent;
using test_support::TestCa;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;
namespace ws = asr::cloud::ws_proxy;

std::string msg(const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
  extra["type"] = type;
  return extra.dump();
}

TEST(MemberToken, RequestShape) {
  auto blank = build_token_request("https://api/v1/speech/token", "tok", "  ", " ");
  EXPECT_EQ(blank.method, "POST");
  EXPECT_EQ(blank.body, "");
  EXPECT_EQ(blank.headers.size(), 2u);
  EXPECT_EQ(net::header_value(blank.headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(net::header_value(blank.headers, "Content-Type"), "application/json");
  auto full = build_token_request("u", "tok", " plinva-asr ", " tr ");
  EXPECT_EQ(full.body, R"({"model":"plinva-asr"})");
  EXPECT_EQ(net::header_value(full.headers, "X-Trace-ID"), "tr");
}

TEST(MemberToken, RefusalsAreReadFromTheStatusAndTheServicesCode) {
  using K = asr::SpeechFailure::Kind;
  const std::string denied(edition::text("模型服务拒绝访问，请检查会员、额度或账户状态",
                                         "Model service access denied. Check membership, quota, or account status"));
  struct Case {
    std::uint16_t status;
    const char* body;
    std::string text;  // as the paths log it
    K kind;
    std::string code;
  } cases[] = {
      {400, "", std::string(edition::text("请求失败 (400)", "Request failed (400)")), K::Provider, ""},
      {401, "", "AUTH_EXPIRED: Login expired. Please sign in again", K::SessionExpired, ""},
      {403, R"({"error":"vip_expired"})", "MEMBER_ERROR: Membership expired", K::MembershipRefused, "vip_expired"},
      {403, R"({"error":"not_vip"})", "MEMBER_ERROR: Membership required", K::MembershipRefused, "not_vip"},
      {403, R"({"error":"quota_exceeded"})", "QUOTA_EXCEEDED: Monthly speech recognition quota is used up",
       K::QuotaExceeded, "quota_exceeded"},
      // Only the service's code counts, not words in its body.
      {403, R"({"error":"forbidden","message":"QUOTA_EXCEEDED: not_vip"})", denied, K::Provider, ""},
      {403, "forbidden", denied, K::Provider, ""},
      {403, R"({"error":5})", denied, K::Provider, ""},
      {404, "", std::string(edition::text("接口地址不存在，请检查服务配置", "API endpoint not found. Check the service configuration")),
       K::Provider, ""},
      {429, "", std::string(edition::text("请求过于频繁，请稍后重试", "Too many requests. Please try again later")),
       K::RateLimited, ""},
      {503, R"({"error":"network timeout upstream"})",
       std::string(edition::text("服务器错误，请稍后重试", "Server error. Please try again later")), K::Provider, ""},
      {418, "", std::string(edition::text("请求失败 (418)", "Request failed (418)")), K::Provider, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(format_token_http_error(c.status, c.body), c.text);
    const asr::SpeechFailure failure = token_http_failure(c.status, c.body);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.code, c.code);
  }
}

TEST(MemberToken, WebsocketAddressesAlwaysUseTls) {
  EXPECT_EQ(normalize_member_ws_url(asr::cloud::ServiceEndpoints::defaults(), "ws://127.0.0.1:5/v1/speech/ws?token=a"), "wss://127.0.0.1:5/v1/speech/ws?token=a");
  EXPECT_EQ(normalize_member_ws_url(asr::cloud::ServiceEndpoints::defaults(), "http://127.0.0.1:5/x"), "wss://127.0.0.1:5/x");
  EXPECT_EQ(normalize_member_ws_url(asr::cloud::ServiceEndpoints::defaults(), "https://127.0.0.1:5/x"), "wss://127.0.0.1:5/x");
  EXPECT_EQ(normalize_member_ws_url(asr::cloud::ServiceEndpoints::defaults(), "wss://127.0.0.1:5/x"), "wss://127.0.0.1:5/x");
  EXPECT_EQ(normalize_member_ws_url(asr::cloud::ServiceEndpoints::defaults(), "ws:/"), "ws:/");
}

TEST(MemberToken, HostsOfTheEditionsDomainAreRewrittenToTheApiHost) {
  if (edition::kChinese) GTEST_SKIP() << "the international edition's rule";
  const auto endpoints = asr::cloud::ServiceEndpoints::defaults();
  EXPECT_EQ(rewrite_member_ws_host(endpoints, "wss://asr.plinva.com:8443/v1/speech/ws?token=t"),
            "wss://api.plinva.com:8443/v1/speech/ws?token=t");
  EXPECT_EQ(rewrite_member_ws_host(endpoints, "wss://api.plinva.com/x"), "wss://api.plinva.com/x");
  EXPECT_EQ(rewrite_member_ws_host(endpoints, "wss://asr.example.com/x"), "wss://asr.example.com/x");
  EXPECT_EQ(rewrite_member_ws_host(endpoints, "not a url"), "not a url");
}

TEST(MemberMessages, ReadingRules) {
  auto bare = parse_ws_message(R"({"type":"pong"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->is_final());
  EXPECT_FALSE(parse_ws_message(R"({"text":"x"})"));
  auto final_msg = parse_ws_message(
      R"({"type":"final","isFinal":true,"timings":{"modelMs":1500},"originalText":"a","correctedText":"b","x":1})");
  ASSERT_TRUE(final_msg);
  EXPECT_EQ(final_msg->model_ms(), 1500u);
  EXPECT_EQ(final_msg->ai_correction_texts(), (CorrectionTexts{"a", "b"}));
  EXPECT_EQ(parse_ws_message(R"({"type":"final","timings":null})")->model_ms(), std::nullopt);
  EXPECT_EQ(parse_ws_message(R"({"type":"final","originalText":"a"})")->ai_correction_texts(), std::nullopt);
  EXPECT_FALSE(parse_ws_message(R"({"type":"final","timings":{"modelMs":-1}})"));
  EXPECT_FALSE(parse_ws_message(R"({"type":"final","timings":{"modelMs":1.5}})"));
  EXPECT_FALSE(parse_ws_message(R"({"type":"a","type":"b"})"));
}

TEST(MemberMessages, ReadinessDecisions) {
  struct Case {
    ws::WsMessage message;
    bool buffering_counts;
    std::optional<MemberReadiness> readiness;
    std::string error;
  } cases[] = {
      {ws::WsMessage::text(msg("ready")), false, MemberReadiness::Ready, ""},
      {ws::WsMessage::text(msg("buffering_ready")), true, MemberReadiness::Buffering, ""},
      {ws::WsMessage::text(msg("buffering_ready")), false, std::nullopt, ""},
      {ws::WsMessage::text(msg("result")), true, std::nullopt, ""},
      {ws::WsMessage::text(msg("pong")), true, std::nullopt, ""},
      {ws::WsMessage::binary("x"), true, std::nullopt, ""},
      {ws::WsMessage::ping("p"), true, std::nullopt, ""},
      {ws::WsMessage::text(msg("error", {{"code", "E1"}, {"message", "busy"}})), true, std::nullopt,
       std::string(edition::text("语音识别错误: busy (E1)", "Speech recognition error: busy (E1)"))},
      {ws::WsMessage::text(msg("error", {{"code", ""}, {"message", "busy"}})), true, std::nullopt,
       std::string(edition::text("语音识别错误: busy", "Speech recognition error: busy"))},
      {ws::WsMessage::text(msg("final")), true, std::nullopt, "Speech recognition ended before audio upload completed"},
      {ws::WsMessage::text("{}"), true, std::nullopt, std::string(edition::text("解析语音识别服务就绪消息失败: ", "Failed to parse speech recognition service readiness: "))},
      {ws::WsMessage::close_with(std::nullopt), true, std::nullopt,
       "WebSocket closed unexpectedly while waiting for the speech recognition service"},
  };
  for (const auto& c : cases) {
    auto r = readiness_from_ws_message(c.message, c.buffering_counts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.message.data << r.error();
      EXPECT_EQ(*r, c.readiness) << c.message.data;
    } else {
      ASSERT_FALSE(r) << c.message.data;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error();
    }
  }
}

TEST(MemberMessages, ConfigMessageAndItsSizeLimit) {
  HandshakeInputs inputs;
  inputs.hotwords = R"({"hotwords":[]})";
  inputs.language = "  ";
  inputs.correction = MemberCorrectionSessionOptions{true, "v3", std::string("light"), std::nullopt, std::nullopt,
                                                     std::nullopt, std::string("s")};
  auto config = build_config_message(inputs);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->text,
            R"({"type":"config","hotwords":"{\"hotwords\":[]}","member_correction":{"enabled":true,)"
            R"("voice_input_revision":"v3","organize_level":"light","skills":"s"}})");
  EXPECT_FALSE(config->has_language);

  // Exactly at the limit: sent as it is.
  const std::size_t overhead = std::string(R"({"type":"config","hotwords":""})").size();
  inputs = {};
  inputs.hotwords = std::string(kMaxConfigBytes - overhead, 'h');
  config = build_config_message(inputs);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->text.size(), kMaxConfigBytes);
  EXPECT_TRUE(config->has_hotwords);

  // Too large with hotwords: they go, the rest stays.
  logging::Capture capture;
  inputs.hotwords = std::string(300000, 'h');
  inputs.language = "zh";
  config = build_config_message(inputs);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->text, R"({"type":"config","language":"zh"})");
  EXPECT_TRUE(capture.contains("dropping hotwords only"));
  // Still too large without them.
  inputs.correction = MemberCorrectionSessionOptions{true, "v3", {}, std::string(300000, 'd'), {}, {}, {}};
  auto too_large = build_config_message(inputs);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Member speech correction context is too large. Reduce dictionary, memory, or skills content");
}

// ---------------------------------------------------------------- sessions

class MemberSession : public cloud_test::StreamingCloudTest {
 protected:
  MemberSession() : server_(TestCa::trusted().loopback_identity()) {
    point_at([&](asr::cloud::ServiceEndpoints& e) { e.member_api_base = http_.base_url(); });
    answer_token(R"({"token":"st-1","wsUrl":")" + ws_url() + R"(","traceId":"trace-9"})");
  }

  // The websocket address as a token reply names it (ws: the client makes it wss).
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/v1/speech/ws?token=st-1"; }
  void answer_token(std::string body, int status = 200) { http_.answer("/v1/speech/token", status, std::move(body)); }

  asr::SpeechResult<std::unique_ptr<QuenlarkMemberAsrStream>> connect(std::optional<std::string> hotwords = std::nullopt) {
    return QuenlarkMemberAsrStream::connect(cloud(), "session-secret", hotwords, std::string("zh"), std::nullopt, "plinva-asr");
  }

  // Confirms the connection, reads the config message and reports readiness.
  static std::optional<nlohmann::json> ready(WsSession& s, const std::string& readiness = "ready") {
    s.send_text(msg("connected", {{"sessionId", "s-1"}}));
    auto config = s.receive();
    if (!config || config->opcode != WsFrame::Text) return std::nullopt;
    s.send_text(msg(readiness));
    return nlohmann::json::parse(config->payload);
  }

  test_support::HttpServer http_;
  WsServer server_;
};

TEST_F(MemberSession, StreamsWithPartialFinalCorrectionAndTiming) {
  rt::Channel<std::string> seen;
  server_.set_script([&](WsSession& s) {
    auto config = ready(s, "buffering_ready");
    if (!config) return;
    seen.send(config->dump());
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Binary) seen.send("audio:" + std::to_string(f->payload.size()));
      if (f->opcode == WsFrame::Text) {
        seen.send(f->payload);
        s.send_text("not json");
        s.send_text(msg("pong"));
        s.send_text(msg("result", {{"text", "hel"}}));
        s.send_text(msg("final", {{"text", "hello"}, {"isFinal", false}}));
        s.send_text(msg("result"));
        s.send_text(msg("result", {{"text", "Hello."},
                                   {"isFinal", true},
                                   {"timings", {{"modelMs", 1500}}},
                                   {"originalText", "hello"},
                                   {"correctedText", "Hello."}}));
      }
      if (f->opcode == WsFrame::Close) {
        seen.send("close:" + std::to_string(f->close_code));
        s.send_close(1000);
        return;
      }
    }
  });
  auto stream = connect(std::string(R"({"hotwords":[{"word":"朗笺"}]})"));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>{1, -2}));
  ASSERT_TRUE((*stream)->send_audio({}));
  ASSERT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("hel", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("hello", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("Hello."));
  EXPECT_EQ((*stream)->take_server_timing(), 1500u);
  EXPECT_EQ((*stream)->take_server_timing(), std::nullopt);
  EXPECT_EQ((*stream)->take_ai_correction_texts(), (CorrectionTexts{"hello", "Hello."}));
  EXPECT_EQ((*stream)->session_id(), "trace-9");
  EXPECT_TRUE((*stream)->close());

  auto config = nlohmann::json::parse(*seen.recv());
  EXPECT_EQ(config.dump(), R"({"hotwords":"{\"hotwords\":[{\"word\":\"朗笺\"}]}","language":"zh","type":"config"})");
  EXPECT_EQ(*seen.recv(), "audio:4");
  EXPECT_EQ(*seen.recv(), "audio:0");
  EXPECT_EQ(*seen.recv(), R"({"type":"end"})");
  EXPECT_EQ(*seen.recv_for(20s), "close:1000");

  auto token = http_.requests("/v1/speech/token").at(0);
  EXPECT_EQ(token.header("Authorization"), "Bearer session-secret");
  EXPECT_EQ(token.body, R"({"model":"plinva-asr"})");
  EXPECT_EQ(token.header("X-Trace-ID").size(), 36u);
  EXPECT_EQ(server_.handshakes().at(0).query, "token=st-1");
  expect_logs_free_of({"session-secret", "st-1", "hello", "Hello."});
  EXPECT_TRUE(log_.contains("config_sent") && log_.contains("has_hotwords=true has_language=true has_member_correction=false"));
}

TEST_F(MemberSession, TokenReplyWithoutAddressGivesTheDefaultOne) {
  answer_token(R"({"token":"st-2","traceId":"tr-r"})");
  auto token = request_speech_token(cloud(), "s", "", "own-trace");
  ASSERT_TRUE(token) << token.error();
  const std::string base = "wss://127.0.0.1:" + std::to_string(http_.port());
  EXPECT_EQ(token->ws_url, base + "/v1/speech/ws?token=st-2&traceId=tr-r");
  EXPECT_EQ(token->trace_id, "tr-r");
  answer_token(R"({"token":"st-3"})");
  token = request_speech_token(cloud(), "s", "", "own-trace");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->ws_url, base + "/v1/speech/ws?token=st-3&traceId=own-trace");
  answer_token(R"({"wsUrl":"wss://x"})");
  token = request_speech_token(cloud(), "s", "", "");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message.starts_with(std::string(edition::text("解析令牌响应失败: missing field `token`", "Failed to parse token response: missing field `token`")))) << token.error();
}

TEST_F(MemberSession, TokenTransportFailureIsRetriedOnceOnFreshClients) {
  int calls = 0;
  http_.on("/v1/speech/token", [&](test_support::HttpExchange& ex) {
    if (calls++ == 0) return ex.reset();
    ex.respond(200, R"({"token":"t"})");
  });
  auto token = request_speech_token(cloud(), "s", "m", "");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log_.contains("retry=true"));
  EXPECT_TRUE(log_.contains("[QuenlarkMemberAsrToken] transport_retry provider=quenlark_api"));
}

TEST_F(MemberSession, HandshakePhaseRules) {
  struct Case {
    std::string name;
    int token_status;
    std::string token_body;
    std::function<void(WsSession&)> script;
    std::string error;  // as the paths log it; empty: the handshake succeeds
    // What the client read, where the answer was read.
    asr::SpeechFailure::Kind kind = asr::SpeechFailure::Kind::Provider;
    std::string code = {};
  } cases[] = {
      {"token expired", 401, "", nullptr, "AUTH_EXPIRED: Login expired. Please sign in again",
       asr::SpeechFailure::Kind::SessionExpired},
      {"quota", 403, R"({"error":"quota_exceeded"})", nullptr,
       "QUOTA_EXCEEDED: Monthly speech recognition quota is used up", asr::SpeechFailure::Kind::QuotaExceeded,
       "quota_exceeded"},
      {"refused membership", 403, R"({"error":"not_vip"})", nullptr, "MEMBER_ERROR: Membership required",
       asr::SpeechFailure::Kind::MembershipRefused, "not_vip"},
      // A body that merely speaks of time does not make it a network failure.
      {"busy token service", 429, R"({"error":"timeout"})", nullptr,
       std::string(edition::text("请求过于频繁，请稍后重试", "Too many requests. Please try again later")),
       asr::SpeechFailure::Kind::RateLimited},
      {"rejected", 200, "", [](WsSession& s) { s.send_text(msg("error", {{"message", "busy"}})); },
       std::string(edition::text("连接被拒绝: busy", "Connection rejected: busy"))},
      {"unreadable confirmation", 200, "", [](WsSession& s) { s.send_text("[]"); }, std::string(edition::text("解析消息失败: ", "Failed to parse message: "))},
      // A first message that is not text is not inspected: the config then cannot go out.
      {"closed at once", 200, "", [](WsSession& s) { s.send_close(1000); },
       std::string(edition::text("发送 config 消息失败: ", "Failed to send config message: ")),
       asr::SpeechFailure::Kind::Network},
      {"readiness error", 200, "",
       [](WsSession& s) {
         s.send_text(msg("connected"));
         (void)s.receive();
         s.send_text(msg("result"));
         s.send_text(msg("error", {{"code", "E1"}, {"message", "busy"}}));
       },
       std::string(edition::text("语音识别错误: busy (E1)", "Speech recognition error: busy (E1)")),
       asr::SpeechFailure::Kind::Provider, "E1"},
      {"final before ready", 200, "",
       [](WsSession& s) {
         s.send_text(msg("connected"));
         (void)s.receive();
         s.send_text(msg("final"));
       },
       "Speech recognition ended before audio upload completed"},
      {"unexpected first message", 200, "",
       [](WsSession& s) {
         s.send_text(msg("hello"));
         (void)s.receive();
         s.send_text(msg("ready"));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_token(c.token_body.empty() ? R"({"token":"st-1","wsUrl":")" + ws_url() + "\"}" : c.token_body,
                 c.token_status);
    std::size_t sessions_before = server_.handshakes().size();
    server_.set_script([&](WsSession& s) {
      if (c.script) c.script(s);
      s.expect_close();
    });
    auto stream = connect();
    if (c.error.empty()) {
      ASSERT_TRUE(stream) << stream.error();
      (*stream)->close();
      continue;
    }
    ASSERT_FALSE(stream);
    EXPECT_TRUE(coded_text(stream.error()).starts_with(c.error)) << stream.error();
    EXPECT_EQ(stream.error().kind, c.kind) << stream.error();
    EXPECT_EQ(stream.error().code, c.code);
    if (!c.script) {
      EXPECT_EQ(server_.handshakes().size(), sessions_before) << "no websocket without a token";
    }
  }
  EXPECT_TRUE(log_.contains("unexpected first message type: hello"));
  EXPECT_TRUE(log_.contains("speech token rejected with 401, treating as auth expired"));
}

TEST_F(MemberSession, RefusedConnectionsRetryWithAFreshToken) {
  server_.refuse(503);
  auto stream = connect();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, edition::text("WebSocket 连接失败: HTTP error: 503 Service Unavailable", "WebSocket connection failed: HTTP error: 503 Service Unavailable"));
  // A refused upgrade is the service's answer, with its status.
  EXPECT_EQ(stream.error().kind, asr::SpeechFailure::Kind::Provider);
  EXPECT_EQ(stream.error().status, 503);
  EXPECT_EQ(server_.handshakes().size(), 2u);
  EXPECT_EQ(http_.requests("/v1/speech/token").size(), 2u);

  WsServer unauthorised(TestCa::trusted().loopback_identity());
  unauthorised.refuse(401);
  answer_token(R"({"token":"t","wsUrl":"wss://127.0.0.1:)" + std::to_string(unauthorised.port()) + R"(/"})");
  stream = connect();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, edition::text("WebSocket 连接失败: HTTP error: 401 Unauthorized", "WebSocket connection failed: HTTP error: 401 Unauthorized"));
  EXPECT_EQ(stream.error().kind, asr::SpeechFailure::Kind::Provider);
  EXPECT_EQ(stream.error().status, 401);
  EXPECT_EQ(unauthorised.handshakes().size(), 1u);

  WsServer limited(TestCa::trusted().loopback_identity());
  limited.refuse(429);
  answer_token(R"({"token":"t","wsUrl":"wss://127.0.0.1:)" + std::to_string(limited.port()) + R"(/"})");
  stream = connect();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, asr::SpeechFailure::Kind::RateLimited);
  EXPECT_EQ(stream.error().status, 429);
}

TEST_F(MemberSession, ConfirmationAndReadinessWaitsTimeOut) {
  manual_clock();
  struct Case {
    std::string marker;
    bool confirm;
    std::string error;
  } cases[] = {
      {"websocket_connect_success", false, "Timed out waiting for connection confirmation"},
      {"config_sent", true, "Timed out waiting for the speech recognition service to become ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    server_.set_script([&](WsSession& s) {
      if (c.confirm) s.send_text(msg("connected"));
      while (auto f = s.receive()) {
        if (f->opcode == WsFrame::Close) break;
      }
    });
    auto connecting = cloud_test::in_background([&] { return connect(); });
    advance_after(std::string("[ASR] QuenlarkMember: ") + c.marker, 1, kConfirmationTimeout);
    auto stream = cloud_test::result_of(connecting);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, c.error);
  }
}

TEST_F(MemberSession, StreamFailuresAreErrorEvents) {
  rt::Channel<int> go;
  server_.set_script([&](WsSession& s) {
    if (!ready(s)) return;
    s.send_text(msg("error", {{"code", "E9"}}));
    (void)go.recv();
    s.send_close(1000);
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->next_event(), AsrEvent::error(""));
  go.send(1);
  EXPECT_EQ((*stream)->next_event(),
            AsrEvent::error("Member ASR connection closed before transcription completed. Please try again"));
  EXPECT_TRUE((*stream)->close());
}

TEST_F(MemberSession, AbandonedWaitLosesNothingAndCloseLeavesNoTask) {
  const std::size_t tasks_before = rt::live_tasks();
  rt::Channel<int> go;
  rt::Channel<std::string> audio;
  server_.set_script([&](WsSession& s) {
    if (!ready(s)) return;
    auto f = s.receive();
    if (f) audio.send(f->payload);
    (void)go.recv();
    s.send_text(msg("final", {{"text", "kept"}, {"isFinal", true}}));
    s.expect_close();
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  // The member session's wait has no time limit to show that it is armed.
  cloud_test::expect_abandoned_wait_loses_nothing(
      **stream, tasks_before, [] {},
      [&] {
        ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>{1, -2}));
        EXPECT_EQ(audio.recv_for(20s), std::string("\x01\x00\xFE\xFF", 4));
        go.send(1);
      },
      "kept");
  EXPECT_EQ((*stream)->take_ai_correction_texts(), std::nullopt);
}

TEST_F(MemberSession, FactoryTakesTheTokenFromTheAccount) {
  auto signed_out = connect_from_config(cloud(), [] { return Result<std::string>(fail("NOT_LOGGED_IN")); }, "plinva-asr",
                                        std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, "NOT_LOGGED_IN");
  EXPECT_TRUE(http_.requests("/v1/speech/token").empty());
  server_.set_script([&](WsSession& s) {
    if (ready(s)) s.expect_close();
  });
  auto stream = connect_from_config(cloud(), [] { return Result<std::string>("account-token"); }, "plinva-asr-lite",
                                    std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stream) << stream.error();
  (*stream)->close();
  auto token = http_.requests("/v1/speech/token").at(0);
  EXPECT_EQ(token.header("Authorization"), "Bearer account-token");
  EXPECT_EQ(token.body, R"({"model":"plinva-asr-lite"})");
}

// ---------------------------------------------------------------- whole recordings

class MemberBatch : public MemberSession {
 protected:
  asr::SpeechResult<MemberTranscriptionResult> transcribe(std::string_view audio) {
    return QuenlarkMemberAsrAdapter::transcribe_with_model_session_options_and_timings(cloud(), "s", audio, "plinva-asr",
                                                                                     std::nullopt, std::nullopt,
                                                                                     std::nullopt);
  }
};

TEST_F(MemberBatch, UploadsInFramesAndJoinsFinalTexts) {
  struct Case {
    std::string readiness;
    std::size_t bytes;
    std::vector<std::string> frames;
  } cases[] = {
      {"ready", 130000, {"61440", "61440", "7120", "end"}},
      {"buffering_ready", 130000, {"61440", "ready-wait", "61440", "7120", "end"}},
      {"buffering_ready", 0, {"end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readiness + std::to_string(c.bytes));
    rt::Channel<std::vector<std::string>> seen;
    server_.set_script([&](WsSession& s) {
      if (!ready(s, c.readiness)) return;
      std::vector<std::string> frames;
      while (auto f = s.receive()) {
        if (f->opcode == WsFrame::Binary) {
          frames.push_back(std::to_string(f->payload.size()));
          if (c.readiness == "buffering_ready" && frames.size() == 1) {
            frames.push_back("ready-wait");
            s.send_text(msg("buffering_ready"));
            s.send_text(msg("ready"));
          }
        }
        if (f->opcode == WsFrame::Text) {
          frames.push_back("end");
          break;
        }
      }
      seen.send(frames);
      s.send_text(msg("buffering_ready"));
      s.send_text(msg("result", {{"text", "partial"}}));
      s.send_text(msg("final", {{"text", "A"}, {"timings", {{"modelMs", 100}}}, {"originalText", "a"}, {"correctedText", "A"}}));
      s.send_text(msg("final", {{"text", "B"}, {"isFinal", false}, {"timings", {{"modelMs", 200}}}}));
      s.send_text(msg("final", {{"text", "C"}, {"isFinal", true}}));
      s.expect_close();
    });
    auto result = transcribe(std::string(c.bytes, 'x'));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(seen.recv(), c.frames);
    EXPECT_EQ(result->text, "ABC");
    EXPECT_EQ(result->server_model_ms, 100u);
    EXPECT_EQ(result->ai_correction_texts, (CorrectionTexts{"a", "A"}));
    EXPECT_EQ(result->session_id, "trace-9");
  }
}

TEST_F(MemberBatch, FinalResultReplacesAndFailuresEndTheCall) {
  struct Case {
    std::vector<std::string> replies;
    bool close;
    std::string text;
    std::string error;
  } cases[] = {
      {{msg("final", {{"text", "A"}}), msg("result", {{"text", "D"}, {"isFinal", true}})}, false, "D", ""},
      {{msg("error", {{"code", "x"}, {"message", "m"}})}, false, "", std::string(edition::text("语音识别错误: m", "Speech recognition error: m"))},
      {{msg("final", {{"text", "A"}})}, true, "", "Member ASR connection closed before transcription completed. Please try again"},
  };
  for (const auto& c : cases) {
    server_.set_script([&](WsSession& s) {
      if (!ready(s)) return;
      while (auto f = s.receive()) {
        if (f->opcode == WsFrame::Text) break;
      }
      for (const auto& r : c.replies) s.send_text(r);
      if (c.close) s.send_close(1000);
      s.expect_close();
    });
    auto result = transcribe("xy");
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, c.text);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST_F(MemberBatch, ResultWaitTimesOut) {
  manual_clock();
  server_.set_script([&](WsSession& s) {
    if (!ready(s)) return;
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Text) s.send_text(msg("result", {{"text", "still working"}}));
      if (f->opcode == WsFrame::Close) break;
    }
  });
  auto transcribing = cloud_test::in_background([&] { return transcribe("xy"); });
  advance_after("[ASR] QuenlarkMember: audio sent (2 bytes)", 1, kResultTimeout);
  auto result = cloud_test::result_of(transcribing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Timed out waiting for recognition result");
  EXPECT_EQ(result.error().kind, asr::SpeechFailure::Kind::TimedOut);
}

}  // namespace
