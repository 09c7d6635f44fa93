#include "asr/cloud/stepfun_asr.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/json_record.hpp"
#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_request.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/language.hpp"
#include "asr/text_util.hpp"
#include "base/digest.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace asr::cloud::stepfun_asr {

namespace {

constexpr MessagePair kParseFailed{"阶跃星辰 ASR 返回解析失败: {}", "Failed to parse StepFun ASR response"};
constexpr MessagePair kServiceError{"阶跃星辰 ASR 识别失败: {}", "StepFun ASR failed. Please try again"};
constexpr std::string_view kNoServiceMessage = "服务返回错误";
constexpr MessagePair kClosedEarly{"阶跃星辰 ASR 连接在转写完成前中断，请重试",
                                   "StepFun ASR connection closed before transcription completed. Please try again"};
constexpr MessagePair kStatusFailed{"阶跃星辰 ASR 请求失败: HTTP {}", "StepFun ASR request failed"};
constexpr MessagePair kTimedOut{"阶跃星辰 ASR 转写超时", "StepFun ASR timed out"};
constexpr std::string_view kPath = "/audio/asr/sse";
constexpr std::string_view kDone = "[DONE]";

constexpr std::string_view kPayloadFields[] = {"type", "delta", "text", "message"};
constexpr json_record::Shape kPayloadShape{"struct StepFunSsePayload", kPayloadFields};

long long elapsed_ms(rt::Clock& clock, rt::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

}  // namespace

std::string build_stepfun_asr_url(std::string_view base_url) {
  std::string base = trim_trailing_slashes(base_url);
  if (base.ends_with(kPath)) return base;
  return base + std::string(kPath);
}

nlohmann::json build_stepfun_asr_payload(std::string_view pcm, std::string_view language, std::string_view model,
                                         std::span<const std::string> hotwords) {
  nlohmann::json format = {{"bits", 16}, {"channel", 1}, {"codec", "pcm_s16le"}, {"rate", 16000}, {"type", "pcm"}};
  nlohmann::json transcription = {{"enable_itn", true},
                                  {"hotwords", nlohmann::json(std::vector<std::string>(hotwords.begin(), hotwords.end()))},
                                  {"language", language},
                                  {"model", model}};
  return {{"audio",
           {{"data", digest::base64(pcm)},
            {"input", {{"format", std::move(format)}, {"transcription", std::move(transcription)}}}}}};
}

std::optional<SseFrame> take_next_sse_frame(std::string_view buffer) {
  std::string normal(buffer);
  text_util::replace_all(normal, "\r\n", "\n");
  auto end = normal.find("\n\n");
  if (end == std::string::npos) return std::nullopt;
  return SseFrame{normal.substr(0, end), normal.substr(end + 2)};
}

Result<std::optional<std::string>> apply_stepfun_sse_frame(std::string_view frame, std::string& accumulated) {
  std::string joined;
  bool any = false;
  while (!frame.empty()) {
    auto nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    std::string_view value = line.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (any) joined += '\n';
    joined += value;
    any = true;
  }
  if (!any) return std::optional<std::string>();
  if (unicode_text::trim(joined) == kDone) return std::optional<std::string>(accumulated);
  const json_record::Shape shapes[] = {kPayloadShape};
  auto value = json_record::parse(joined, shapes);
  Result<nlohmann::json> object = value ? json_record::as_object(*value, kPayloadShape) : fail(value.error());
  if (!object) return simplified_error(kParseFailed, object.error());
  std::optional<std::string> type, delta, text, message;
  auto read = json_record::read_optional_strings(
      *object, kPayloadShape, {{"type", &type}, {"delta", &delta}, {"text", &text}, {"message", &message}});
  if (!read) return simplified_error(kParseFailed, read.error());
  if (type == "transcript.text.delta") {
    if (delta) accumulated += *delta;
    return std::optional<std::string>();
  }
  if (type == "transcript.text.done") return std::optional<std::string>(text.value_or(""));
  if (type == "error") return simplified_error(kServiceError, message.value_or(std::string(kNoServiceMessage)));
  return std::optional<std::string>();
}

StepFunSseReader::StepFunSseReader(rt::Clock& clock) : clock_(clock), start_(clock.now()) {}

std::optional<SpeechResult<std::string>> StepFunSseReader::take_frames() {
  while (auto next = take_next_sse_frame(buffer_)) {
    buffer_ = std::move(next->rest);
    auto applied = apply_stepfun_sse_frame(next->frame, accumulated_);
    if (!applied) return SpeechResult<std::string>(speech_failed(SpeechFailure::Kind::Provider, applied.error()));
    if (!*applied) {
      if (!first_delta_logged_ && !accumulated_.empty()) {
        first_delta_logged_ = true;
        logging::info("[StepFunASR] first_delta elapsed_ms={}", elapsed_ms(clock_, start_));
      }
      continue;
    }
    std::string result = unicode_text::trim(**applied).empty() ? accumulated_ : std::move(**applied);
    logging::info("[StepFunASR] done elapsed_ms={} text_chars={}", elapsed_ms(clock_, start_),
                  unicode_text::count_chars(result));
    return SpeechResult<std::string>(std::move(result));
  }
  return std::nullopt;
}

std::optional<SpeechResult<std::string>> StepFunSseReader::feed(std::string_view bytes) {
  buffer_ += decoder_.feed(bytes);
  return take_frames();
}

SpeechResult<std::string> StepFunSseReader::finish() {
  buffer_ += decoder_.finish();
  if (!unicode_text::trim(buffer_).empty()) {
    auto applied = apply_stepfun_sse_frame(std::exchange(buffer_, {}), accumulated_);
    if (!applied) return speech_failed(SpeechFailure::Kind::Provider, applied.error());
    if (*applied) return unicode_text::trim(**applied).empty() ? accumulated_ : std::move(**applied);
  }
  // The connection ended before the service said it was done.
  return speech_failed(SpeechFailure::Kind::Network, simplified_error_or(kClosedEarly));
}

SpeechResult<std::string> StepFunAsrClient::transcribe(const CloudServices& cloud) const {
  using Kind = SpeechFailure::Kind;
  std::string key(unicode_text::trim(api_key));
  if (key.empty()) return speech_failed(Kind::Provider, std::string(kMissingApiKey));
  std::string base = trimmed_or(endpoint, cloud.endpoints.stepfun_api_base);
  std::string model_used = trimmed_or(model, kDefaultModel);
  std::string code = language::primary_language_code(language).value_or("zh");
  std::string url = build_stepfun_asr_url(base);
  if (auto secure = check_secure_endpoint(url); !secure) return speech_failed(Kind::Provider, secure.error());
  auto limit = std::chrono::seconds(transcription_time_limit_secs(static_cast<double>(pcm.size()) / 32000.0));

  StepFunSseReader reader(clock ? *clock : cloud.network->clock());
  std::optional<SpeechResult<std::string>> outcome;
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"Authorization", fmt::format("Bearer {}", key)}};
  request.body = build_stepfun_asr_payload(pcm, code, model_used, hotwords).dump();
  request.on_body = [&](std::string_view piece) {
    outcome = reader.feed(piece);
    return !outcome.has_value();
  };
  request.on_head = [](const net::HttpResponseHead& head) {
    logging::info("[StepFunASR] http_response status={}", head.status);
  };
  request.stop = stop;
  request.clock = clock;
  auto response = service_request::send(*cloud.network, std::move(request), {limit, limit});
  if (!response) return service_request::failed(response.error(), {kTimedOut, kTimedOut, {}});
  if (!service_request::is_success(response->status)) {
    return service_request::status_failed(response->status,
                                          simplified_error(kStatusFailed, std::to_string(response->status)));
  }
  if (outcome) return std::move(*outcome);
  return reader.finish();
}

}  // namespace asr::cloud::stepfun_asr
