// OpenAI-compatible audio transcription (MiMo and custom services): the URL,
// body, language options and answer, the MiMo size bound, and requests
// against the loopback HTTP server with their failures and time limit.
#include "base/edition.hpp"
#include "asr/cloud/openai_audio_asr.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "audio_format/audio_utils.hpp"
#include "base/digest.hpp"
#include "config/asr_catalog.hpp"
#include "cloud_test_support.hpp"
#include "support/fake_speech.hpp"
#include "support/http_server.hpp"
#include "support/speech_failure_print.hpp"

namespace {

using namespace asr::cloud::openai_audio_asr;
using namespace std::chrono_literals;
using test_support::FakeTranscriptionService;
using test_support::HttpExchange;
using test_support::HttpServer;
using Kind = asr::SpeechFailure::Kind;

TEST(OpenAiAudioRules, UrlLanguagesBodyAndAnswer) {
  struct Url {
    std::string base, url;
  } urls[] = {{"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
              {"https://api.example.com/v1/chat/completions//", "https://api.example.com/v1/chat/completions"},
              {"   ", "/chat/completions"},
              {"/chat/completions", "/chat/completions/chat/completions"},
              // Given whole: used as given, not taken for a base.
              {"https://api.example.com/v1/audio/transcriptions", "https://api.example.com/v1/audio/transcriptions"},
              {"https://api.example.com/v1/audio/transcriptions/", "https://api.example.com/v1/audio/transcriptions"},
              {"https://api.example.com/v1/audio", "https://api.example.com/v1/audio/chat/completions"}};
  for (const auto& u : urls) EXPECT_EQ(build_chat_completions_url(u.base), u.url) << u.base;

  struct Lang {
    std::optional<std::string> language;
    std::string mimo, custom;
  } langs[] = {{"zh-CN", "zh", "zh"}, {"ZH_tw", "zh", "zh"}, {"en-US", "en", "en"}, {"ja-JP", "auto", "ja"},
               {"auto", "auto", "auto"}, {"z", "auto", "auto"}, {" ", "auto", "auto"}, {std::nullopt, "auto", "auto"}};
  for (const auto& l : langs) {
    EXPECT_EQ(normalize_mimo_language(l.language), l.mimo) << l.language.value_or("<none>");
    EXPECT_EQ(normalize_custom_openai_language(l.language), l.custom) << l.language.value_or("<none>");
  }

  EXPECT_EQ(build_openai_audio_asr_payload("RIFF", "audio/wav", "mimo-v2.5-asr", "zh"),
            nlohmann::json::parse(R"({"model":"mimo-v2.5-asr","asr_options":{"language":"zh"},"messages":[
              {"role":"user","content":[{"type":"input_audio","input_audio":{"data":"data:audio/wav;base64,UklGRg=="}}]}]})"));

  EXPECT_EQ(parse_openai_audio_asr_response(nlohmann::json::parse(R"({"choices":[{"message":{"content":" hi "}}]})"))
                .value(),
            " hi ");
  EXPECT_EQ(parse_openai_audio_asr_response(nlohmann::json::parse(R"({"choices":[{"message":{"content":""}}]})"))
                .value(),
            "");
  for (std::string bad : {R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})", R"({})", "[1]"}) {
    EXPECT_EQ(parse_openai_audio_asr_response(nlohmann::json::parse(bad)).error(), edition::text("没有识别到有效语音，请重试", "No valid speech was recognized. Please try again")) << bad;
  }
}

class OpenAiAudioTest : public cloud_test::CloudTest {
 protected:
  static constexpr const char* kKey = "mimo-secret-key";

  OpenAiAudioAsrClient client(std::string_view audio, std::string_view base, bool mimo) const {
    OpenAiAudioAsrClient c;
    c.max_base64_bytes = mimo ? std::optional(kMimoMaxBase64Bytes) : std::nullopt;
    c.audio = audio;
    c.mime_type = "audio/wav";
    c.api_key = kKey;
    c.base_url = base;
    c.model = "m";
    c.language = "zh";
    c.provider = mimo ? config::asr_catalog::id_of(config::asr_catalog::Service::Mimo) : kCustomProvider;
    c.use_bearer = !mimo;
    return c;
  }
};

TEST_F(OpenAiAudioTest, ClipBecomesTextWithTheProvidersKeyHeader) {
  HttpServer server;
  server.answer("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"你好"}}]})");
  std::vector<std::int16_t> three_secs(48000, 7);
  auto wav = audio_utils::pcm16_to_wav(three_secs, 16000).value();
  std::string clip(wav.begin(), wav.end());
  for (bool mimo : {true, false}) {
    auto text = client(clip, server.base_url() + "/v1/", mimo).transcribe(cloud());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "你好");
  }
  auto requests = server.requests("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("api-key"), kKey);
  EXPECT_EQ(requests[0].header("authorization"), "");
  EXPECT_EQ(requests[1].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[1].header("api-key"), "");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["content"][0]["input_audio"]["data"], "data:audio/wav;base64," + digest::base64(clip));
  EXPECT_TRUE(log_.contains("[OpenAiAudioASR] request_start provider=mimo audio_bytes=96044 base64_bytes=128060 "
                            "timeout_secs=30"));
  EXPECT_TRUE(log_.contains("[OpenAiAudioASR] http_response provider=custom_asr status=200"));
  expect_logs_free_of({kKey, "你好"});
}

