// The Volcengine session against the loopback websocket server: the frame
// codec, the error texts, the set-up (handshake, configuration and its
// acknowledgement), the running stream and its failures.
#include "base/edition.hpp"
#include "asr/cloud/volcengine_asr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "cloud_test_support.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "support/loopback.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_ca.hpp"
#include "support/ws_server.hpp"

namespace {

// The service's failures in the edition's words.
constexpr std::string_view kAccessDenied = edition::text("访问被拒绝，请检查火山引擎凭证、权限、服务状态或账户状态",
    "Access denied. Check Volcengine credentials, permissions, service status, or account status");
constexpr std::string_view kAsrFailed = edition::text("火山语音识别失败，请稍后重试",
    "Volcengine ASR failed. Please try again later");
constexpr std::string_view kAuthFailed = edition::text("火山引擎鉴权失败，请检查凭证设置",
    "Volcengine authentication failed. Check credential settings");
constexpr std::string_view kBadParameters = edition::text("请求参数无效，请检查火山引擎模型和音频设置",
    "Request parameters are invalid. Check Volcengine model and audio settings");
constexpr std::string_view kBadRequest = edition::text("火山引擎请求参数无效，请检查模型和音频设置",
    "Volcengine request parameters are invalid. Check model and audio settings");
constexpr std::string_view kBusy = edition::text("火山引擎服务器繁忙，请稍后重试",
    "Volcengine server is busy. Please try again later");
constexpr std::string_view kConnectFailed = edition::text("连接失败，请检查网络后重试",
    "Connection failed. Check your network and try again");
constexpr std::string_view kDnsFailed = edition::text("域名解析失败，请检查网络",
    "DNS lookup failed. Check your network");
constexpr std::string_view kInternalError = edition::text("火山引擎服务内部错误，请稍后重试",
    "Volcengine service had an internal error. Please try again later");
constexpr std::string_view kInterrupted = edition::text("连接中断，请检查网络后重试",
    "Connection was interrupted. Check your network and try again");
constexpr std::string_view kNoAudio = edition::text("未收到有效音频，请重新录音",
    "No valid audio was received. Please record again");
constexpr std::string_view kOverdue = edition::text("火山引擎账户欠费或服务已停用，请在火山引擎控制台检查后重试",
    "The Volcengine account is overdue or the service is disabled. Check the Volcengine console and try again");
constexpr std::string_view kTimedOut = edition::text("连接超时，请检查网络",
    "Connection timed out. Check your network");
constexpr std::string_view kUnavailable = edition::text("火山引擎服务暂时不可用，请稍后重试",
    "Volcengine service is temporarily unavailable. Please try again later");
constexpr std::string_view kNotEnabled = edition::text("火山引擎服务未开通或资源无权限，请在控制台检查服务和权限",
    "Volcengine service is not enabled or the resource has no permission. Check service and permissions in the console");

using namespace asr::cloud::volcengine_asr;
using namespace std::chrono_literals;
using asr::AsrEvent;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

// ---------------------------------------------------------------- frames as bytes

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A server response frame (type 9) with a gzip JSON payload.
std::string response_frame(const nlohmann::json& body, bool last = false, std::int32_t sequence = 1) {
  std::string z = gzip_compress(body.dump());
  std::string out{0x11, static_cast<char>(0x90 | (last ? 0b11 : 0b01)), 0x11, 0x00};
  return out + be32(static_cast<std::uint32_t>(last ? -sequence : sequence)) + be32(z.size()) + z;
}

std::string error_frame(std::int32_t code, std::string_view payload) {
  std::string z = gzip_compress(payload);
  std::string out{0x11, static_cast<char>(0xF0), 0x11, 0x00};
  return out + be32(static_cast<std::uint32_t>(code)) + be32(z.size()) + z;
}

struct ClientFrame {
  int type = 0;
  int flags = 0;
  std::int32_t sequence = 0;
  std::string payload;  // decompressed
};

ClientFrame decode(const std::string& bytes) {
  ClientFrame f;
  f.type = static_cast<std::uint8_t>(bytes[1]) >> 4;
  f.flags = static_cast<std::uint8_t>(bytes[1]) & 0x0F;
  f.sequence = static_cast<std::int32_t>((std::uint32_t(std::uint8_t(bytes[4])) << 24) |
                                         (std::uint32_t(std::uint8_t(bytes[5])) << 16) |
                                         (std::uint32_t(std::uint8_t(bytes[6])) << 8) | std::uint8_t(bytes[7]));
  f.payload = *gzip_decompress(bytes.substr(12));
  return f;
}

nlohmann::json definite(const std::string& text, bool is_definite = true) {
  return {{"code", 20000000},
          {"result", {{"text", text}, {"utterances", {{{"text", text}, {"definite", is_definite}}}}}}};
}

TEST(VolcengineFrames, HeaderSequenceAndPayload) {
  std::string chunk = build_audio_message(std::string(640, 'a'), false, 2);
  EXPECT_EQ(chunk.substr(0, 4), std::string("\x11\x21\x11\x00", 4));
  EXPECT_EQ(chunk.substr(4, 4), be32(2));
  EXPECT_EQ(chunk.substr(8, 4), be32(chunk.size() - 12));
  EXPECT_EQ(*gzip_decompress(chunk.substr(12)), std::string(640, 'a'));
  // The final frame after forty chunks: counter 42, written negated.
  std::string last = build_audio_message({}, true, 42);
  EXPECT_EQ(static_cast<std::uint8_t>(last[1]), 0x23);
  EXPECT_EQ(last.substr(4, 4), std::string("\xFF\xFF\xFF\xD6", 4));
  EXPECT_EQ(*gzip_decompress(last.substr(12)), "");
  EXPECT_EQ(static_cast<std::uint8_t>(build_message(kConfigRequestType, "{}", false, 1)[1]), 0x11);
}

TEST(VolcengineFrames, ConfigurationRequestBody) {
  EXPECT_EQ(build_config_request(true, std::nullopt),
            R"({"user":{"uid":"quenlark"},"audio":{"format":"pcm","codec":"raw","rate":16000,"bits":16,"channel":1},)"
            R"("request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,"enable_ddc":true,)"
            R"("show_utterances":true,"enable_nonstream":false}})");
  std::string with = build_config_request(false, R"({"hotwords":[{"word":"朗笺"}]})");
  EXPECT_NE(with.find(R"("enable_nonstream":true,"corpus":{"context":"{\"hotwords\":[{\"word\":\"朗笺\"}]}"}}})"),
            std::string::npos)
      << with;
}

