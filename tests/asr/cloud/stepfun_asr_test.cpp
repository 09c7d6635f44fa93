// StepFun: the URL and body, cutting the event stream into frames, reading
// one frame, reading whole bodies however they are split into chunks, and
// the request against the loopback HTTP server's event stream.
#include "base/edition.hpp"
#include "asr/cloud/stepfun_asr.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "cloud_test_support.hpp"
#include "support/http_server.hpp"
#include "support/speech_failure_print.hpp"

namespace {

using namespace asr::cloud::stepfun_asr;
using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpServer;
using Kind = asr::SpeechFailure::Kind;

TEST(StepFunRequest, UrlAndBody) {
  struct Case {
    std::string base, url;
  } cases[] = {{"https://api.stepfun.com/v1/", "https://api.stepfun.com/v1/audio/asr/sse"},
               {" https://api.stepfun.com/v1/audio/asr/sse/ ", "https://api.stepfun.com/v1/audio/asr/sse"},
               {"  ", "/audio/asr/sse"}};
  for (const auto& c : cases) EXPECT_EQ(build_stepfun_asr_url(c.base), c.url) << c.base;
  std::vector<std::string> hotwords{"Plinva", "朗笺"};
  EXPECT_EQ(build_stepfun_asr_payload(std::string("\x01\x00", 2), "zh", "stepaudio-2.5-asr", hotwords).dump(),
            R"({"audio":{"data":"AQA=","input":{"format":{"bits":16,"channel":1,"codec":"pcm_s16le","rate":16000,)"
            R"("type":"pcm"},"transcription":{"enable_itn":true,"hotwords":["Plinva","朗笺"],"language":"zh",)"
            R"("model":"stepaudio-2.5-asr"}}}})");
  EXPECT_EQ(build_stepfun_asr_payload("", "en", "m", {})["audio"]["input"]["transcription"]["hotwords"],
            nlohmann::json::array());
}

TEST(StepFunEvents, FramesAndTheirMeaning) {
  auto frame = take_next_sse_frame("data: a\r\n\r\ndata: b\n\nrest");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame, "data: a");
  EXPECT_EQ(frame->rest, "data: b\n\nrest");
  EXPECT_FALSE(take_next_sse_frame("data: unfinished\n"));

  std::string text;
  EXPECT_EQ(apply_stepfun_sse_frame("event: x\nid: 1\nretry: 5\n: comment", text).value(), std::nullopt);
  EXPECT_EQ(apply_stepfun_sse_frame(R"(data: {"type":"transcript.text.delta","delta":"Hel"})", text).value(),
            std::nullopt);
  EXPECT_EQ(apply_stepfun_sse_frame("data: {\"type\":\"transcript.text.delta\",\r\ndata:\"delta\":\"lo\"}", text)
                .value(),
            std::nullopt)
      << "two data lines are one JSON text";
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(apply_stepfun_sse_frame(R"(data: {"type":"session.ping"})", text).value(), std::nullopt);
  EXPECT_EQ(apply_stepfun_sse_frame("data:  [DONE] ", text).value(), "Hello");
  EXPECT_EQ(apply_stepfun_sse_frame(R"(data: {"type":"transcript.text.done","text":"Other"})", text).value(), "Other");
  EXPECT_EQ(apply_stepfun_sse_frame(R"(data: {"type":"transcript.text.done"})", text).value(), "");
  EXPECT_EQ(apply_stepfun_sse_frame(R"(data: {"type":"error"})", text).error(), edition::text("阶跃星辰 ASR 识别失败: 服务返回错误", "StepFun ASR failed. Please try again"));
  EXPECT_EQ(apply_stepfun_sse_frame(R"(data: {"type":"error","message":"quota exhausted"})", text).error(),
            std::string(edition::text("已达用量上限，请查看用量或套餐", "Usage limit reached. Check your usage or plan")));
  EXPECT_EQ(apply_stepfun_sse_frame("data: {oops", text).error(),
            std::string(edition::text("无法读取服务器响应，请重试", "Failed to read the server response. Please try again")));
}

