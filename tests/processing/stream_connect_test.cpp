// The connector of the streaming loop: each service's credential check and,
// for the services added beside Soniox, ElevenLabs and OpenAI realtime, a
// session on a loopback server: drain kind, chunk size and the final text.
#include "processing/stream_connect.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "base/edition.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"
#include "support/test_ca.hpp"
#include "support/ws_server.hpp"

using config::VolcengineAuth;
using recording::StreamingAsrConfig;

namespace {

using processing::DrainKind;
using processing::StreamFailureKind;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

std::string ev(const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
  extra["type"] = type;
  return extra.dump();
}

// Sends 200 ms of audio, flushes, and reads up to ten events for the final
// text; the stream is closed afterwards. Empty when none came.
std::string final_text_after_audio(asr::AsrStream& stream) {
  std::string final_text;
  EXPECT_TRUE(stream.send_audio(std::vector<std::int16_t>(3200, 5)));
  EXPECT_TRUE(stream.flush());
  for (int i = 0; i < 10 && final_text.empty(); ++i) {
    auto event = stream.next_event();
    EXPECT_TRUE(event) << event.error();
    if (!event) break;
    if (auto* f = event->as_final()) final_text = f->text;
  }
  (void)stream.close();
  return final_text;
}

class StreamConnect : public ::testing::Test {
 protected:
  StreamConnect() {
    env_.clear_proxies();
    EXPECT_TRUE(cloud_.network->apply_proxy_settings(net_test::network("none")));
  }

