// The Qwen realtime session against the loopback websocket server: its
// events in both directions, the set-up waits and their failures, the texts
// it yields, and the Aliyun error texts.
#include "base/edition.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_test_support.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "support/speech_failure_print.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud::aliyun_qwen_asr;
using namespace std::chrono_literals;
using asr::AsrEvent;
using Kind = asr::SpeechFailure::Kind;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

std::string ev(const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
  extra["type"] = type;
  return extra.dump();
}

// The serialised event without its random id.
std::string without_id(const ClientEvent& e) {
  std::string text = serialize(e);
  EXPECT_TRUE(text.starts_with(R"({"event_id":"evt_)")) << text;
  return text.substr(text.find(R"(,"type")") + 1);
}

TEST(QwenProtocol, ClientEvents) {
  EXPECT_EQ(without_id(session_update_event(std::string("en"), std::nullopt, true)),
            R"("type":"session.update","session":{"modalities":["text"],"input_audio_format":"pcm",)"
            R"("sample_rate":16000,"input_audio_transcription":{"language":"en"},)"
            R"("turn_detection":{"silence_duration_ms":800,"threshold":0.2,"type":"server_vad"},"heartbeat":true}})");
  std::string automatic = without_id(session_update_event(std::nullopt, std::string(), false));
  EXPECT_NE(automatic.find(R"("input_audio_transcription":{},"turn_detection":null)"), std::string::npos) << automatic;
  auto with_corpus = session_update_event(std::string("zh"), std::string("朗笺"), false);
  EXPECT_NE(serialize(with_corpus).find(R"({"language":"zh","corpus":{"text":"朗笺"}})"), std::string::npos);
  EXPECT_EQ(session_update_corpus_chars_for_log(with_corpus), 2u);
  EXPECT_EQ(session_update_corpus_chars_for_log(finish_event()), 0u);

  EXPECT_EQ(without_id(append_event(std::vector<std::int16_t>{1, -1})),
            R"("type":"input_audio_buffer.append","audio":"AQD//w=="})");
  EXPECT_EQ(without_id(commit_event()), R"("type":"input_audio_buffer.commit"})");
  auto a = finish_event();
  auto b = finish_event();
  EXPECT_NE(a.event_id, b.event_id);
  EXPECT_EQ(a.event_id.size(), 40u);
}

TEST(QwenProtocol, ServerEventsStrictThenLenient) {
  auto full = parse_server_event(R"({"type":"error","error":{"code":"E","message":"M","extra":1},"item":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->error->code, "E");
  EXPECT_TRUE(full->item);
  std::string strict;
  auto lenient = parse_server_event(R"({"type":"error","transcript":5})", &strict);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->type, "error");
  EXPECT_FALSE(lenient->transcript);
  EXPECT_FALSE(lenient->error);
  EXPECT_FALSE(strict.empty());
  for (const char* bad : {R"({"event_id":1})", "not json", R"({"type":7})"}) {
    auto r = parse_server_event(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Failed to parse server event: ")) << r.error();
  }
  EXPECT_EQ(summarize_server_event_for_log(R"({"type":7})"), "type=unknown bytes=10");
  EXPECT_EQ(summarize_server_event_for_log("abc"), "type=unparseable bytes=3");
}

TEST(QwenProtocol, ModelsAndTheirProtocol) {
  using Kind = AliyunRealtimeKind;
  struct Case {
    const char* model;
    Kind kind;
  } cases[] = {{"fun-asr-realtime", Kind::FunAsr},  {" fun-asr-realtime-2025 ", Kind::FunAsr},
               {"fun-asr-realtimex", Kind::Qwen},    {"FUN-ASR-REALTIME", Kind::Qwen},
               {"", Kind::Qwen},                     {"qwen3-asr-flash-realtime", Kind::Qwen}};
  for (const auto& c : cases) EXPECT_EQ(aliyun_realtime_kind_for_model(c.model), c.kind) << c.model;
  EXPECT_EQ(normalize_qwen_realtime_model(""), "qwen3-asr-flash-realtime");
  EXPECT_EQ(normalize_qwen_realtime_model(" qwen3-asr-flash "), "qwen3-asr-flash-realtime");
  EXPECT_EQ(normalize_qwen_realtime_model("QWEN3-ASR-FLASH"), "QWEN3-ASR-FLASH");
}

// ---------------------------------------------------------------- sessions

class QwenSession : public cloud_test::StreamingCloudTest {
 protected:
  asr::SpeechResult<std::unique_ptr<AliyunQwenAsrStream>> connect(bool server_vad = false,
                                                      std::optional<std::string> language = std::string("zh-CN")) {
    return AliyunQwenAsrStream::connect_for_model(cloud(), language, std::nullopt, "sk-qwen", server_.url("/api-ws/v1/realtime"),
                                                  "qwen3-asr-flash", server_vad);
  }

  // The set-up: created (after an event of another type), the update, updated.
  static std::optional<nlohmann::json> set_up(WsSession& s) {
    s.send_text(ev("conversation.created"));
    s.send_text(ev("session.created"));
    auto update = s.receive();
    if (!update) return std::nullopt;
    s.send_text(ev("session.updated"));
    return nlohmann::json::parse(update->payload);
  }

  // The types of the client's events until session.finish.
  static std::vector<std::string> events_until_finish(WsSession& s) {
    std::vector<std::string> types;
    while (auto f = s.receive()) {
      if (f->opcode != WsFrame::Text) continue;
      types.push_back(nlohmann::json::parse(f->payload)["type"]);
      if (types.back() == "session.finish") break;
    }
    return types;
  }

  WsServer server_;
};

TEST_F(QwenSession, RecognisesAndJoinsCompletedTranscripts) {
  rt::Channel<std::string> seen;
  server_.set_script([&](WsSession& s) {
    auto update = set_up(s);
    if (!update) return;
    seen.send(update->dump());
    for (const auto& type : events_until_finish(s)) seen.send(type);
    s.send_text(ev("input_audio_buffer.speech_started"));
    s.send_text(ev("conversation.item.input_audio_transcription.delta", {{"transcript", "你"}}));
    s.send_text(ev("conversation.item.input_audio_transcription.completed", {{"transcript", "你好"}}));
    s.send_text(ev("response.audio_transcript.delta", {{"transcript", "世"}}));
    s.send_text(ev("conversation.item.input_audio_transcription.completed", {{"transcript", "世界"}}));
    s.send_text(ev("session.finished"));
    s.expect_close();
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->send_audio({}));
  ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>(160, 2)));
  ASSERT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("你", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("世", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("你好世界"));
  auto after = (*stream)->next_event();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Aliyun realtime stream closed before session.finished: connection closed");
  EXPECT_TRUE((*stream)->close());
  EXPECT_EQ((*stream)->send_audio(std::vector<std::int16_t>{1}).error(), "Stream is closed");

  auto update = nlohmann::json::parse(*seen.recv());
  EXPECT_EQ(update["type"], "session.update");
  EXPECT_EQ(update["session"]["input_audio_transcription"], nlohmann::json({{"language", "zh"}}));
  EXPECT_TRUE(update["session"]["turn_detection"].is_null());
  EXPECT_EQ(*seen.recv(), "input_audio_buffer.append");
  EXPECT_EQ(*seen.recv(), "input_audio_buffer.commit");
  EXPECT_EQ(*seen.recv(), "session.finish");
  auto handshake = server_.handshakes().at(0);
  EXPECT_EQ(handshake.query, "model=qwen3-asr-flash-realtime");
  EXPECT_EQ(handshake.header("Authorization"), "Bearer sk-qwen");
  EXPECT_EQ(handshake.header("OpenAI-Beta"), "realtime=v1");
  expect_logs_free_of({"sk-qwen", "你", "世"});
}

TEST_F(QwenSession, FlushCommitsOnlyWithoutServerVadAfterAudio) {
  struct Case {
    bool vad;
    bool audio;
    std::vector<std::string> events;
  } cases[] = {
      {true, true, {"input_audio_buffer.append", "session.finish"}},
      {false, false, {"session.finish"}},
  };
  for (const auto& c : cases) {
    rt::Channel<std::vector<std::string>> seen;
    server_.set_script([&](WsSession& s) {
      if (!set_up(s)) return;
      seen.send(events_until_finish(s));
      s.expect_close();
    });
    auto stream = connect(c.vad, std::string("auto"));
    ASSERT_TRUE(stream) << stream.error();
    if (c.audio) {
      ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>(4, 1)));
    }
    ASSERT_TRUE((*stream)->flush());
    EXPECT_EQ(seen.recv(), c.events);
    (*stream)->close();
  }
  EXPECT_TRUE(log_.contains("[AliyunASR] Sending session.update: language=auto corpus_chars=0 vad=true"));
}

TEST_F(QwenSession, ServiceErrorsKeepTheStreamAndCloseFramesEndIt) {
  server_.set_script([&](WsSession& s) {
    if (!set_up(s)) return;
    s.send_text(ev("error", {{"error", {{"message", "M"}}}}));
    s.send_text(ev("error"));
    s.send_text(ev("unknown.event"));
    s.send_text(ev("conversation.item.input_audio_transcription.completed", {{"transcript", "T"}}));
    s.send_close(1000, "R");
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->next_event(), AsrEvent::error("unknown: M"));
  auto closed = (*stream)->next_event_typed();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Aliyun realtime stream closed before session.finished: code=1000, reason=R");
  EXPECT_EQ(closed.error().kind, Kind::Network);
  (*stream)->close();
}

TEST_F(QwenSession, SetUpFailures) {
  struct Case {
    std::string name;
    std::function<void(WsSession&)> script;
    std::string error;
    Kind kind;
  } cases[] = {
      {"error before created",
       [](WsSession& s) { s.send_text(ev("error", {{"error", {{"code", "InvalidParameter"}, {"message", "Bad model"}}}})); },
       "Server error: InvalidParameter - Bad model", Kind::Provider},
      {"empty error before created", [](WsSession& s) { s.send_text(ev("error", {{"error", nlohmann::json::object()}})); },
       "Server error: unknown - Unknown error", Kind::Provider},
      // The service's words, whatever they speak of, are its own answer.
      {"error speaking of the network",
       [](WsSession& s) {
         s.send_text(ev("error", {{"error", {{"code", "InternalError"}, {"message", "network timeout, connection reset"}}}}));
       },
       "Server error: InternalError - network timeout, connection reset", Kind::Provider},
      {"error before updated",
       [](WsSession& s) {
         s.send_text(ev("session.created"));
         (void)s.receive();
         s.send_text("not json");
         s.send_text(ev("error"));
         s.send_text(ev("error", {{"error", {{"code", "InvalidParameter"}, {"message", "Bad model"}}}}));
       },
       "Session update error: InvalidParameter - Bad model", Kind::Provider},
      {"closed with a reason", [](WsSession& s) { s.send_close(4001, "quota exhausted"); }, "quota exhausted",
       Kind::Provider},
      {"closed without one", [](WsSession& s) { s.send_close(1000); }, "Connection was closed by the server",
       Kind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script([&](WsSession& s) {
      c.script(s);
      s.expect_close();
    });
    auto stream = connect();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, c.error);
    EXPECT_EQ(stream.error().kind, c.kind);
  }
}

TEST_F(QwenSession, RefusedHandshakes) {
  struct Case {
    int status;
    std::size_t attempts;
    std::string error;
  } cases[] = {
      {401, 1, "Aliyun ASR authentication failed. Check your API key"},
      {503, 2, "Aliyun ASR connection failed. Check your network and try again"},
  };
  for (const auto& c : cases) {
    WsServer refusing;
    refusing.refuse(c.status, {}, "no");
    auto stream = AliyunQwenAsrStream::connect_for_model(cloud(), std::nullopt, std::nullopt, "k",
                                                         refusing.url("/ws?region=1"), "m", true);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), (asr::SpeechFailure{Kind::Provider, static_cast<std::uint16_t>(c.status), {}, c.error}));
    ASSERT_EQ(refusing.handshakes().size(), c.attempts);
    EXPECT_EQ(refusing.handshakes()[0].query, "region=1&model=m");
  }
}