TEST_F(OpenAiAudioTest, MimoSizeBoundAndFailures) {
  HttpServer server;
  server.answer("/chat/completions", 200, R"({"choices":[{"message":{"content":"ok"}}]})");
  std::string at_bound(kMimoMaxBase64Bytes / 4 * 3, 'a');
  EXPECT_EQ(client(at_bound, server.base_url(), true).transcribe(cloud()).value(), "ok") << "a clip at the bound is sent";
  std::string over(at_bound.size() + 1, 'a');  // 10,485,764 base64 characters
  EXPECT_EQ(client(over, server.base_url(), true).transcribe(cloud()).error().message, edition::text("小米 MiMo ASR 音频过长: Base64 后 10485764 字节，超过 10485760 字节限制", "ASR audio is too large"));
  EXPECT_EQ(server.requests().size(), 1u) << "nothing is sent for a clip over the bound";

  // A refused key: the service's own message is what the user reads. The
  // kind is the status's, whatever the message speaks of; only an answer
  // that never came is the network's.
  server.answer("/denied/chat/completions", 401, R"({"error":{"message":"Invalid API key","type":"auth"}})");
  server.answer("/bare/chat/completions", 401, "");
  server.answer("/worded/chat/completions", 400, R"({"error":{"message":"Invalid value for 'timeout'"}})");
  server.answer("/busy/chat/completions", 429, R"({"error":{"message":"network is busy"}})");
  server.answer("/empty/chat/completions", 200, R"({"choices":[]})");
  std::uint16_t gone_port;
  {
    HttpServer gone;
    gone_port = gone.port();
  }
  struct Case {
    std::string base;
    Kind kind;
    std::optional<std::uint16_t> status;
    std::string message;  // empty: not compared (the HTTP client's own text)
  } cases[] = {
      {server.base_url() + "/denied", Kind::Provider, 401,
       std::string(edition::text("自定义语音识别服务商 ASR 请求失败: HTTP 401：Invalid API key",
                                 "ASR request failed (HTTP 401): Invalid API key"))},
      {server.base_url() + "/bare", Kind::Provider, 401,
       std::string(edition::text("自定义语音识别服务商 ASR 请求失败: HTTP 401", "ASR request failed"))},
      {server.base_url() + "/worded", Kind::Provider, 400,
       std::string(edition::text("自定义语音识别服务商 ASR 请求失败: HTTP 400：Invalid value for 'timeout'",
                                 "ASR request failed (HTTP 400): Invalid value for 'timeout'"))},
      {server.base_url() + "/busy", Kind::RateLimited, 429,
       std::string(edition::text("自定义语音识别服务商 ASR 请求失败: HTTP 429：network is busy",
                                 "ASR request failed (HTTP 429): network is busy"))},
      {server.base_url() + "/empty", Kind::Provider, std::nullopt,
       std::string(edition::text("没有识别到有效语音，请重试", "No valid speech was recognized. Please try again"))},
      {"http://asr.example.com/v1", Kind::Provider, std::nullopt,
       "Insecure connection refused: the service address must start with wss:// or https://"},
      {"http://127.0.0.1:" + std::to_string(gone_port), Kind::Network, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto result = client("x", c.base, false).transcribe(cloud());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error();
    EXPECT_EQ(result.error().status, c.status) << result.error();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  server.answer("/text/chat/completions", 200, "not json");
  auto unreadable = client("x", server.base_url() + "/text", false).transcribe(cloud());
  EXPECT_NE(unreadable.error().message.find("error decoding response body"), std::string::npos);
  EXPECT_EQ(unreadable.error().kind, Kind::Provider);
}

TEST_F(OpenAiAudioTest, AnEndlessAnswerEndsAtTheReplyCapInsteadOfFillingTheMemory) {
  HttpServer server;
  server.on("/chat/completions", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "application/json"}});
    const std::string piece(256 << 10, ' ');
    for (std::size_t sent = 0; sent < (std::size_t{1} << 30) && ex.send(piece); sent += piece.size()) {
    }
  });
  auto text = client("x", server.base_url(), false).transcribe(cloud());
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("response body too large: over 33554432 bytes"), std::string::npos) << text.error();
}

