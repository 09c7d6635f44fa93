// The Fun-ASR realtime session against the loopback websocket and HTTP
// servers: the task messages, the hotword vocabulary's life, the events
// turned into texts, and the failures and time limits of the set-up.
#include "base/edition.hpp"
#include "asr/cloud/aliyun_fun_asr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "cloud_test_support.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/speech_failure_print.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud::aliyun_fun_asr;
using namespace std::chrono_literals;
using asr::AsrEvent;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

std::string event(const std::string& name, nlohmann::json extra_header = nlohmann::json::object()) {
  nlohmann::json header = {{"event", name}, {"task_id", "t"}};
  header.update(extra_header);
  return nlohmann::json{{"header", header}}.dump();
}

std::string sentence(const std::string& text, bool end) {
  return nlohmann::json{{"header", {{"event", "result-generated"}}},
                        {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", end}}}}}}}}
      .dump();
}

TEST(FunAsrProtocol, ModelAndEndpointNormalisation) {
  EXPECT_EQ(normalize_fun_asr_realtime_model("  "), "fun-asr-realtime");
  EXPECT_EQ(normalize_fun_asr_realtime_model(" fun-asr-realtime-2025-09-15 "), "fun-asr-realtime-2025-09-15");
  const std::string inference = "wss://dashscope.aliyuncs.com/api-ws/v1/inference/";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", inference},
      {"wss://dashscope.aliyuncs.com/api-ws/v1/realtime", inference},
      {" wss://dashscope.aliyuncs.com/api-ws/v1/realtime// ", inference},
      {"wss://dashscope.aliyuncs.com/api-ws/v1/realtime?x=1", "wss://dashscope.aliyuncs.com/api-ws/v1/realtime?x=1"},
      {"wss://DashScope.aliyuncs.com/api-ws/v1/realtime", "wss://DashScope.aliyuncs.com/api-ws/v1/realtime"},
      {"wss://mine.example/ws/", "wss://mine.example/ws/"},
      {"///", "///"},
  };
  const auto endpoints = asr::cloud::ServiceEndpoints::defaults();
  for (const auto& c : cases) EXPECT_EQ(normalize_fun_asr_endpoint(endpoints, c.in), c.out) << c.in;
}

TEST(FunAsrProtocol, TaskMessagesWithSortedKeys) {
  EXPECT_EQ(build_run_task_payload("task_1", "fun-asr-realtime", std::nullopt),
            R"({"header":{"action":"run-task","streaming":"duplex","task_id":"task_1"},)"
            R"("payload":{"function":"recognition","input":{},"model":"fun-asr-realtime",)"
            R"("parameters":{"format":"pcm","sample_rate":16000},"task":"asr","task_group":"audio"}})");
  EXPECT_EQ(build_run_task_payload("t", "m", std::string("   ")).find("vocabulary_id"), std::string::npos);
  EXPECT_NE(build_run_task_payload("t", "m", std::string(" v1 ")).find(R"("vocabulary_id":" v1 ")"), std::string::npos);
  EXPECT_EQ(build_finish_task_payload("task_1"),
            R"({"header":{"action":"finish-task","streaming":"duplex","task_id":"task_1"},"payload":{"input":{}}})");
}

TEST(FunAsrProtocol, ServerEventsSummariesAndTaskErrors) {
  EXPECT_EQ(summarize_fun_asr_event_for_log("not json"), "event=unparseable bytes=8");
  EXPECT_EQ(summarize_fun_asr_event_for_log(R"({"payload":{}})"), "event=unknown bytes=14");
  EXPECT_EQ(summarize_fun_asr_event_for_log(R"({"header":{"event":5}})"), "event=unknown bytes=22");
  auto started = parse_fun_asr_event(R"({"header":{"event":"task-started"},"payload":null})");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->header.event, "task-started");
  auto no_header = parse_fun_asr_event(R"({"payload":{}})");
  ASSERT_FALSE(no_header);
  EXPECT_TRUE(no_header.error().starts_with("Failed to parse Fun-ASR event: missing field `header`")) << no_header.error();
  auto null_text = parse_fun_asr_event(R"({"header":{"event":"x"},"payload":{"output":{"sentence":{"text":null}}}})");
  ASSERT_TRUE(null_text);

  EXPECT_EQ(fun_asr_task_error({"task-failed", std::nullopt, std::nullopt}), edition::text("阿里云 Fun-ASR 错误: unknown - Unknown error", "Aliyun Fun-ASR failed. Please try again"));
  EXPECT_EQ(fun_asr_task_error({"task-failed", std::string("Throttling"), std::string("Input traffic exceeds 2560KB/s")}),
            "Throttling: Input traffic exceeds 2560KB/s");
  // The Chinese template is reduced by keywords; none here, so the fallback
  // (the Chinese edition keeps its own text rather than an English one).
  EXPECT_EQ(fun_asr_task_error({"task-failed", std::string("E1"), std::string("bad model")}),
            edition::text("阿里云 Fun-ASR 错误: E1 - bad model", "Aliyun Fun-ASR failed. Please try again"));
}