// A connect that never reaches the service is the network's failure, its
// sentence chosen by what the connect read: a name no lookup finds (a label
// longer than names allow, refused without asking any name server) is the
// failed lookup, a closed port the plain failed connection.
TEST_F(QwenSession, AConnectThatNeverReachesTheServiceSaysWhatFailed) {
  std::uint16_t closed_port;
  {
    WsServer gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"wss://" + std::string(64, 'n') + ".example/ws", "Aliyun ASR DNS lookup failed. Check your network"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/ws",
       "Aliyun ASR connection failed. Check your network and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto stream = AliyunQwenAsrStream::connect_for_model(cloud(), std::nullopt, std::nullopt, "k", c.endpoint, "m", true);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), (asr::SpeechFailure{Kind::Network, std::nullopt, {}, c.error}));
  }
}

TEST_F(QwenSession, SessionSetUpWaitsTimeOut) {
  manual_clock();
  struct Case {
    std::string marker;
    bool send_created;
  } cases[] = {{"[AliyunASR] Connected, response status", false},
               {"[AliyunASR] Session configured with model", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    rt::Channel<std::size_t> frames;
    server_.set_script([&](WsSession& s) {
      if (c.send_created) s.send_text(ev("session.created"));
      std::size_t texts = 0;
      while (auto f = s.receive()) {
        if (f->opcode == WsFrame::Text) ++texts;
        if (f->opcode == WsFrame::Close) break;
      }
      frames.send(texts);
    });
    auto connecting = cloud_test::in_background([&] { return connect(); });
    advance_after(c.marker, 1, kSetupWaitTimeout);
    auto stream = cloud_test::result_of(connecting);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"));
    EXPECT_EQ(stream.error().kind, Kind::TimedOut);
    EXPECT_EQ(frames.recv_for(20s), c.send_created ? 1u : 0u) << "the update goes out only after session.created";
  }
}

TEST_F(QwenSession, ReadTimeoutClosesTheStream) {
  manual_clock();
  server_.set_script([&](WsSession& s) {
    if (!set_up(s)) return;
    while (s.receive()) {
    }
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(read_timeout_error(**stream, 1), "WebSocket read timeout (10s)");
  EXPECT_EQ((*stream)->send_audio(std::vector<std::int16_t>{1}).error(), "Stream is closed");
  EXPECT_TRUE((*stream)->close());
}

TEST_F(QwenSession, AbandonedWaitLosesNothingAndCloseLeavesNoTask) {
  const std::size_t tasks_before = rt::live_tasks();
  auto& clock = manual_clock();
  rt::Channel<int> go;
  rt::Channel<std::string> audio;
  server_.set_script([&](WsSession& s) {
    if (!set_up(s)) return;
    auto f = s.receive();
    if (f) audio.send(nlohmann::json::parse(f->payload)["audio"]);
    (void)go.recv();
    s.send_text(ev("conversation.item.input_audio_transcription.completed", {{"transcript", "kept"}}));
    s.send_text(ev("session.finished"));
    s.expect_close();
  });
  auto stream = connect(true);
  ASSERT_TRUE(stream) << stream.error();
  cloud_test::expect_abandoned_wait_loses_nothing(
      **stream, tasks_before, [&] { ASSERT_TRUE(clock.wait_for_sleepers(1, 20s)); },
      [&] {
        ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>{1, -1}));
        EXPECT_EQ(audio.recv_for(20s), "AQD//w==");
        go.send(1);
      },
      "kept");
}

TEST_F(QwenSession, FactoryChoosesTheProtocolByModel) {
  point_at([&](asr::cloud::ServiceEndpoints& e) { e.dashscope_ws_base = "ws://127.0.0.1:" + std::to_string(server_.port()); });
  server_.set_script([&](WsSession& s) {
    if (s.handshake().path == "/api-ws/v1/inference/") {
      (void)s.receive();
      s.send_text(R"({"header":{"event":"task-started"}})");
    } else {
      set_up(s);
    }
    s.expect_close();
  });
  config::AliyunAsrConfig section;
  section.api_key = " sk ";
  section.model = "qwen3-asr-flash";
  auto qwen = connect_realtime(cloud(), section, std::nullopt, {}, true);
  ASSERT_TRUE(qwen) << qwen.error();
  (*qwen)->close();
  section.model = "fun-asr-realtime";
  section.endpoint = "ws://127.0.0.1:" + std::to_string(server_.port()) + "/api-ws/v1/realtime";
  auto fun = connect_realtime(cloud(), section, std::nullopt, {}, true);
  ASSERT_TRUE(fun) << fun.error();
  (*fun)->close();
  auto handshakes = server_.handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[0].path, "/api-ws/v1/realtime");
  EXPECT_EQ(handshakes[0].query, "model=qwen3-asr-flash-realtime");
  EXPECT_EQ(handshakes[0].header("Authorization"), "Bearer sk");
  EXPECT_EQ(handshakes[1].path, "/api-ws/v1/inference/") << "the default realtime endpoint means the inference one";
  section.api_key = " ";
  EXPECT_EQ(connect_realtime(cloud(), section, std::nullopt, {}, true).error(), edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured"));
}

}  // namespace