TEST(VolcengineFrames, ServerFramesReadAsResponsesAcknowledgementsOrErrors) {
  // Frames too short to hold a response are acknowledgements.
  auto ack = parse_binary_response(std::string("\x11\x91\x11\x00", 4));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message, "ack");
  EXPECT_FALSE(ack->protocol_sequence);

  // The header decides sequence and last package, whatever the JSON says.
  auto last = parse_binary_response(response_frame({{"sequence", 3}, {"result", {{"text", "hi"}}}}, true, 7));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->protocol_sequence, -7);
  EXPECT_TRUE(last->last_package);
  EXPECT_EQ(last->sequence, 3);
  EXPECT_EQ(last->result->text, "hi");

  // Flag bit 2 skips four bytes before the size; stray bytes before the JSON.
  std::string z = gzip_compress("xx{\"code\":20000000}");
  auto event = parse_binary_response(std::string{0x11, static_cast<char>(0x95), 0x11, 0} + be32(5) + be32(0) +
                                     be32(z.size()) + z);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->code, 20000000);
  EXPECT_EQ(event->protocol_sequence, 5);

  struct Case {
    std::string name;
    std::string frame;
    std::string error;
  } failures[] = {
      {"error key", error_frame(45000002, R"({"error":"no audio"})"), kNoAudio.data()},
      // The trimmed payload is the service's message, reduced like every Chinese-framed text.
      {"plain text", error_frame(0, "  quota gone  "), std::string(edition::text("已达用量上限，请查看用量或套餐", "Usage limit reached. Check your usage or plan"))},
      // A message key that is there but empty is no message: the generic text, not the payload.
      {"empty message", error_frame(0, R"({"message":""})"), kAsrFailed.data()},
      {"blank error", error_frame(20000000, R"({"error":"  "})"), kAsrFailed.data()},
      {"no size", std::string{0x11, static_cast<char>(0xF0), 0x11, 0} + be32(55000031),
       kBusy.data()},
      {"incomplete", std::string{0x11, static_cast<char>(0x91), 0x11, 0} + be32(1) + be32(100) + "abc",
       "Incomplete response: expected 112 bytes (header 12 + payload 100), got 15"},
      {"null message", response_frame({{"message", nullptr}}), "Failed to parse response: invalid type: null"},
  };
  for (const auto& c : failures) {
    auto r = parse_binary_response(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }
  std::string garbage = gzip_compress(R"({"code":0} tail)");
  auto tail = parse_binary_response(std::string{0x11, static_cast<char>(0x91), 0x11, 0} + be32(1) +
                                    be32(garbage.size()) + garbage);
  ASSERT_FALSE(tail);
  EXPECT_TRUE(tail.error().starts_with("Failed to parse response: trailing characters")) << tail.error();

  // Unknown keys, a null result and a duration as text or number all read.
  for (const auto& body : {nlohmann::json{{"result", nullptr}, {"extra", 1}},
                           nlohmann::json{{"addition", {{"duration", "1200"}}}},
                           nlohmann::json{{"addition", {{"duration", 1200}}}, {"result", {{"text", "t"}}}}}) {
    auto r = parse_binary_response(response_frame(body));
    EXPECT_TRUE(r) << body.dump() << " " << (r ? "" : r.error());
  }
}