// The raw text of a body that ends early names the connection, so the user
// reads the connection sentence.
const std::string kClosedEarly = std::string(edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"));

// One body, cut into chunks at every byte position: the outcome never changes.
TEST(StepFunEvents, BodiesReadTheSameHoweverTheyAreCut) {
  // A body that ends without the service's last word is the connection's
  // failure; an error event is the service's own, even where the sentence
  // the user reads speaks of the network.
  struct Case {
    std::string name, body;
    std::optional<std::string> text;
    std::string error;
    Kind kind = Kind::Provider;
  } cases[] = {
      {"deltas then done marker",
       "data: {\"type\":\"transcript.text.delta\",\"delta\":\"你\"}\r\n\r\n"
       "data: {\"type\":\"transcript.text.delta\",\"delta\":\"好\"}\r\n\r\ndata: [DONE]\r\n\r\n",
       "你好", ""},
      {"blank done text",
       "data: {\"type\":\"transcript.text.delta\",\"delta\":\"a b\"}\n\ndata: {\"type\":\"transcript.text.done\",\"text\":\" \"}\n\n",
       "a b", ""},
      {"done without a blank line", "data: {\"type\":\"transcript.text.done\",\"text\":\"最后\"}", "最后", ""},
      {"done with nothing before", "data: {\"type\":\"transcript.text.done\",\"text\":\"\"}\n\n", "", ""},
      {"deltas only", "data: {\"type\":\"transcript.text.delta\",\"delta\":\"x\"}\n\n", std::nullopt,
       kClosedEarly, Kind::Network},
      {"empty body", "", std::nullopt,
       kClosedEarly, Kind::Network},
      {"error event", "data: {\"type\":\"error\"}\n\ndata: [DONE]\n\n", std::nullopt,
       std::string(edition::text("阶跃星辰 ASR 识别失败: 服务返回错误", "StepFun ASR failed. Please try again"))},
      {"error event speaking of the connection",
       "data: {\"type\":\"error\",\"message\":\"connection to the model timed out\"}\n\n", std::nullopt,
       std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SCOPED_TRACE(c.name + " cut at " + std::to_string(cut));
      StepFunSseReader reader;
      auto result = reader.feed(c.body.substr(0, cut));
      if (!result) result = reader.feed(c.body.substr(cut));
      asr::SpeechResult<std::string> outcome = result ? std::move(*result) : reader.finish();
      if (c.text) {
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, *c.text);
      } else {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.error);
        EXPECT_EQ(outcome.error().kind, c.kind);
      }
    }
  }
}

TEST(StepFunEvents, FirstDeltaIsLoggedOnceAfterText) {
  logging::Capture log;
  StepFunSseReader reader;
  reader.feed("data: {\"type\":\"transcript.text.delta\",\"delta\":\"\"}\n\n");
  EXPECT_FALSE(log.contains("first_delta"));
  reader.feed("data: {\"type\":\"transcript.text.delta\",\"delta\":\"a\"}\n\n");
  reader.feed("data: {\"type\":\"transcript.text.delta\",\"delta\":\"b\"}\n\n");
  auto done = reader.feed("data: [DONE]\n\n");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, "ab");
  int first = 0;
  for (const auto& line : log.messages()) first += line.starts_with("[StepFunASR] first_delta elapsed_ms=");
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(log.contains("text_chars=2"));
}

class StepFunTest : public cloud_test::CloudTest {
 protected:
  static constexpr const char* kKey = "stepfun-secret";
};