// An error status whose body never comes is answered as that status at the
// clip's limit.
TEST_F(OpenAiAudioTest, AnErrorStatusWithAStalledBodyIsStillThatStatus) {
  auto& clock = manual_clock();
  HttpServer server;
  server.on("/chat/completions", [](HttpExchange& ex) {
    ex.send_head(401, {{"Content-Length", "100"}});
    ex.hold();
  });
  auto result = std::async(std::launch::async, [&] { return client("x", server.base_url(), false).transcribe(cloud()); });
  ASSERT_TRUE(server.wait_for_held(1));
  // The overall and head limits sleep from the start; the body's limit only
  // once the head has reached the client, which is what this case is about.
  ASSERT_TRUE(clock.wait_for_sleepers(3, 20s));
  clock.advance(120s);
  EXPECT_EQ(result.get().error(), (asr::SpeechFailure{Kind::Provider, 401, {},
                                                      std::string(edition::text("自定义语音识别服务商 ASR 请求失败: HTTP 401",
                                                                                "ASR request failed"))}));
  server.release();
}

TEST_F(OpenAiAudioTest, AStalledAnswerEndsAtTheClipsLimit) {
  auto& clock = manual_clock();
  HttpServer server;
  server.on("/chat/completions", [](HttpExchange& ex) { ex.hold(); });
  std::vector<std::int16_t> eight_secs(8 * 16000, 1);
  auto wav = audio_utils::pcm16_to_wav(eight_secs, 16000).value();
  std::string clip(wav.begin(), wav.end());
  auto result = std::async(std::launch::async, [&] { return client(clip, server.base_url(), false).transcribe(cloud()); });
  ASSERT_TRUE(server.wait_for_held(1));
  ASSERT_TRUE(clock.wait_for_sleepers(2, 20s));
  clock.advance(30s);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "8 s of audio have 31 s";
  clock.advance(1s);
  EXPECT_EQ(result.get().error(), (asr::SpeechFailure{Kind::TimedOut, std::nullopt, {},
                                                      std::string(edition::text("请求超时，请检查网络后重试",
                                                                                "Request timed out. Check your network and try again"))}));
  server.release();
}

// An address naming the transcription interface speaks that interface: the
// clip goes up as a file with the model (and the language where one is set),
// and the answer's "text" is the transcript.
TEST_F(OpenAiAudioTest, TheTranscriptionInterfaceGetsTheClipAsAnUploadAndAnswersWithItsText) {
  FakeTranscriptionService service({"hello world", "", "second"});
  std::vector<std::int16_t> one_sec(16000, 5);
  auto wav = audio_utils::pcm16_to_wav(one_sec, 16000).value();
  std::string clip(wav.begin(), wav.end());
  struct Case {
    std::string endpoint;
    std::string language;
    std::optional<std::string> sent_language;  // none: no language part
    std::string text;
  } cases[] = {{service.endpoint(), "zh", "zh", "hello world"},
               {service.endpoint() + "/", "auto", std::nullopt, ""},
               {service.endpoint(), "", std::nullopt, "second"}};
  for (const auto& c : cases) {
    auto request = client(clip, c.endpoint, false);
    request.model = FakeTranscriptionService::kModel;
    request.language = c.language;
    auto text = request.transcribe(cloud());
    ASSERT_TRUE(text) << c.endpoint << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.endpoint;
  }
  auto requests = service.server().requests(std::string(FakeTranscriptionService::kPath));
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), std::size(cases));
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const auto& parts = uploads[i];
    EXPECT_EQ(requests[i].header("authorization"), std::string("Bearer ") + kKey);
    const auto* file = test_support::find_part(parts, "file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "audio.wav") << "the interface tells the format by the extension";
    EXPECT_EQ(file->content_type, "audio/wav");
    EXPECT_EQ(file->data, clip);
    const auto* model = test_support::find_part(parts, "model");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->data, FakeTranscriptionService::kModel);
    const auto* language = test_support::find_part(parts, "language");
    EXPECT_EQ(language ? std::optional(language->data) : std::nullopt, cases[i].sent_language) << i;
    EXPECT_EQ(requests[i].body.find("base64"), std::string::npos) << "no data URL";
  }

  // An answer without a text is no transcript; a refusal carries the
  // service's own message.
  HttpServer other;
  other.answer("/v1/audio/transcriptions", 200, R"({"choices":[{"message":{"content":"chat"}}]})");
  other.answer("/bad/v1/audio/transcriptions", 400, R"({"error":{"message":"Unsupported file format"}})");
  EXPECT_EQ(client(clip, other.base_url() + "/v1/audio/transcriptions", false).transcribe(cloud()).error().message,
            edition::text("没有识别到有效语音，请重试", "No valid speech was recognized. Please try again"));
  EXPECT_EQ(client(clip, other.base_url() + "/bad/v1/audio/transcriptions", false).transcribe(cloud()).error().message,
            edition::text("自定义语音识别服务商 ASR 请求失败: HTTP 400：Unsupported file format",
                          "ASR request failed (HTTP 400): Unsupported file format"));
}

}  // namespace