// A connect the service never answered is told by what the connect read; the
// words of its message (a proxy's or the socket's, from outside) decide nothing.
TEST(VolcengineErrors, TransportTexts) {
  auto read = [](std::string message, auto set) {
    asr::cloud::ws_proxy::ConnectError e{std::move(message)};
    set(e);
    return e;
  };
  using E = asr::cloud::ws_proxy::ConnectError;
  struct Case {
    const char* name;
    E error;
    std::string_view text;
  } cases[] = {
      {"a proxy refusing with 403", read("Proxy rejected the connection", [](E& e) { e.proxy_refused = 403; }),
       kAccessDenied},
      {"a proxy refusing with 407 in other words", read("407 Forbidden", [](E& e) { e.proxy_refused = 407; }),
       kConnectFailed},
      {"the limit passed", read("broken", [](E& e) { e.timed_out = true; }), kTimedOut},
      {"a failed lookup", read("Host not found (authoritative)", [](E& e) { e.name_not_resolved = true; }),
       kDnsFailed},
      {"a reset", read("broken", [](E& e) { e.interrupted = true; }), kInterrupted},
      {"words alone", read("403 Forbidden timeout: failed to resolve, Connection reset", [](E&) {}), kConnectFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(format_volcengine_connect_error(c.error), c.text) << c.name;
}

TEST(VolcengineErrors, BusinessCodes) {
  struct Case {
    std::int32_t code;
    const char* message;
    const char* text;
  } cases[] = {
      {20000000, "", "Succeeded"},
      {45000002, "", kNoAudio.data()},
      {55000031, "", kBusy.data()},
      {55000000, "", kInternalError.data()},
      {55099999, "", kInternalError.data()},
      {55100000, "  UNKNOWN ", kAsrFailed.data()},
      {1, "model not found", edition::text("火山语音识别失败：model not found", "Volcengine ASR failed. Please try again").data()},
      {1, "quota exceeded", edition::text("已达用量上限，请查看用量或套餐", "Usage limit reached. Check your usage or plan").data()},
  };
  for (const auto& c : cases) EXPECT_EQ(format_volcengine_business_error_for_user(c.code, c.message), c.text) << c.code;
  EXPECT_EQ(volcengine_error_frame_message(0, ""), kAsrFailed.data());
}

TEST(VolcengineErrors, RefusedHandshakeTexts) {
  using asr::cloud::ws_proxy::ConnectError;
  using asr::cloud::ws_proxy::HandshakeRejection;
  auto rejected = [](std::uint16_t status, net::HttpHeaders headers, std::string body) {
    ConnectError e{"HTTP error"};
    e.rejected = HandshakeRejection{status, "", std::move(headers), std::move(body)};
    return format_volcengine_connect_error(e);
  };
  EXPECT_EQ(rejected(403, {{"X-Api-Message", "AccessDenied for resource"}}, ""),
            kNotEnabled);
  EXPECT_EQ(rejected(401, {}, "Invalid Token"), kAuthFailed.data());
  EXPECT_EQ(rejected(418, {}, ""), edition::text("火山请求失败（HTTP 418），请稍后重试", "Volcengine request failed (HTTP 418). Please try again later"));
  EXPECT_EQ(rejected(400, {{"X-Api-Message", "\xE6\xAC\xA0\xE8\xB4\xB9"}}, ""),
            kBadRequest.data())
      << "a header with bytes above 0x7E is ignored";
  EXPECT_EQ(rejected(402, {}, "{\"error\":\"AccountOverdue\"}"),
            kOverdue.data());
}

TEST(VolcengineAuth, ModesAndTheirHeaders) {
  auto key_only = VolcengineAuth::from_config(std::string("api_key"), std::string(""), std::string("app"),
                                              std::string("tok"));
  EXPECT_FALSE(key_only);
  auto any = VolcengineAuth::from_config(std::nullopt, std::nullopt, std::string(" app "), std::string("tok"));
  ASSERT_TRUE(any);
  EXPECT_EQ(auth_headers(*any).at(0).value, "app");
  EXPECT_EQ(auth_headers(*any).at(1).name, "X-Api-Access-Key");
  EXPECT_TRUE(VolcengineAuth::from_config(std::string(" legacy "), std::nullopt, std::string("a"), std::string("t")));
}

// ---------------------------------------------------------------- sessions

class VolcengineSession : public cloud_test::StreamingCloudTest {
 protected:
  VolcengineSession() {
    point_at([&](asr::cloud::ServiceEndpoints& e) { e.volcengine_ws_base = "ws://127.0.0.1:" + std::to_string(server_.port()); });
  }

  // The connect with its failure as the session reads it.
  auto connect_read(const std::string& model = "bigmodel", std::optional<std::string> hotwords = std::nullopt) {
    auto endpoint = endpoint_for_model(cloud().endpoints, model);
    return VolcengineAsrStream::connect_with_auth(cloud(), VolcengineAuth{VolcengineAuth::ApiKey{"key-1"}},
                                                  endpoint.url, std::move(hotwords), endpoint.streaming);
  }

  Result<std::unique_ptr<VolcengineAsrStream>> connect(const std::string& model = "bigmodel",
                                                       std::optional<std::string> hotwords = std::nullopt) {
    auto connected = connect_read(model, std::move(hotwords));
    if (!connected) return fail(connected.error().message);
    return std::move(*connected);
  }

  // Reads client frames until a binary one (pings and pongs are skipped); a
  // close is answered.
  static std::optional<ClientFrame> next_frame(WsSession& s) {
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Binary) return decode(f->payload);
      if (f->opcode == WsFrame::Close) {
        s.send_close(f->close_code ? f->close_code : 1000);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  WsServer server_;
};

// The refusal of access travels as the failure's kind, beside its sentence;
// a 403 that the service explains otherwise is that explanation.
TEST_F(VolcengineSession, ARefusedHandshakeSaysWhetherAccessWasDenied) {
  using Kind = asr::SpeechFailure::Kind;
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view message;
    bool denied;
    Kind kind = Kind::Provider;
  };
  const Case cases[] = {
      {403, {}, kAccessDenied, true},
      {403, {{"X-Api-Message", "AccessDenied for resource"}}, kNotEnabled, false},
      {401, {}, kAuthFailed, false},
      {429, {}, edition::text("火山引擎请求过于频繁，请稍后重试", "Volcengine requests are rate limited. Please try again later"),
       false, Kind::RateLimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.refuse(c.status, c.headers);
    auto connected = connect_read();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, c.message);
    EXPECT_EQ(connected.error().access_denied, c.denied);
    EXPECT_EQ(connected.error().kind, c.kind);
    EXPECT_EQ(connected.error().status, c.status);
  }
}

// A connect that never reaches the service is the network's failure, its
// sentence chosen by what the connect read: a name no lookup finds (a label
// longer than names allow, refused without asking any name server) is the
// failed lookup, a closed port the plain failed connection.
TEST_F(VolcengineSession, AConnectThatNeverReachesTheServiceIsTheNetworksAndSaysWhatFailed) {
  std::uint16_t closed_port;
  {
    WsServer gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string base;
    std::string_view message;
  } cases[] = {
      {"wss://" + std::string(64, 'n') + ".example", kDnsFailed},
      {"ws://127.0.0.1:" + std::to_string(closed_port), kConnectFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    point_at([&](asr::cloud::ServiceEndpoints& e) { e.volcengine_ws_base = c.base; });
    auto connected = connect_read();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, c.message);
    EXPECT_EQ(connected.error().kind, asr::SpeechFailure::Kind::Network);
    EXPECT_FALSE(connected.error().access_denied);
  }
}

// A proxy that refuses our CONNECT, or a peer that resets the connection
// during the upgrade, is told by what the connect read on either route: our
// own stream (a plain HTTP proxy, no proxy) and the HTTP client's (an HTTPS
// proxy, automatic). A proxy's words that look like another failure decide nothing.
TEST_F(VolcengineSession, AProxysRefusalAndAResetAreToldByWhatTheConnectRead) {
  test_support::ConnectProxy http_proxy;
  test_support::ConnectProxy https_proxy(test_support::TestCa::trusted().loopback_identity());
  test_support::Listener resetting(std::nullopt, [](test_support::Connection& c) {
    (void)c.read_until("\r\n\r\n");
    c.reset();
  });
  const std::string service = "ws://127.0.0.1:" + std::to_string(server_.port());
  const std::string resets = "ws://127.0.0.1:" + std::to_string(resetting.port());
  struct Case {
    std::string name;
    test_support::ConnectProxy* proxy;  // null: no proxy
    std::string answer;                 // the proxy's answer to CONNECT
    std::optional<config::NetworkSettings> mode;
    std::string base;
    std::string_view message;
    bool denied;
  } cases[] = {
      {"an HTTP proxy refusing with 403", &http_proxy, "HTTP/1.1 403 Forbidden\r\n\r\n",
       net_test::network("manual", http_proxy.url()), service, kAccessDenied, true},
      {"an HTTPS proxy refusing with 403", &https_proxy, "HTTP/1.1 403 Forbidden\r\n\r\n",
       net_test::network("manual", https_proxy.url()), service, kAccessDenied, true},
      {"an HTTPS proxy refusing with 407 in words of a refusal", &https_proxy,
       "HTTP/1.1 407 Forbidden, DNS resolve timeout\r\n\r\n", net_test::network("manual", https_proxy.url()), service,
       kConnectFailed, false},
      {"a reset during the upgrade, our own stream", nullptr, "", net_test::network("none"), resets, kInterrupted,
       false},
      {"a reset during the upgrade, the HTTP client's route", nullptr, "", std::nullopt, resets, kInterrupted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy) c.proxy->answer_raw(c.answer);
    ASSERT_TRUE(cloud().network->apply_proxy_settings(c.mode));
    point_at([&](asr::cloud::ServiceEndpoints& e) { e.volcengine_ws_base = c.base; });
    auto connected = connect_read();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, c.message);
    EXPECT_EQ(connected.error().access_denied, c.denied);
    EXPECT_EQ(connected.error().kind, asr::SpeechFailure::Kind::Network);
  }
  EXPECT_TRUE(server_.handshakes().empty()) << "no refused tunnel reached the service";
}

TEST_F(VolcengineSession, StreamsAudioAndJoinsDefiniteResults) {
  rt::Channel<ClientFrame> frames;
  server_.set_script([&](WsSession& s) {
    while (auto f = next_frame(s)) {
      bool last = (f->flags & 0b10) != 0;
      frames.send(*f);
      if (last) {
        s.send_binary(response_frame(definite("A", false)));
        s.send_binary(response_frame(definite("A")));
        s.send_binary(response_frame(definite("B"), true, 4));
      }
    }
    s.expect_close();
  });
  auto stream = connect("bigmodel", R"({"hotwords":[{"word":"x"}]})");
  ASSERT_TRUE(stream) << stream.error();
  std::vector<std::int16_t> chunk(320, 7);
  ASSERT_TRUE((*stream)->send_audio(chunk));
  ASSERT_TRUE((*stream)->send_audio({}));
  ASSERT_TRUE((*stream)->send_audio(chunk));
  ASSERT_TRUE((*stream)->flush());

  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("A", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("AB"));
  ASSERT_TRUE((*stream)->close());
  EXPECT_EQ((*stream)->send_audio(chunk).error(), "Stream is closed");
  EXPECT_TRUE((*stream)->flush());

  std::vector<ClientFrame> got;
  while (auto f = frames.try_recv()) got.push_back(*f);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, kConfigRequestType);
  EXPECT_EQ(got[0].sequence, 1);
  auto config = nlohmann::json::parse(got[0].payload);
  EXPECT_EQ(config["request"]["enable_nonstream"], false);
  EXPECT_EQ(config["request"]["corpus"]["context"], R"({"hotwords":[{"word":"x"}]})");
  EXPECT_EQ(got[1].sequence, 2);
  EXPECT_EQ(got[1].payload.size(), 640u);
  EXPECT_EQ(got[2].sequence, 3);
  EXPECT_EQ(got[3].sequence, -4);
  EXPECT_EQ(got[3].flags, 0b11);

  auto handshake = server_.handshakes().at(0);
  EXPECT_EQ(handshake.path, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(handshake.header("X-Api-Key"), "key-1");
  EXPECT_EQ(handshake.header("X-Api-Resource-Id"), "volc.seedasr.sauc.duration");
  EXPECT_EQ(handshake.header("X-Api-Request-Id").size(), 36u);
  EXPECT_EQ(handshake.header("User-Agent"), "");
  EXPECT_FALSE(log_.contains("key-1"));
}

TEST_F(VolcengineSession, NonStreamingEndpointWaitsForTheAcknowledgementAndReplacesText) {
  server_.set_script([&](WsSession& s) {
    auto config = next_frame(s);
    if (!config) return;
    s.send_binary(std::string("\x11\x91\x11", 3));  // shorter than 8 bytes: an acknowledgement
    while (auto f = next_frame(s)) {
      if (f->flags & 0b10) {
        s.send_binary(response_frame(definite("A", false)));
        s.send_binary(response_frame(definite("AB")));
        s.send_binary(response_frame({{"code", 0}}, true, 3));
        s.send_binary(response_frame({{"code", 0}}, true, 4));
      }
    }
  });
  auto stream = connect(std::string(kNostreamModel));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(server_.handshakes().at(0).path, "/api/v3/sauc/bigmodel_nostream");
  ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>(160, 1)));
  ASSERT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("A", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("AB"));
  // A second last package yields what came since the first: nothing.
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text(""));
  EXPECT_TRUE((*stream)->close());
}