TEST_F(StepFunTest, RecordingBecomesTextFromTheEventStream) {
  HttpServer server;
  server.on("/v1/audio/asr/sse", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "text/event-stream"}});
    ex.send_event(R"({"type":"transcript.text.delta","delta":"语音"})");
    ex.send("data: {\"type\":\"transcript.text.delta\",\"delta\":\"");
    ex.send("\xe8\xaf");  // the first bytes of 识
    ex.send("\x86\"}\n\n");
    ex.send_event(R"({"type":"transcript.text.done","text":"语音识别"})");
    ex.hold();  // the answer is complete; the client does not wait for the end
  });
  std::string pcm = asr::cloud::pcm16_le_bytes(cloud_test::ramp(16000));
  std::vector<std::string> hotwords{"Plinva"};
  std::string endpoint = server.base_url() + "/v1/";
  StepFunAsrClient client{kKey, endpoint, " ", "zh-CN", pcm, hotwords, {}};
  auto text = client.transcribe(cloud());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "语音识别");
  server.release();
  auto request = server.requests().at(0);
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("content-type"), "application/json");
  auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["audio"]["data"], digest::base64(pcm));
  EXPECT_EQ(body["audio"]["input"]["transcription"]["model"], "stepaudio-2.5-asr");
  EXPECT_EQ(body["audio"]["input"]["transcription"]["language"], "zh");
  EXPECT_EQ(body["audio"]["input"]["transcription"]["hotwords"], nlohmann::json::array({"Plinva"}));
  EXPECT_TRUE(log_.contains("[StepFunASR] http_response status=200"));
  expect_logs_free_of({kKey, "语音"});
}

TEST_F(StepFunTest, FailuresHaveTheirTexts) {
  HttpServer server;
  server.on("/denied/audio/asr/sse", [](HttpExchange& ex) {
    ex.send_head(403, {{"Content-Length", "100"}});
    ex.hold();
  });
  server.on("/cut/audio/asr/sse", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "text/event-stream"}});
    ex.send_event(R"({"type":"transcript.text.delta","delta":"half"})");
  });
  std::string pcm(3200, '\0');
  server.answer("/busy/audio/asr/sse", 429, "");
  std::uint16_t gone_port;
  {
    HttpServer gone;
    gone_port = gone.port();
  }
  auto run = [&](std::string base, std::string key = kKey) {
    return StepFunAsrClient{key, base, "", std::nullopt, pcm, {}, {}}.transcribe(cloud());
  };
  auto failure = [](Kind kind, std::optional<std::uint16_t> status, std::string_view message) {
    return asr::SpeechFailure{kind, status, {}, std::string(message)};
  };
  EXPECT_EQ(run(server.base_url() + "/denied").error(),
            failure(Kind::Provider, 403, edition::text("阶跃星辰 ASR 请求失败: HTTP 403", "StepFun ASR request failed")));
  server.release();
  EXPECT_EQ(run(server.base_url() + "/busy").error(),
            failure(Kind::RateLimited, 429, edition::text("阶跃星辰 ASR 请求失败: HTTP 429", "StepFun ASR request failed")));
  EXPECT_EQ(run(server.base_url() + "/cut").error(), failure(Kind::Network, std::nullopt, kClosedEarly));
  EXPECT_EQ(run(server.base_url(), " ").error(),
            failure(Kind::Provider, std::nullopt,
                    edition::text("请先配置阶跃星辰 API Key", "Please configure StepFun API key first")));
  EXPECT_EQ(run("http://api.stepfun.example/v1").error(),
            failure(Kind::Provider, std::nullopt,
                    "Insecure connection refused: the service address must start with wss:// or https://"));
  EXPECT_EQ(run("http://127.0.0.1:" + std::to_string(gone_port)).error().kind, Kind::Network);

  auto& clock = manual_clock();
  HttpServer slow;
  slow.on("/slow/audio/asr/sse", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "text/event-stream"}});
    ex.send_event(R"({"type":"transcript.text.delta","delta":"x"})");
    ex.hold();
  });
  auto waiting = std::async(std::launch::async, [&] { return run(slow.base_url() + "/slow"); });
  ASSERT_TRUE(slow.wait_for_held(1));
  // The request's overall limit and the head and body limits.
  ASSERT_TRUE(clock.wait_for_sleepers(3, 20s));
  clock.advance(30s);
  EXPECT_EQ(waiting.get().error(),
            failure(Kind::TimedOut, std::nullopt,
                    edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again")));
  slow.release();
}

}  // namespace