TEST(FunAsrVocabulary, TermsBecomeEntries) {
  auto entries = build_fun_asr_vocabulary_terms({
      "  ", "Plinva", " Plinva ", "plinva", "one two three four five six seven", "one two three four five six seven eight",
      "一二三四五六七八九十一二三四五", "一二三四五六七八九十一二三四五六", "a 朗", "",
  });
  std::vector<std::string> texts;
  for (const auto& e : entries) {
    texts.push_back(e.text);
    EXPECT_EQ(e.weight, 4);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Plinva", "plinva", "one two three four five six seven",
                                             "一二三四五六七八九十一二三四五", "a 朗"}));
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("w" + std::to_string(i));
  logging::Capture capture;
  EXPECT_EQ(build_fun_asr_vocabulary_terms(many).size(), 500u);
  EXPECT_TRUE(capture.contains("[AliyunFunASR] truncating hotword vocabulary to 500 entries"));
}

// ---------------------------------------------------------------- sessions

class FunAsrSession : public cloud_test::StreamingCloudTest {
 protected:
  FunAsrSession() {
    point_at([&](asr::cloud::ServiceEndpoints& e) { e.dashscope_http_base = http_.base_url(); });
    http_.answer("/api/v1/services/audio/asr/customization", 200, R"({"output":{"vocabulary_id":"vocab-1"}})");
  }

  asr::SpeechResult<std::unique_ptr<AliyunFunAsrRealtimeStream>> connect(std::vector<std::string> hotwords = {}) {
    return AliyunFunAsrRealtimeStream::connect(cloud(), "sk-test", server_.url("/api-ws/v1/inference/"), "fun-asr-realtime",
                                               hotwords);
  }

  std::vector<nlohmann::json> vocabulary_requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : http_.requests("/api/v1/services/audio/asr/customization")) {
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  // Receives the run-task message and answers task-started.
  static std::optional<nlohmann::json> start(WsSession& s) {
    auto run = s.receive();
    if (!run || run->opcode != WsFrame::Text) return std::nullopt;
    s.send_text(event("task-started"));
    return nlohmann::json::parse(run->payload);
  }

  test_support::HttpServer http_;
  WsServer server_;
};

TEST_F(FunAsrSession, RecognisesWithATemporaryVocabulary) {
  rt::Channel<std::string> seen;
  server_.set_script([&](WsSession& s) {
    auto run = start(s);
    if (!run) return;
    seen.send(run->dump());
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Binary) seen.send("audio:" + std::to_string(f->payload.size()));
      if (f->opcode == WsFrame::Text) {
        seen.send(f->payload);
        s.send_ping("p1");
        s.send_text(sentence("你", false));
        s.send_text(sentence("你好", false));
        s.send_text(sentence("你好。", true));
        s.send_text(event("task-finished"));
      }
      if (f->opcode == WsFrame::Pong) seen.send("pong:" + f->payload);
      if (f->opcode == WsFrame::Close) {
        s.send_close(1000);
        return;
      }
    }
  });
  auto stream = connect({"朗笺", " Plinva "});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>{1, -1}));
  ASSERT_TRUE((*stream)->send_audio({}));
  ASSERT_TRUE((*stream)->flush());
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("你", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::partial("你好", 0));
  EXPECT_EQ((*stream)->next_event(), AsrEvent::final_text("你好。"));
  // The session's end before its final text is the connection's.
  EXPECT_EQ((*stream)->next_event(),
            AsrEvent::error("Aliyun Fun-ASR connection closed before transcription completed. Please try again",
                            asr::SpeechFailure::Kind::Network));
  EXPECT_TRUE((*stream)->close());
  EXPECT_TRUE((*stream)->close());

  auto run = nlohmann::json::parse(*seen.recv());
  EXPECT_EQ(run["payload"]["parameters"]["vocabulary_id"], "vocab-1");
  EXPECT_TRUE(run["header"]["task_id"].get<std::string>().starts_with("task_"));
  EXPECT_EQ(*seen.recv(), "audio:4");
  auto finish = nlohmann::json::parse(*seen.recv());
  EXPECT_EQ(finish["header"]["action"], "finish-task");
  EXPECT_EQ(finish["header"]["task_id"], run["header"]["task_id"]);
  EXPECT_EQ(*seen.recv_for(20s), "pong:p1");

  auto requests = vocabulary_requests();
  ASSERT_EQ(requests.size(), 2u) << "created once, deleted once";
  EXPECT_EQ(requests[0].dump(),
            R"({"input":{"action":"create_vocabulary","prefix":"sdict","target_model":"fun-asr-realtime",)"
            R"("vocabulary":[{"text":"朗笺","weight":4},{"text":"Plinva","weight":4}]},"model":"speech-biasing"})");
  EXPECT_EQ(requests[1].dump(),
            R"({"input":{"action":"delete_vocabulary","vocabulary_id":"vocab-1"},"model":"speech-biasing"})");
  auto create = http_.requests("/api/v1/services/audio/asr/customization").at(0);
  EXPECT_EQ(create.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(server_.handshakes().at(0).header("Authorization"), "Bearer sk-test");
  expect_logs_free_of({"sk-test", "你好"});
}