TEST_F(VolcengineSession, ServiceFailuresDuringTheSession) {
  rt::Channel<int> go;
  server_.set_script([&](WsSession& s) {
    if (!next_frame(s)) return;
    s.send_binary(error_frame(55000031, R"({"message":"busy"})"));
    s.send_binary(response_frame({{"code", 45000002}, {"message", "no audio"}}));
    (void)go.recv();
    s.send_close(1000);
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  // An error frame is a parse failure, the service's own; the session stays open.
  auto parse = (*stream)->next_event_typed();
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().message, "Failed to parse response: " + std::string(kBusy));
  EXPECT_EQ(parse.error().kind, asr::SpeechFailure::Kind::Provider);
  EXPECT_EQ((*stream)->next_event(), AsrEvent::error(kNoAudio.data()));
  go.send(1);
  EXPECT_EQ((*stream)->next_event(),
            AsrEvent::error("Volcengine ASR connection closed before transcription completed. Please try again",
                            asr::SpeechFailure::Kind::Network));
  EXPECT_EQ((*stream)->send_audio(std::vector<std::int16_t>(2, 1)).error(), "Stream is closed");
}

TEST_F(VolcengineSession, AudioAfterTheServerClosedIsLost) {
  server_.set_script([&](WsSession& s) {
    if (!next_frame(s)) return;
    s.send_close(1000);
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(test_support::wait_until([&] { return log_.contains("[VolcengineASR] IO task exiting"); }));
  EXPECT_EQ((*stream)->send_audio(std::vector<std::int16_t>(2, 1)).error(), "WebSocket connection lost");
  EXPECT_EQ((*stream)->flush().error(), "WebSocket connection lost");
}

TEST_F(VolcengineSession, ConfigurationRefusedOrLost) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> reply;
    std::string error;
  } cases[] = {
      {"business code", [](WsSession& s) { s.send_binary(response_frame({{"code", 45000001}})); },
       kBadParameters.data()},
      {"closed", [](WsSession& s) { s.send_close(1000); }, "WebSocket closed during config"},
      {"parse error first", [](WsSession& s) {
         s.send_binary(response_frame({{"message", nullptr}}));
         s.send_binary(response_frame({{"code", 20000000}}));
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script([&](WsSession& s) {
      if (!next_frame(s)) return;
      c.reply(s);
      s.expect_close();
    });
    auto stream = connect(std::string(kNostreamModel));
    if (c.error.empty()) {
      ASSERT_TRUE(stream) << stream.error();
      (*stream)->close();
    } else {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error(), c.error);
    }
  }
}

TEST_F(VolcengineSession, RefusedHandshakes) {
  struct Case {
    int status;
    test_support::Headers headers;
    std::string body;
    std::size_t attempts;
    std::string error;
  } cases[] = {
      {401, {}, "", 1, kAuthFailed.data()},
      {403, {{"X-Api-Message", "AccessDenied"}}, "", 1,
       kNotEnabled.data()},
      {400, {}, R"({"error":"invalid api key"})", 1, kAuthFailed.data()},
      {503, {}, "", 2, kUnavailable.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WsServer refusing;
    refusing.refuse(c.status, c.headers, c.body);
    point_at([&](asr::cloud::ServiceEndpoints& e) { e.volcengine_ws_base = "ws://127.0.0.1:" + std::to_string(refusing.port()); });
    auto stream = connect();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.error);
    auto handshakes = refusing.handshakes();
    ASSERT_EQ(handshakes.size(), c.attempts);
    if (c.attempts == 2) {
      EXPECT_NE(handshakes[0].header("X-Api-Request-Id"), handshakes[1].header("X-Api-Request-Id"));
      EXPECT_NE(handshakes[0].header("X-Api-Connect-Id"), handshakes[1].header("X-Api-Connect-Id"));
    }
  }
}

TEST_F(VolcengineSession, BadCredentialsAndPlainRemoteAddressesNeverConnect) {
  auto injected = VolcengineAsrStream::connect_with_auth(cloud(), VolcengineAuth{VolcengineAuth::ApiKey{"k\r\nX-Evil: 1"}},
                                                         endpoint_for_model(cloud().endpoints, "bigmodel").url, std::nullopt, true);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message, "Invalid header value: X-Api-Key");
  auto plain = VolcengineAsrStream::connect_with_auth(cloud(), VolcengineAuth{VolcengineAuth::ApiKey{"k"}},
                                                      "ws://openspeech.bytedance.com/api/v3/sauc/bigmodel_async",
                                                      std::nullopt, true);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, asr::cloud::kInsecureEndpoint);
  EXPECT_TRUE(server_.handshakes().empty());
  config::VolcengineAsrConfig none;
  auto missing = connect_from_config(cloud(), none, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), edition::text("请先配置火山引擎 API Key 或 App ID + Access Token", "Configure the Volcengine API key or App ID and access token first"));
}

