// Aliyun Fun-ASR Flash: the request body with its dictionary context, the
// reply shapes the transcript may come in, and the request against a loopback
// server standing in for the fixed service address.
#include "base/edition.hpp"
#include "asr/cloud/aliyun_fun_asr_flash.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "audio_format/audio_utils.hpp"
#include "base/digest.hpp"
#include "cloud_test_support.hpp"
#include "support/http_server.hpp"
#include "support/speech_failure_print.hpp"

namespace {

using namespace asr::cloud::aliyun_fun_asr_flash;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpExchange;
using test_support::HttpServer;
using Kind = asr::SpeechFailure::Kind;

asr::SpeechFailure failure(Kind kind, std::optional<std::uint16_t> status, std::string_view message) {
  return {kind, status, {}, std::string(message)};
}

const std::string kAssistantNote = "我会参考用户词典上下文进行语音识别，只输出当前音频的转写文本。";
const std::string kContextPrefix = "用户词典上下文，用于提高专有名词、产品名、人名、地名和术语的识别准确率：";

TEST(FunAsrFlashPayload, DictionaryContextAndAudioTurn) {
  std::vector<std::string> terms{"Alpha", " ", "Alpha", " Beta "};
  json body = build_fun_asr_flash_payload("RIFF", " fun-asr-flash-2026-06-15 ", terms);
  EXPECT_EQ(body.dump(), json::parse(R"({"model":"fun-asr-flash-2026-06-15","input":{"messages":[
      {"role":"assistant","content":[{"type":"input_text","text":")" + kAssistantNote + R"("}]},
      {"role":"user","content":[{"type":"input_text","text":")" + kContextPrefix + R"(Alpha、Beta"}]},
      {"role":"user","content":[{"type":"input_audio","input_audio":{"data":"data:audio/wav;base64,UklGRg=="}}]}]},
      "parameters":{"format":"wav","sample_rate":"16000"}})").dump());
  nlohmann::ordered_json ordered = build_fun_asr_flash_payload("", "", {});
  EXPECT_EQ(ordered.dump().substr(0, 45), R"({"model":"fun-asr-flash-2026-06-15","input":{)") << "keys in the service's order";
  EXPECT_EQ(ordered["input"]["messages"].size(), 1u);

  auto context_of = [](const std::vector<std::string>& t) {
    json b = build_fun_asr_flash_payload("", "", t);
    return b["input"]["messages"].size() == 3 ? b["input"]["messages"][1]["content"][0]["text"].get<std::string>()
                                              : std::string();
  };
  std::vector<std::string> huge{std::string(9000, 'x'), "next"};
  EXPECT_EQ(context_of(huge), kContextPrefix + std::string(9000, 'x')) << "the first term is never refused";
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back(fmt::format("{:03}", i));
  std::string context = context_of(many);
  EXPECT_NE(context.find("499"), std::string::npos);
  EXPECT_EQ(context.find("500"), std::string::npos) << "at most 500 terms";
}

TEST(FunAsrFlashReply, TranscriptShapes) {
  struct Case {
    std::string reply;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"output":{"text":" ","sentence":{"text":"Hello"}}})", "Hello"},
      {R"({"output":{"choices":[{"message":{"content":[{"text":"Hel"},"skip",{"text":"lo"}]}}]}})", "Hello"},
      {R"({"choices":[{"message":{"content":"  top level  "}}]})", "top level"},
      {R"({"output":{"text":{"text":" ","content":"hidden"},"result":{"text":{"content":"from result"}}}})",
       "from result"},
      {R"({"output":{"transcripts":[{"text":"first"},{"text":"second"}]}})", "first"},
      {R"({"output":{"text":5,"sentence":{"text":{"output_text":" out "}}}})", "out"},
      {R"({})", std::nullopt},
      {R"({"code":"InvalidApiKey","message":"Invalid API-key provided."})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = parse_fun_asr_flash_response(json::parse(c.reply));
    if (c.text) {
      EXPECT_EQ(text.value_or("<error>"), *c.text) << c.reply;
    } else {
      EXPECT_EQ(text.error(), edition::text("没有识别到有效语音，请重试", "No valid speech was recognized. Please try again")) << c.reply;
    }
  }
  EXPECT_EQ(extract_flash_content_text(json::parse(R"({"text":" ","content":"x"})")), std::nullopt);
  EXPECT_EQ(extract_flash_content_text(json("text")), std::nullopt);
}

class FunAsrFlashTest : public cloud_test::CloudTest {
 protected:
  static constexpr const char* kKey = "sk-dashscope-secret";
  void point_at(const HttpServer& server) {
    CloudTest::point_at([&](asr::cloud::ServiceEndpoints& e) { e.dashscope_http_base = server.base_url(); });
  }
};

