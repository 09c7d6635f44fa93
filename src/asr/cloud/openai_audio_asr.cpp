#include "asr/cloud/openai_audio_asr.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_request.hpp"
#include "asr/language.hpp"
#include "base/digest.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "net/http_errors.hpp"

using localized::localize_error_message;

namespace asr::cloud::openai_audio_asr {

namespace {

constexpr std::string_view kTooLarge = "{} ASR 音频过长: Base64 后 {} 字节，超过 {} 字节限制";
constexpr std::string_view kTooLargeFallback = "ASR audio is too large";
constexpr MessagePair kStatusFailed{"{} ASR 请求失败: HTTP {}", "ASR request failed"};
constexpr MessagePair kTimedOut{"{} ASR 转写超时", "ASR transcription timed out"};
constexpr MessagePair kNoTranscript{"OpenAI 兼容 ASR 未返回有效文本", "ASR returned no transcript"};
constexpr MessagePair kFormFailed{"构建 ASR 音频表单失败: {}", "Failed to build the ASR upload form"};
constexpr std::string_view kCompletionsSuffix = "/chat/completions";
constexpr std::string_view kTranscriptionsSuffix = "/audio/transcriptions";
// The request paths of an endpoint a user gives whole (the interface's own,
// or the transcription path of an OpenAI-style API): used as given, never
// taken for a base to append to.
constexpr std::string_view kWholeEndpointPaths[] = {kCompletionsSuffix, kTranscriptionsSuffix};

constexpr std::string_view kOtherProviderName = "OpenAI 兼容";

std::string_view display_name(std::string_view provider) {
  if (config::asr_catalog::is(provider, config::asr_catalog::Service::Mimo)) return "小米 MiMo";
  if (provider == kCustomProvider) return "自定义语音识别服务商";
  return kOtherProviderName;
}

// What of an error answer is read: enough for the service's own message.
constexpr std::size_t kErrorBodyBytes = 16 * 1024;
constexpr std::size_t kServerMessageBytes = 300;

// An error status's text, with the service's own message where it gave one
// (a wrong key says so itself, which the bare status does not).
std::unexpected<std::string> status_text(std::string_view name, std::uint16_t status, std::string_view body) {
  auto base = simplified_error(fmt::format(fmt::runtime(kStatusFailed.raw), name, status), kStatusFailed.fallback);
  auto server = net::extract_api_error_message(body);
  if (!server) return base;
  std::string message = net::strip_url_from_error(unicode_text::trim(*server));
  if (message.size() > kServerMessageBytes) {
    message.resize(unicode_text::valid_utf8_prefix(std::string_view(message).substr(0, kServerMessageBytes)));
    message += "…";
  }
  if (message.empty()) return base;
  std::string zh = fmt::format("{}：{}", base.error(), message);
  std::string en = fmt::format("{} (HTTP {}): {}", base.error(), status, message);
  return fail(std::string(edition::text(zh, en)));
}

// The file name of the clip's part: the transcription interfaces tell the
// format by its extension, so it follows the MIME subtype ("audio/wav" gives
// "audio.wav").
std::string clip_file_name(std::string_view mime_type) {
  std::string_view subtype = mime_type.substr(mime_type.find('/') + 1);
  if (subtype.starts_with("x-")) subtype.remove_prefix(2);
  return fmt::format("audio.{}", subtype.empty() ? "wav" : subtype);
}

}  // namespace

bool names_transcription_interface(std::string_view url) {
  std::string base = trim_trailing_slashes(url);
  return base.size() > kTranscriptionsSuffix.size() && base.ends_with(kTranscriptionsSuffix);
}

service_request::ClipForm build_transcription_form(std::string_view audio, std::string_view mime_type,
                                                   std::string_view model, std::string_view language) {
  service_request::ClipForm form{std::string(audio), clip_file_name(mime_type), mime_type, {{"model", std::string(model)}}};
  // The interface takes a language code or none at all: "auto" is not one.
  if (!language.empty() && language != "auto") form.fields.emplace_back("language", std::string(language));
  form.fields.emplace_back("response_format", "json");
  return form;
}

std::string build_chat_completions_url(std::string_view base_url) {
  std::string base = trim_trailing_slashes(base_url);
  for (std::string_view whole : kWholeEndpointPaths) {
    if (base.size() > whole.size() && base.ends_with(whole)) return base;
  }
  return base + std::string(kCompletionsSuffix);
}

nlohmann::json build_openai_audio_asr_payload(std::string_view audio, std::string_view mime_type,
                                              std::string_view model, std::string_view language) {
  std::string data_url = fmt::format("data:{};base64,{}", mime_type, digest::base64(audio));
  nlohmann::json content = {{"type", "input_audio"}, {"input_audio", {{"data", std::move(data_url)}}}};
  return {
      {"model", model},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", nlohmann::json::array({std::move(content)})}}})},
      {"asr_options", {{"language", language}}},
  };
}

Result<std::string> parse_openai_audio_asr_response(const nlohmann::json& answer) {
  static const nlohmann::json::json_pointer kContent("/choices/0/message/content");
  if (answer.contains(kContent)) {
    const auto& content = answer.at(kContent);
    if (content.is_string()) return content.get<std::string>();
  }
  return fail(localize_error_message(kNoTranscript.raw, kNoTranscript.fallback));
}

std::string normalize_mimo_language(const std::optional<std::string>& language) {
  if (!language) return "auto";
  std::string lang = unicode_text::ascii_lower(unicode_text::trim(*language));
  if (lang.empty() || unicode_text::count_chars(lang) == 1 || lang == "auto") return "auto";
  if (lang.starts_with("zh")) return "zh";
  if (lang.starts_with("en")) return "en";
  return "auto";
}

std::string normalize_custom_openai_language(const std::optional<std::string>& language) {
  return language::primary_language_code(language).value_or("auto");
}

SpeechResult<std::string> OpenAiAudioAsrClient::transcribe(const CloudServices& cloud) const {
  using Kind = SpeechFailure::Kind;
  std::string_view name = display_name(provider);
  // The base64 text is 4/3 of the clip, padded to whole groups of four.
  std::uint64_t base64_bytes = 4 * ((audio.size() + 2) / 3);
  if (max_base64_bytes && base64_bytes > *max_base64_bytes) {
    return speech_failed(Kind::Provider,
                         simplified_error(fmt::format(fmt::runtime(kTooLarge), name, base64_bytes, *max_base64_bytes),
                                          kTooLargeFallback));
  }
  std::string url = build_chat_completions_url(base_url);
  const bool form = names_transcription_interface(url);
  std::uint64_t limit_secs = transcription_time_limit_secs(estimate_wav_or_pcm16_duration_secs(audio));
  logging::info("[OpenAiAudioASR] request_start provider={} audio_bytes={} base64_bytes={} timeout_secs={}", provider,
                audio.size(), base64_bytes, limit_secs);
  if (auto secure = check_secure_endpoint(url); !secure) return speech_failed(Kind::Provider, secure.error());

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  if (form) {
    // The address names the transcription interface: it takes the clip as a
    // file upload and answers {"text": …}, not a chat completion.
    auto parts = service_request::clip_form_parts(build_transcription_form(audio, mime_type, model, language));
    if (!parts) return speech_failed(Kind::Provider, simplified_error(kFormFailed, parts.error()));
    request.multipart = std::move(*parts);
  } else {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = build_openai_audio_asr_payload(audio, mime_type, model, language).dump();
  }
  if (use_bearer) {
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
  } else {
    request.headers.push_back({"api-key", std::string(api_key)});
  }
  request.stop = stop;
  request.clock = clock;
  // The answer comes only once the service has transcribed the whole clip,
  // so the head gets the same limit as the body.
  auto limit = std::chrono::seconds(limit_secs);
  auto response = service_request::send(*cloud.network, std::move(request), {limit, limit, kErrorBodyBytes});
  if (!response) return service_request::failed(response.error(), {kTimedOut, kTimedOut, {}}, name);
  logging::info("[OpenAiAudioASR] http_response provider={} status={}", provider, response->status);
  if (!service_request::is_success(response->status)) {
    return service_request::status_failed(response->status, status_text(name, response->status, response->body));
  }
  if (form) return provider_result(service_request::transcript_text(*response, kNoTranscript));
  auto answer = service_request::json_body(*response);
  if (!answer) return speech_failed(Kind::Provider, answer.error());
  return provider_result(parse_openai_audio_asr_response(*answer));
}

}  // namespace asr::cloud::openai_audio_asr