TEST_F(VolcengineSession, FactoryUsesTheSectionsCredentialsAndModel) {
  server_.set_script([&](WsSession& s) {
    if (!next_frame(s)) return;
    s.send_binary(response_frame({{"code", 20000000}}));
    s.expect_close();
  });
  config::VolcengineAsrConfig section;
  section.auth_mode = "legacy";
  section.app_id = "app-7";
  section.access_token = "token-7";
  section.model = std::string(kNostreamModel);
  auto stream = connect_from_config(cloud(), section, std::string());
  ASSERT_TRUE(stream) << stream.error();
  (*stream)->close();
  auto handshake = server_.handshakes().at(0);
  EXPECT_EQ(handshake.header("X-Api-App-Key"), "app-7");
  EXPECT_EQ(handshake.header("X-Api-Access-Key"), "token-7");
  EXPECT_EQ(handshake.path, "/api/v3/sauc/bigmodel_nostream");
}

TEST_F(VolcengineSession, ConfigurationAcknowledgementTimesOut) {
  manual_clock();
  server_.set_script([&](WsSession& s) {
    while (next_frame(s)) {
    }
  });
  auto connecting = cloud_test::in_background([&] { return connect(std::string(kNostreamModel)); });
  // The ticker and the acknowledgement wait are armed once the request went out.
  advance_after("[VolcengineASR] Configuration sent", 2, kConfigAckTimeout);
  auto stream = cloud_test::result_of(connecting);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"));
}