TEST_F(FunAsrFlashTest, RecordingBecomesTextThroughTheFixedAddress) {
  HttpServer server;
  server.answer("/api/v1/services/aigc/multimodal-generation/generation", 200,
                R"({"output":{"choices":[{"message":{"content":[{"text":" 你好世界 "}]}}]},"usage":{}})");
  point_at(server);
  std::vector<std::int16_t> two_secs(2 * 48000, 300);
  std::vector<std::string> terms{"朗笺"};
  auto text = AliyunFunAsrFlashClient::transcribe(cloud(), two_secs, 48000, kKey, "", terms);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好世界");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(request.header("x-dashscope-sse"), "disable");
  auto body = json::parse(request.body);
  auto wav = audio_utils::pcm16_to_wav(audio_utils::resample_audio(two_secs, 48000, 16000), 16000).value();
  std::string sent = body["input"]["messages"][2]["content"][0]["input_audio"]["data"];
  // A 16 kHz WAV of the recording (the resampler dithers, so only the header
  // and the length are fixed).
  std::string want = "data:audio/wav;base64," + digest::base64(wav);
  EXPECT_EQ(sent.size(), want.size());
  EXPECT_EQ(sent.substr(0, 22 + 56), want.substr(0, 22 + 56));
  EXPECT_TRUE(log_.contains(fmt::format(
      "[AliyunFunASRFlash] request_start audio_bytes={} base64_bytes={} context_terms=1 timeout_secs=30", wav.size(),
      digest::base64(wav).size())));
  EXPECT_TRUE(log_.contains("[AliyunFunASRFlash] http_response status=200"));
  expect_logs_free_of({kKey, "你好", "朗笺"});
}

TEST_F(FunAsrFlashTest, FailuresHaveTheirTexts) {
  HttpServer server;
  point_at(server);
  std::vector<std::int16_t> audio(16000, 1);
  auto run = [&] { return AliyunFunAsrFlashClient::transcribe(cloud(), audio, 16000, kKey, "", {}); };

  server.on_any([](HttpExchange& ex) {
    ex.send_head(401, {{"Content-Length", "100"}});
    ex.hold();
  });
  EXPECT_EQ(run().error(), failure(Kind::Provider, 401,
                                   edition::text("阿里云 Fun-ASR Flash 请求失败: HTTP 401", "Aliyun Fun-ASR Flash request failed")));
  server.release();
  server.on_any([](HttpExchange& ex) { ex.respond(429, R"({"code":"Throttling","message":"network busy"})"); });
  EXPECT_EQ(run().error(), failure(Kind::RateLimited, 429,
                                   edition::text("阿里云 Fun-ASR Flash 请求失败: HTTP 429", "Aliyun Fun-ASR Flash request failed")));
  server.on_any([](HttpExchange& ex) { ex.respond(200, "<html>"); });
  EXPECT_EQ(run().error(),
            failure(Kind::Provider, std::nullopt,
                    edition::text("无法读取服务器响应，请重试", "Failed to read the server response. Please try again")));
  server.on_any([](HttpExchange& ex) { ex.respond(200, R"({"output":{}})"); });
  EXPECT_EQ(run().error(),
            failure(Kind::Provider, std::nullopt,
                    edition::text("没有识别到有效语音，请重试", "No valid speech was recognized. Please try again")));

  std::size_t before = server.requests().size();
  std::vector<std::int16_t> too_long(300 * 16000 + 1, 0);
  EXPECT_EQ(AliyunFunAsrFlashClient::transcribe(cloud(), too_long, 16000, kKey, "", {}).error(),
            failure(Kind::Provider, std::nullopt, kTooLong));
  EXPECT_EQ(server.requests().size(), before) << "nothing is sent for more than five minutes";

  CloudTest::point_at([](asr::cloud::ServiceEndpoints& e) { e.dashscope_http_base = "http://dashscope.example.com"; });
  EXPECT_EQ(run().error(),
            failure(Kind::Provider, std::nullopt,
                    "Insecure connection refused: the service address must start with wss:// or https://"));

  // Nobody listening: the service was not reached.
  std::uint16_t gone_port;
  {
    HttpServer gone;
    gone_port = gone.port();
  }
  CloudTest::point_at([&](asr::cloud::ServiceEndpoints& e) {
    e.dashscope_http_base = "http://127.0.0.1:" + std::to_string(gone_port);
  });
  EXPECT_EQ(run().error().kind, Kind::Network);

  auto& clock = manual_clock();
  HttpServer slow;
  slow.on_any([](HttpExchange& ex) { ex.hold(); });
  point_at(slow);
  auto waiting = std::async(std::launch::async, run);
  ASSERT_TRUE(slow.wait_for_held(1));
  ASSERT_TRUE(clock.wait_for_sleepers(2, 20s));
  clock.advance(30s);
  EXPECT_EQ(waiting.get().error(),
            failure(Kind::TimedOut, std::nullopt,
                    edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again")));
  slow.release();
}

}  // namespace