  net_test::EnvVars env_;
  // The services of each test: a network that trusts the test CA, the
  // built-in addresses until a test points one at its server.
  asr::cloud::CloudServices cloud_{net_test::test_network()};
};

struct CheckRow {
  const char* name;
  StreamingAsrConfig config;
  bool with_token_source;
  std::string expected;
  StreamFailureKind kind = StreamFailureKind::Failed;
};

StreamingAsrConfig cfg(std::string provider, std::optional<std::string> key = std::nullopt, std::string model = {}) {
  StreamingAsrConfig c;
  c.provider = std::move(provider);
  c.api_key = std::move(key);
  c.model = std::move(model);
  return c;
}

TEST_F(StreamConnect, AMissingCredentialOrUnusableModelFailsBeforeAnyConnection) {
  const std::vector<CheckRow> rows = {
      {"volcengine without credentials", cfg("volcengine"), false,
       std::string(edition::text("请配置火山引擎 API Key，或 App ID 与 Access Token", "Please configure Volcengine API Key or App ID + Access Token"))},
      {"aliyun without a key", cfg("aliyun_qwen", std::nullopt, "qwen3-asr-flash"), false,
       std::string(edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured"))},
      {"aliyun with a Fun-ASR Flash model", cfg("aliyun_qwen", "sk-a", "fun-asr-flash-2025-09-15"), false,
       "Aliyun Fun-ASR Flash uses post-recording synchronous transcription and does not support realtime "
       "streaming"},
      {"member without a token in the recording", cfg("plinva_member"), false, "Please sign in",
       StreamFailureKind::SignInNeeded},
      {"member whose token source has no session", cfg("plinva_member"), true, "Please sign in",
       StreamFailureKind::SignInNeeded},
      {"an unknown service", cfg("nobody"), false, "Unsupported cloud ASR provider: nobody"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int asked = 0;
    processing::SessionTokenSource none = [&]() -> Result<std::string> {
      ++asked;
      return fail(std::string("Not logged in"));
    };
    auto opened = row.with_token_source ? processing::cloud_stream_connector(cloud_, none)(row.config, {})
                                        : processing::connect_cloud_stream(cloud_, row.config, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, row.expected);
    EXPECT_EQ(opened.error().kind, row.kind);
    EXPECT_EQ(asked, row.with_token_source ? 1 : 0);
  }
}

// The Qwen realtime session protocol: created, update, updated; the final
// transcript after session.finish.
void qwen_script(WsSession& s) {
  s.send_text(ev("session.created"));
  if (!s.receive()) return;
  s.send_text(ev("session.updated"));
  while (auto f = s.receive()) {
    if (f->opcode != WsFrame::Text) continue;
    if (nlohmann::json::parse(f->payload)["type"] == "session.finish") break;
  }
  s.send_text(ev("conversation.item.input_audio_transcription.completed", {{"transcript", "known text"}}));
  s.send_text(ev("session.finished"));
  s.expect_close();
}

std::string fun_asr_event(const std::string& name) {
  return nlohmann::json{{"header", {{"event", name}, {"task_id", "t"}}}}.dump();
}

// The Fun-ASR task protocol: run-task, task-started; the final sentence after
// finish-task.
void fun_asr_script(WsSession& s) {
  auto run = s.receive();
  if (!run || run->opcode != WsFrame::Text) return;
  s.send_text(fun_asr_event("task-started"));
  while (auto f = s.receive()) {
    if (f->opcode == WsFrame::Text) {
      s.send_text(nlohmann::json{{"header", {{"event", "result-generated"}}},
                                 {"payload", {{"output", {{"sentence", {{"text", "known text"}, {"sentence_end", true}}}}}}}}
                      .dump());
      s.send_text(fun_asr_event("task-finished"));
    }
    if (f->opcode == WsFrame::Close) {
      s.send_close(1000);
      return;
    }
  }
}

struct SessionRow {
  const char* name;
  std::string model;
  std::string path;
  WsServer::Script script;
  DrainKind drain;
  std::size_t chunk_samples;
};

TEST_F(StreamConnect, AnAliyunRealtimeSessionOpensByModelAndEndsWithTheFinalText) {
  const std::vector<SessionRow> rows = {
      {"qwen realtime", " qwen3-asr-flash ", "/api-ws/v1/realtime", qwen_script, DrainKind::None, 9600},
      {"fun-asr realtime", "fun-asr-realtime", "/api-ws/v1/inference/", fun_asr_script, DrainKind::FunAsr, 4800},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsServer server;
    server.set_script(row.script);
    auto config = cfg("aliyun_qwen", "sk-aliyun", row.model);
    config.endpoint = server.url(row.path);
    auto opened = processing::connect_cloud_stream(cloud_, config, {});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->drain, row.drain);
    EXPECT_EQ(opened->chunk_samples, row.chunk_samples);
    EXPECT_EQ(final_text_after_audio(*opened->stream), "known text");
  }
}

TEST_F(StreamConnect, AMemberSessionTakesItsTokenFromTheSourceAndEndsWithTheFinalText) {
  test_support::HttpServer http;
  WsServer server(test_support::TestCa::trusted().loopback_identity());
  cloud_.endpoints.member_api_base = http.base_url();
  http.answer("/v1/speech/token", 200,
              R"({"token":"st-1","wsUrl":"ws://127.0.0.1:)" + std::to_string(server.port()) +
                  R"(/v1/speech/ws?token=st-1","traceId":"trace-1"})");
  server.set_script([](WsSession& s) {
    s.send_text(ev("connected", {{"sessionId", "s-1"}}));
    if (!s.receive()) return;  // the config message
    s.send_text(ev("ready"));
    while (auto f = s.receive()) {
      if (f->opcode != WsFrame::Text) continue;
      if (nlohmann::json::parse(f->payload)["type"] == "end") break;
    }
    s.send_text(ev("final", {{"text", "known text"}, {"isFinal", true}}));
    s.expect_close();
  });
  int asked = 0;
  auto connect = processing::cloud_stream_connector(cloud_, [&]() -> Result<std::string> {
    ++asked;
    return std::string("account-token");
  });
  auto config = cfg("plinva_member");
  config.member_model = "plinva-asr-lite";
  auto opened = connect(config, {});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_GE(asked, 1);
  EXPECT_EQ(opened->drain, DrainKind::Member);
  EXPECT_EQ(opened->chunk_samples, 9600u);
  auto token = http.requests("/v1/speech/token").at(0);
  EXPECT_EQ(token.header("Authorization"), "Bearer account-token");
  EXPECT_EQ(token.body, R"({"model":"plinva-asr-lite"})");
  EXPECT_EQ(final_text_after_audio(*opened->stream), "known text");
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The last response frame of a Volcengine session, with a definite result.
std::string volcengine_final(const std::string& text) {
  nlohmann::json body = {{"code", 20000000},
                         {"result", {{"text", text}, {"utterances", {{{"text", text}, {"definite", true}}}}}}};
  std::string z = asr::cloud::volcengine_asr::gzip_compress(body.dump());
  std::string out{0x11, static_cast<char>(0x93), 0x11, 0x00};
  return out + be32(static_cast<std::uint32_t>(-4)) + be32(static_cast<std::uint32_t>(z.size())) + z;
}

TEST_F(StreamConnect, AVolcengineSessionOpensOnTheStreamingPathAndEndsWithTheFinalText) {
  WsServer server;
  cloud_.endpoints.volcengine_ws_base = "ws://127.0.0.1:" + std::to_string(server.port());
  server.set_script([](WsSession& s) {
    while (auto f = s.receive()) {
      if (f->opcode != WsFrame::Binary || f->payload.size() < 2) continue;
      if ((static_cast<std::uint8_t>(f->payload[1]) & 0b10) != 0) {
        s.send_binary(volcengine_final("known text"));
        break;
      }
    }
    s.expect_close();
  });
  auto config = cfg("volcengine", std::nullopt, "bigmodel");
  config.volcengine_auth = VolcengineAuth{VolcengineAuth::ApiKey{"vk-1"}};
  auto opened = processing::connect_cloud_stream(cloud_, config, {});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->drain, DrainKind::None);
  EXPECT_EQ(opened->chunk_samples, 9600u);
  EXPECT_EQ(final_text_after_audio(*opened->stream), "known text");
  EXPECT_EQ(server.handshakes().at(0).path, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(server.handshakes().at(0).header("X-Api-Key"), "vk-1");
}

// A refused handshake reaches the user as the refusal of access it is; the
// recording flow knows it by the connection's kind of failure, not its words.
TEST_F(StreamConnect, AVolcengineRefusalOfAccessIsSaidAsSuch) {
  WsServer server;
  server.refuse(403);
  cloud_.endpoints.volcengine_ws_base = "ws://127.0.0.1:" + std::to_string(server.port());
  auto config = cfg("volcengine", std::nullopt, "bigmodel");
  config.volcengine_auth = VolcengineAuth{VolcengineAuth::ApiKey{"vk-1"}};
  auto opened = processing::connect_cloud_stream(cloud_, config, {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            edition::text("火山引擎拒绝访问，请检查密钥、资源权限、服务状态或账户状态",
                          "Volcengine access denied. Check your key, resource permissions, service status, or account "
                          "status"));
}

}  // namespace