TEST_F(VolcengineSession, ReadTimeoutClosesTheSessionAndHeartbeatsGoOut) {
  auto& clock = manual_clock();
  rt::Channel<int> pings;
  server_.set_script([&](WsSession& s) {
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Ping) pings.send(1);
      if (f->opcode == WsFrame::Close) {
        s.send_close(1000);
        return;
      }
    }
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  // Nothing for 15 s: the first heartbeat ping.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  clock.advance(kHeartbeatInterval);
  EXPECT_TRUE(pings.recv_for(20s));
  // Nothing for 10 s while waiting: the read timeout, then the closed session.
  // Once the ping is out only the ticker waits on the clock, besides the read.
  EXPECT_EQ(read_timeout_error(**stream, 2, "[VolcengineASR] Heartbeat ping sent"), "WebSocket read timeout (10s)");
  EXPECT_EQ((*stream)->next_event(),
            AsrEvent::error("Volcengine ASR connection closed before transcription completed. Please try again",
                            asr::SpeechFailure::Kind::Network));
  EXPECT_TRUE((*stream)->close());
}

TEST_F(VolcengineSession, AbandonedWaitLosesNothingAndCloseLeavesNoTask) {
  const std::size_t tasks_before = rt::live_tasks();
  auto& clock = manual_clock();
  rt::Channel<int> go;
  rt::Channel<ClientFrame> audio;
  server_.set_script([&](WsSession& s) {
    if (!next_frame(s)) return;
    auto f = next_frame(s);
    if (f) audio.send(*f);
    (void)go.recv();
    s.send_binary(response_frame(definite("done"), true, 3));
    next_frame(s);
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  cloud_test::expect_abandoned_wait_loses_nothing(
      **stream, tasks_before, [&] { ASSERT_TRUE(clock.wait_for_sleepers(2, 20s)); },  // the ticker and the read
      [&] {
        ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>(4, 9)));
        EXPECT_EQ(audio.recv_for(20s)->payload.size(), 8u);
        go.send(1);
      },
      "done");
}

}  // namespace
