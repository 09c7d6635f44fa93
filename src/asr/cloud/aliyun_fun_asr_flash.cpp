#include "asr/cloud/aliyun_fun_asr_flash.hpp"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/service_request.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/digest.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace asr::cloud::aliyun_fun_asr_flash {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kAssistantContextNote = "我会参考用户词典上下文进行语音识别，只输出当前音频的转写文本。";
constexpr std::string_view kContextTemplate =
    "用户词典上下文，用于提高专有名词、产品名、人名、地名和术语的识别准确率：{}";
constexpr std::string_view kTermSeparator = "、";
constexpr std::string_view kTranscriptPointers[] = {
    "/output/text",          "/output/sentence/text",             "/output/result/text",
    "/output/transcripts/0/text", "/output/choices/0/message/content", "/choices/0/message/content"};
constexpr std::string_view kContentKeys[] = {"text", "content", "output_text"};

constexpr MessagePair kNoTranscript{"阿里云 Fun-ASR Flash 未返回有效文本", "Aliyun Fun-ASR Flash returned no transcript"};
constexpr MessagePair kRequestTimeout{"阿里云 Fun-ASR Flash 请求超时", "Aliyun Fun-ASR Flash request timed out"};
constexpr MessagePair kRequestFailed{"阿里云 Fun-ASR Flash 请求失败: {}", "Aliyun Fun-ASR Flash request failed"};
constexpr MessagePair kStatusFailed{"阿里云 Fun-ASR Flash 请求失败: HTTP {}", "Aliyun Fun-ASR Flash request failed"};
constexpr MessagePair kReadTimeout{"阿里云 Fun-ASR Flash 读取响应超时", "Aliyun Fun-ASR Flash response timed out"};
constexpr MessagePair kUnparsable{"阿里云 Fun-ASR Flash 响应解析失败: {}",
                                  "Aliyun Fun-ASR Flash response could not be parsed"};

std::vector<std::string> select_context_terms(std::span<const std::string> terms) {
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  std::size_t cost = 0;
  for (const auto& term : terms) {
    if (kept.size() >= kMaxContextTerms) break;
    std::string_view t = unicode_text::trim(term);
    if (t.empty() || seen.contains(t)) continue;
    std::size_t c = unicode_text::count_chars(t) + 2;
    // The first term is never refused for its length.
    if (!kept.empty() && cost + c > kMaxContextCost) break;
    seen.insert(t);
    kept.emplace_back(t);
    cost += c;
  }
  return kept;
}

ordered_json turn(std::string_view role, ordered_json content) {
  ordered_json t;
  t["role"] = role;
  t["content"] = ordered_json::array({std::move(content)});
  return t;
}

ordered_json input_text(std::string text) {
  ordered_json c;
  c["type"] = "input_text";
  c["text"] = std::move(text);
  return c;
}

std::optional<std::string> non_blank_trimmed(std::string_view text) {
  std::string_view t = unicode_text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

ordered_json build_fun_asr_flash_payload(std::string_view wav, std::string_view model,
                                         std::span<const std::string> terms) {
  ordered_json messages = ordered_json::array();
  std::vector<std::string> kept = select_context_terms(terms);
  if (!kept.empty()) {
    std::string joined;
    for (const auto& term : kept) {
      if (!joined.empty()) joined += kTermSeparator;
      joined += term;
    }
    messages.push_back(turn("assistant", input_text(std::string(kAssistantContextNote))));
    messages.push_back(turn("user", input_text(fmt::format(fmt::runtime(kContextTemplate), joined))));
  }
  ordered_json audio;
  audio["type"] = "input_audio";
  audio["input_audio"] = ordered_json{{"data", "data:audio/wav;base64," + digest::base64(wav)}};
  messages.push_back(turn("user", std::move(audio)));

  ordered_json body;
  body["model"] = trimmed_or(model, kDefaultModel);
  body["input"] = ordered_json{{"messages", std::move(messages)}};
  body["parameters"] = ordered_json{{"format", "wav"}, {"sample_rate", "16000"}};
  return body;
}

std::optional<std::string> extract_flash_content_text(const json& value) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : kContentKeys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return non_blank_trimmed(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

Result<std::string> parse_fun_asr_flash_response(const json& reply) {
  for (std::string_view pointer : kTranscriptPointers) {
    json::json_pointer at{std::string(pointer)};
    if (!reply.contains(at)) continue;
    const json& found = reply.at(at);
    std::optional<std::string> text;
    if (found.is_string()) {
      text = non_blank_trimmed(found.get_ref<const std::string&>());
    } else if (found.is_object()) {
      text = extract_flash_content_text(found);
    } else if (found.is_array()) {
      std::string joined;
      for (const auto& element : found) joined += extract_flash_content_text(element).value_or("");
      text = non_blank_trimmed(joined);
    }
    if (text) return std::move(*text);
  }
  return simplified_error_or(kNoTranscript);
}

SpeechResult<std::string> AliyunFunAsrFlashClient::transcribe(const CloudServices& cloud,
                                                              std::span<const std::int16_t> samples,
                                                              std::uint32_t sample_rate, std::string_view api_key,
                                                              std::string_view model, std::span<const std::string> terms,
                                                              std::stop_token stop, rt::Clock* clock) {
  using Kind = SpeechFailure::Kind;
  audio_utils::Samples resampled = audio_utils::resample_audio(samples, sample_rate, 16000);
  if (resampled.size() > std::size_t{kMaxAudioSecs} * 16000) return speech_failed(Kind::Provider, std::string(kTooLong));
  auto wav = audio_utils::pcm16_to_wav(resampled, 16000);
  if (!wav) return speech_failed(Kind::Provider, wav.error());
  std::string_view wav_bytes(reinterpret_cast<const char*>(wav->data()), wav->size());
  double secs = estimate_wav_or_pcm16_duration_secs(*wav);
  auto limit = std::chrono::seconds(std::max<std::uint64_t>(30, static_cast<std::uint64_t>(std::ceil(secs)) + 20));
  ordered_json body = build_fun_asr_flash_payload(wav_bytes, model, terms);
  logging::info("[AliyunFunASRFlash] request_start audio_bytes={} base64_bytes={} context_terms={} timeout_secs={}",
                wav->size(), 4 * ((wav->size() + 2) / 3), terms.size(), limit.count());
  std::string url = cloud.endpoints.dashscope_http_base + std::string(kFlashPath);
  if (auto secure = check_secure_endpoint(url); !secure) return speech_failed(Kind::Provider, secure.error());

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", fmt::format("Bearer {}", api_key)},
                     {"Content-Type", "application/json"},
                     {"X-DashScope-SSE", "disable"}};
  request.body = body.dump();
  request.stop = stop;
  request.clock = clock;
  auto response = service_request::send(*cloud.network, std::move(request), {limit, limit});
  if (!response) return service_request::failed(response.error(), {kRequestTimeout, kReadTimeout, kRequestFailed});
  logging::info("[AliyunFunASRFlash] http_response status={}", response->status);
  if (!service_request::is_success(response->status)) {
    return service_request::status_failed(response->status,
                                          simplified_error(kStatusFailed, std::to_string(response->status)));
  }
  auto reply = service_request::json_body(*response);
  if (!reply) return speech_failed(Kind::Provider, simplified_error(kUnparsable, reply.error()));
  return provider_result(parse_fun_asr_flash_response(*reply));
}

}  // namespace asr::cloud::aliyun_fun_asr_flash