TEST_F(FunAsrSession, FinalTextFromEndedOrUnfinishedSentences) {
  struct Case {
    std::vector<std::string> events;
    std::string final_text;
  } cases[] = {
      {{sentence("A", true), sentence("B", false)}, "A"},
      {{sentence("B", false), sentence("C", false)}, "C"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    server_.set_script([&](WsSession& s) {
      if (!start(s)) return;
      for (const auto& e : c.events) s.send_text(e);
      s.send_text(event("task-finished"));
      s.expect_close();
    });
    auto stream = connect();
    ASSERT_TRUE(stream) << stream.error();
    auto last = (*stream)->next_event();
    while (last && last->as_partial()) last = (*stream)->next_event();
    EXPECT_EQ(last, AsrEvent::final_text(c.final_text));
    (*stream)->close();
  }
  EXPECT_TRUE(vocabulary_requests().empty()) << "no terms, no vocabulary";
}

TEST_F(FunAsrSession, TaskFailuresAndEarlyEnds) {
  // Failed while running: an error event, then the session is over.
  server_.set_script([&](WsSession& s) {
    if (!start(s)) return;
    s.send_text(event("task-failed", {{"error_code", "Throttling.RateQuota"},
                                      {"error_message", "Input traffic exceeds the limit"}}));
    s.expect_close();
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  // The complaint is read from the service's own message field into the event's kind.
  EXPECT_EQ((*stream)->next_event(), AsrEvent::error("Throttling.RateQuota: Input traffic exceeds the limit",
                                                     asr::SpeechFailure::Kind::RateLimited));
  EXPECT_EQ((*stream)->send_audio(std::vector<std::int16_t>{1}).error(), "Stream is closed");
  EXPECT_EQ((*stream)->send_audio_typed(std::vector<std::int16_t>{1}).error().kind, asr::SpeechFailure::Kind::Network);
  EXPECT_TRUE((*stream)->flush());
  (*stream)->close();

  using Kind = asr::SpeechFailure::Kind;
  struct Case {
    std::string name;
    std::function<void(WsSession&)> script;
    std::string error;
    Kind kind;
  } cases[] = {
      {"failed before start",
       [](WsSession& s) {
         (void)s.receive();
         s.send_text(event("result-generated"));
         s.send_text(event("task-failed", {{"error_code", "InvalidApiKey"}, {"error_message", "bad key"}}));
       },
       std::string(edition::text("阿里云 Fun-ASR 错误: InvalidApiKey - bad key", "Aliyun Fun-ASR failed. Please try again")),
       Kind::Provider},
      {"closed before start",
       [](WsSession& s) {
         (void)s.receive();
         s.send_text(event("Task-Started"));
         s.send_close(1000, "bye");
       },
       std::string(edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again")),
       Kind::Network},
      {"unreadable event", [](WsSession& s) {
         (void)s.receive();
         s.send_text(R"({"payload":{}})");
       },
       "Failed to parse Fun-ASR event: missing field `header`", Kind::Provider},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script(c.script);
    auto failed = connect({"term"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with(c.error)) << failed.error();
    EXPECT_EQ(failed.error().kind, c.kind);
  }
  // Every failed start deleted the vocabulary it had made.
  std::size_t creates = 0, deletes = 0;
  for (const auto& r : vocabulary_requests()) (r["input"]["action"] == "create_vocabulary" ? creates : deletes)++;
  EXPECT_EQ(creates, 3u);
  EXPECT_EQ(deletes, 3u);
}

TEST_F(FunAsrSession, VocabularyFailuresNeverStopTheSession) {
  struct Case {
    int status;
    std::string body;
    std::string warning;
  } cases[] = {
      {500, R"({"output":{"vocabulary_id":"v"}})", "hotword vocabulary unavailable: HTTP 500"},
      {200, "{}", "hotword vocabulary unavailable: Vocabulary response missing vocabulary_id"},
      {200, R"({"output":{"vocabulary_id":null}})", "hotword vocabulary unavailable: Vocabulary response missing vocabulary_id"},
      {200, "[", "hotword vocabulary unavailable: Failed to parse vocabulary response:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http_.answer("/api/v1/services/audio/asr/customization", c.status, c.body);
    std::string vocabulary = "unset";
    server_.set_script([&](WsSession& s) {
      auto run = start(s);
      if (run) vocabulary = run->dump();
      s.expect_close();
    });
    auto stream = connect({"term"});
    ASSERT_TRUE(stream) << stream.error();
    (*stream)->close();
    EXPECT_TRUE(log_.contains(c.warning));
    EXPECT_EQ(vocabulary.find("vocabulary_id"), std::string::npos);
  }
  EXPECT_TRUE(delete_fun_asr_vocabulary(cloud(), "k", "   "));
}

TEST_F(FunAsrSession, RefusedHandshakeSaysWhy) {
  server_.refuse(401, {}, R"({"message":"invalid api key"})");
  auto stream = connect({"term"});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (asr::SpeechFailure{asr::SpeechFailure::Kind::Provider, 401, {},
                                                "Aliyun ASR authentication failed. Check your API key"}));
  EXPECT_EQ(server_.handshakes().size(), 1u) << "one attempt only";
  EXPECT_EQ(vocabulary_requests().size(), 2u) << "the new vocabulary was deleted";
}

TEST_F(FunAsrSession, OpeningTimesOutAndDeletesTheNewVocabulary) {
  manual_clock();
  test_support::Listener silent(std::nullopt, [](test_support::Connection& c) {
    while (!c.read_some().empty()) {
    }
  });
  auto connecting = cloud_test::in_background([&] {
    return AliyunFunAsrRealtimeStream::connect(cloud(), "k", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/", "",
                                               {"term"});
  });
  advance_after("[AliyunFunASR] websocket_connect_start", 1, kOpenTimeout);
  auto stream = cloud_test::result_of(connecting);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"));
  EXPECT_EQ(stream.error().kind, asr::SpeechFailure::Kind::TimedOut);
  EXPECT_EQ(vocabulary_requests().size(), 2u);
}

TEST_F(FunAsrSession, TaskStartTimesOut) {
  manual_clock();
  server_.set_script([&](WsSession& s) {
    while (auto f = s.receive()) {
    }
  });
  auto connecting = cloud_test::in_background([&] { return connect({"term"}); });
  // The start wait and its first read are both armed.
  advance_after("[AliyunFunASR] Sending run-task", 2, kStartTimeout);
  auto stream = cloud_test::result_of(connecting);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"));
  EXPECT_EQ(stream.error().kind, asr::SpeechFailure::Kind::TimedOut);
  EXPECT_EQ(vocabulary_requests().size(), 2u);
}

TEST_F(FunAsrSession, ReadTimeoutEndsTheSession) {
  manual_clock();
  server_.set_script([&](WsSession& s) {
    if (!start(s)) return;
    while (auto f = s.receive()) {
    }
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(read_timeout_error(**stream, 1), "WebSocket read timeout (10s)");
  // The session's end before its final text is the connection's.
  EXPECT_EQ((*stream)->next_event(),
            AsrEvent::error("Aliyun Fun-ASR connection closed before transcription completed. Please try again",
                            asr::SpeechFailure::Kind::Network));
  EXPECT_TRUE((*stream)->close());
}

TEST_F(FunAsrSession, AbandonedWaitLosesNothingAndCloseLeavesNoTask) {
  const std::size_t tasks_before = rt::live_tasks();
  auto& clock = manual_clock();
  rt::Channel<int> go;
  rt::Channel<std::size_t> audio;
  server_.set_script([&](WsSession& s) {
    if (!start(s)) return;
    auto f = s.receive();
    if (f) audio.send(f->payload.size());
    (void)go.recv();
    s.send_text(sentence("kept", true));
    s.send_text(event("task-finished"));
    s.expect_close();
  });
  auto stream = connect();
  ASSERT_TRUE(stream) << stream.error();
  cloud_test::expect_abandoned_wait_loses_nothing(
      **stream, tasks_before, [&] { ASSERT_TRUE(clock.wait_for_sleepers(1, 20s)); },
      [&] {
        ASSERT_TRUE((*stream)->send_audio(std::vector<std::int16_t>(5, 3)));
        EXPECT_EQ(audio.recv_for(20s), 10u);
        go.send(1);
      },
      "kept");
}

}  // namespace
