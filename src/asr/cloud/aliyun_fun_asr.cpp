#include "asr/cloud/aliyun_fun_asr.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "asr/cloud/aliyun_errors.hpp"
#include "asr/cloud/client_common.hpp"
#include "asr/cloud/connect_failure.hpp"
#include "asr/cloud/connection_closed.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/ws_io.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/random_id.hpp"
#include "config/asr_catalog.hpp"
#include "config/record.hpp"
#include "net/deadline.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"

using localized::fill_placeholder;
using localized::localize_error_message;

namespace asr::cloud::aliyun_fun_asr {

namespace record = config::record;
namespace ws = asr::cloud::ws_proxy;

const record::Record<FunAsrServerHeader>& describe(record::Tag<FunAsrServerHeader>) {
  return record::described<FunAsrServerHeader>("FunAsrServerHeader", [](auto& r) {
    r.field("event", &FunAsrServerHeader::event).or_default();
    r.field("error_code", &FunAsrServerHeader::error_code).or_default();
    r.field("error_message", &FunAsrServerHeader::error_message).or_default();
  });
}
const record::Record<FunAsrSentence>& describe(record::Tag<FunAsrSentence>) {
  return record::described<FunAsrSentence>("FunAsrSentence", [](auto& r) {
    r.field("text", &FunAsrSentence::text).or_default();
    r.field("sentence_end", &FunAsrSentence::sentence_end).or_default();
  });
}
const record::Record<FunAsrOutput>& describe(record::Tag<FunAsrOutput>) {
  return record::described<FunAsrOutput>(
      "FunAsrOutput", [](auto& r) { r.field("sentence", &FunAsrOutput::sentence).or_default(); });
}
const record::Record<FunAsrServerPayload>& describe(record::Tag<FunAsrServerPayload>) {
  return record::described<FunAsrServerPayload>(
      "FunAsrServerPayload", [](auto& r) { r.field("output", &FunAsrServerPayload::output).or_default(); });
}
const record::Record<FunAsrServerMessage>& describe(record::Tag<FunAsrServerMessage>) {
  return record::described<FunAsrServerMessage>("FunAsrServerMessage", [](auto& r) {
    r.field("header", &FunAsrServerMessage::header);
    r.field("payload", &FunAsrServerMessage::payload).or_default();
  });
}

namespace {

using Kind = SpeechFailure::Kind;
constexpr std::string_view kTag = "[AliyunFunASR]";

struct VocabularyOutput {
  std::optional<std::string> vocabulary_id;
};
struct VocabularyResponse {
  std::optional<VocabularyOutput> output;
};
const record::Record<VocabularyOutput>& describe(record::Tag<VocabularyOutput>) {
  return record::described<VocabularyOutput>(
      "VocabularyOutput", [](auto& r) { r.field("vocabulary_id", &VocabularyOutput::vocabulary_id).or_default(); });
}
const record::Record<VocabularyResponse>& describe(record::Tag<VocabularyResponse>) {
  return record::described<VocabularyResponse>(
      "VocabularyResponse", [](auto& r) { r.field("output", &VocabularyResponse::output).or_default(); });
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t ascii_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : s) {
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// POST of a customization request with the session's key.
Result<net::HttpResponse> post_customization(const CloudServices& cloud, std::string_view api_key,
                                             const nlohmann::json& body) {
  std::string url = customization_url(cloud.endpoints);
  if (auto secure = check_secure_endpoint(url); !secure) return fail(secure.error());
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", fmt::format("Bearer {}", api_key)}};
  if (auto valid = check_header_values(request.headers); !valid) return fail(valid.error());
  request.body = dump(body);
  auto response = cloud.network->client().send(request);
  if (!response) return fail(response.error().message);
  return std::move(*response);
}

}  // namespace

// ---------------------------------------------------------------- protocol

std::string normalize_fun_asr_realtime_model(std::string_view model) { return trimmed_or(model, kDefaultModel); }

std::string dashscope_inference_endpoint(const ServiceEndpoints& endpoints) {
  return endpoints.dashscope_ws_base + "/api-ws/v1/inference/";
}
std::string dashscope_realtime_endpoint(const ServiceEndpoints& endpoints) {
  return endpoints.dashscope_ws_base + "/api-ws/v1/realtime";
}

std::string normalize_fun_asr_endpoint(const ServiceEndpoints& endpoints, std::string_view endpoint) {
  std::string e = trimmed_or(endpoint, dashscope_inference_endpoint(endpoints));
  if (trim_trailing_slashes(e) == dashscope_realtime_endpoint(endpoints)) return dashscope_inference_endpoint(endpoints);
  return e;
}

std::string build_run_task_payload(std::string_view task_id, std::string_view model,
                                   const std::optional<std::string>& vocabulary_id) {
  nlohmann::json parameters = {{"format", "pcm"}, {"sample_rate", 16000}};
  if (vocabulary_id && !unicode_text::trim(*vocabulary_id).empty()) parameters["vocabulary_id"] = *vocabulary_id;
  nlohmann::json message = {
      {"header", {{"action", "run-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
      {"payload",
       {{"task_group", "audio"},
        {"task", "asr"},
        {"function", "recognition"},
        {"model", model},
        {"parameters", std::move(parameters)},
        {"input", nlohmann::json::object()}}}};
  return dump(message);
}

std::string build_finish_task_payload(std::string_view task_id) {
  nlohmann::json message = {{"header", {{"action", "finish-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
                            {"payload", {{"input", nlohmann::json::object()}}}};
  return dump(message);
}

Result<FunAsrServerMessage> parse_fun_asr_event(std::string_view text) {
  auto message = record::from_text<FunAsrServerMessage>(text);
  if (!message) return fail(fmt::format("Failed to parse Fun-ASR event: {}", message.error()));
  return message;
}

std::string summarize_fun_asr_event_for_log(std::string_view text) {
  auto value = json_input::parse(text, json_input::kServiceReply);
  if (!value) return fmt::format("event=unparseable bytes={}", text.size());
  std::string event = "unknown";
  if (value->is_object()) {
    auto header = value->find("header");
    if (header != value->end() && header->is_object()) {
      auto e = header->find("event");
      if (e != header->end() && e->is_string()) event = e->get<std::string>();
    }
  }
  return fmt::format("event={} bytes={}", event, text.size());
}

// The service's complaint that audio came faster than real time allows, told
// by its own message field.
bool rate_limited(const FunAsrServerHeader& header) {
  return config::asr_catalog::message_says_rate_limited(config::asr_catalog::Service::Aliyun,
                                                        header.error_message.value_or(""));
}

std::string fun_asr_task_error(const FunAsrServerHeader& header) {
  std::string code = header.error_code.value_or("unknown");
  std::string message = header.error_message.value_or("Unknown error");
  // Left as the service said it: a replay slows down and tries again.
  if (rate_limited(header)) return fmt::format("{}: {}", code, message);
  return localize_error_message(fmt::format("阿里云 Fun-ASR 错误: {} - {}", code, message),
                                "Aliyun Fun-ASR failed. Please try again");
}

// ---------------------------------------------------------------- vocabulary

std::vector<VocabularyEntry> build_fun_asr_vocabulary_terms(const std::vector<std::string>& terms) {
  std::vector<VocabularyEntry> entries;
  std::unordered_set<std::string_view> taken;
  for (const auto& term : terms) {
    std::string_view t = unicode_text::trim(term);
    if (t.empty()) continue;
    if (is_ascii(t) ? ascii_words(t) >= 8 : unicode_text::count_chars(t) > 15) continue;
    if (taken.contains(t)) continue;
    if (entries.size() == kMaxVocabularyEntries) {
      logging::warn("{} truncating hotword vocabulary to {} entries", kTag, kMaxVocabularyEntries);
      break;
    }
    taken.insert(t);
    entries.push_back({std::string(t), 4});
  }
  return entries;
}

std::string customization_url(const ServiceEndpoints& endpoints) {
  return endpoints.dashscope_http_base + "/api/v1/services/audio/asr/customization";
}

Result<std::string> create_fun_asr_vocabulary(const CloudServices& cloud, std::string_view api_key,
                                              std::string_view model, const std::vector<VocabularyEntry>& entries) {
  logging::info("{} creating hotword vocabulary entries={}", kTag, entries.size());
  nlohmann::json vocabulary = nlohmann::json::array();
  for (const auto& e : entries) vocabulary.push_back({{"text", e.text}, {"weight", e.weight}});
  nlohmann::json body = {{"model", "speech-biasing"},
                         {"input",
                          {{"action", "create_vocabulary"},
                           {"target_model", model},
                           {"prefix", "sdict"},
                           {"vocabulary", std::move(vocabulary)}}}};
  auto response = post_customization(cloud, api_key, body);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) return fail(fmt::format("HTTP {}", response->status));
  auto parsed = record::from_text<VocabularyResponse>(response->body);
  if (!parsed) return fail(fmt::format("Failed to parse vocabulary response: {}", parsed.error()));
  if (!parsed->output || !parsed->output->vocabulary_id ||
      unicode_text::trim(*parsed->output->vocabulary_id).empty()) {
    return fail("Vocabulary response missing vocabulary_id");
  }
  return *parsed->output->vocabulary_id;
}

Status delete_fun_asr_vocabulary(const CloudServices& cloud, std::string_view api_key,
                                 std::string_view vocabulary_id) {
  if (unicode_text::trim(vocabulary_id).empty()) return {};
  nlohmann::json body = {{"model", "speech-biasing"},
                         {"input", {{"action", "delete_vocabulary"}, {"vocabulary_id", vocabulary_id}}}};
  auto response = post_customization(cloud, api_key, body);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) return fail(fmt::format("HTTP {}", response->status));
  return {};
}

void cleanup_created_vocabulary(const CloudServices& cloud, std::string_view api_key,
                                const std::optional<std::string>& vocabulary_id) {
  if (!vocabulary_id) return;
  if (auto deleted = delete_fun_asr_vocabulary(cloud, api_key, *vocabulary_id); !deleted) {
    logging::warn("{} failed to cleanup hotword vocabulary: {}", kTag, net::strip_url_from_error(deleted.error()));
  }
}

// ---------------------------------------------------------------- the session

AliyunFunAsrRealtimeStream::AliyunFunAsrRealtimeStream(std::unique_ptr<ws::ProxyWsStream> ws, CloudServices cloud,
                                                       std::string api_key, std::string model,
                                                       std::optional<std::string> vocabulary_id)
    : ws_(std::move(ws)),
      cloud_(std::move(cloud)),
      clock_(&ws_->clock()),
      api_key_(std::move(api_key)),
      task_id_("task_" + random_id::uuid_v4()),
      model_(std::move(model)),
      vocabulary_id_(std::move(vocabulary_id)) {}

AliyunFunAsrRealtimeStream::~AliyunFunAsrRealtimeStream() = default;

void AliyunFunAsrRealtimeStream::cleanup_vocabulary() {
  auto id = std::exchange(vocabulary_id_, std::nullopt);
  if (!id) return;
  if (auto deleted = delete_fun_asr_vocabulary(cloud_, api_key_, *id); !deleted) {
    logging::warn("{} failed to delete hotword vocabulary: {}", kTag, net::strip_url_from_error(deleted.error()));
  }
}

SpeechResult<std::optional<FunAsrServerMessage>> AliyunFunAsrRealtimeStream::read_server_message(std::stop_token stop) {
  auto read = ws_io::read_within(*ws_, *clock_, kReadTimeout, stop);
  using Outcome = ws_io::Read::Outcome;
  switch (read.outcome) {
    case Outcome::Stopped: return speech_failed(Kind::Provider, std::string(kStoppedMessage));
    case Outcome::TimedOut:
      closed_ = true;
      return speech_failed(Kind::TimedOut, fmt::format("WebSocket read timeout ({}s)", kReadTimeout.count()));
    case Outcome::Failed:
      closed_ = true;
      return speech_failed(Kind::Network, "WebSocket error: " + read.error);
    case Outcome::Ended: closed_ = true; return std::nullopt;
    case Outcome::Message: break;
  }
  const ws::WsMessage& m = read.message;
  switch (m.kind) {
    case ws::WsMessage::Kind::Text: {
      logging::debug("{} Received event: {}", kTag, summarize_fun_asr_event_for_log(m.data));
      auto message = parse_fun_asr_event(m.data);
      // An answer that is no event is the service's fault, not the connection's.
      if (!message) return speech_failed(Kind::Provider, std::move(message.error()));
      return std::optional(std::move(*message));
    }
    case ws::WsMessage::Kind::Close:
      if (m.close) logging::warn("{} WebSocket closed by server: code={}, reason={}", kTag, m.close->code, m.close->reason);
      closed_ = true;
      return std::nullopt;
    default:
      // Pings are answered by the websocket client itself.
      return std::nullopt;
  }
}

SpeechResult<void> AliyunFunAsrRealtimeStream::send_run_task() {
  std::string payload = build_run_task_payload(task_id_, model_, vocabulary_id_);
  logging::debug("{} Sending run-task: task_id={} model={} vocabulary={}", kTag, task_id_, model_,
                 vocabulary_id_.has_value());
  return ws_io::send_within(*ws_, ws::WsMessage::text(std::move(payload)), *clock_, kSendTimeout);
}

SpeechResult<void> AliyunFunAsrRealtimeStream::wait_for_task_started() {
  net::DeadlineStop start(*clock_, kStartTimeout);
  while (true) {
    auto message = read_server_message(start.token());
    if (!message) {
      if (start.expired()) {
        return speech_failed(Kind::TimedOut,
                             localize_error_message("阿里云 Fun-ASR 任务启动超时", "Aliyun Fun-ASR task startup timed out"));
      }
      return std::unexpected(std::move(message.error()));
    }
    if (!*message) {
      if (closed_) {
        return speech_failed(Kind::Network, localize_error_message("阿里云 Fun-ASR 任务启动前连接关闭",
                                                                   "Aliyun Fun-ASR connection closed before the task started"));
      }
      continue;
    }
    const FunAsrServerHeader& header = (*message)->header;
    if (header.event == "task-started") {
      logging::info("{} Task started", kTag);
      return {};
    }
    if (header.event == "task-failed") {
      return speech_failed(rate_limited(header) ? Kind::RateLimited : Kind::Provider, fun_asr_task_error(header));
    }
    logging::debug("{} Ignoring event before start: {}", kTag, header.event);
  }
}

SpeechResult<std::unique_ptr<AliyunFunAsrRealtimeStream>> AliyunFunAsrRealtimeStream::connect(
    const CloudServices& cloud, const std::string& api_key, std::string_view endpoint, std::string_view model,
    const std::vector<std::string>& hotwords) {
  rt::Clock& clock = cloud.network->clock();
  std::string normalized_model = normalize_fun_asr_realtime_model(model);
  std::string url = normalize_fun_asr_endpoint(cloud.endpoints, endpoint);
  std::optional<std::string> vocabulary_id;
  auto entries = build_fun_asr_vocabulary_terms(hotwords);
  if (!entries.empty()) {
    auto created = create_fun_asr_vocabulary(cloud, api_key, normalized_model, entries);
    if (created) {
      vocabulary_id = std::move(*created);
    } else {
      logging::warn("{} hotword vocabulary unavailable: {}", kTag, net::strip_url_from_error(created.error()));
    }
  }
  logging::info("{} websocket_connect_start mode={} hotwords={}", kTag, cloud.network->proxy_mode().label(),
                hotwords.size());
  ws::WsRequest request{url, {{"Authorization", fmt::format("Bearer {}", api_key)}}};
  Status buildable = check_secure_endpoint(url);
  if (buildable) buildable = check_header_values(request.headers);
  if (!buildable) {
    cleanup_created_vocabulary(cloud, api_key, vocabulary_id);
    return speech_failed(Kind::Provider, std::move(buildable.error()));
  }
  ws::ConnectOptions options;
  options.timeout = kOpenTimeout;
  options.network = cloud.network.get();
  options.clock = &clock;
  auto connected = ws::connect_ws(request, options);
  if (!connected) {
    cleanup_created_vocabulary(cloud, api_key, vocabulary_id);
    const ws::ConnectError& error = connected.error();
    if (error.timed_out) {
      return std::unexpected(connect_failure(
          error, localize_error_message("阿里云 Fun-ASR 连接超时，请检查网络", "Aliyun Fun-ASR connection timed out")));
    }
    // A refused handshake says why by its status: the keyword reduction of the
    // generic text would read "Unauthorized" as a membership sign-in problem.
    if (error.rejected) {
      return std::unexpected(connect_failure(error, aliyun_qwen_asr::format_aliyun_qwen_error_for_user(error)));
    }
    return std::unexpected(connect_failure(
        error, localize_error_message(fill_placeholder("阿里云 Fun-ASR 连接失败: {}", net::strip_url_from_error(error.message)),
                                      "Aliyun Fun-ASR connection failed")));
  }
  logging::info("{} Connected, response status: {}", kTag, connected->response.status);
  std::unique_ptr<AliyunFunAsrRealtimeStream> stream(new AliyunFunAsrRealtimeStream(
      std::move(connected->stream), cloud, api_key, std::move(normalized_model), std::move(vocabulary_id)));
  SpeechResult<void> started = stream->send_run_task();
  if (started) started = stream->wait_for_task_started();
  if (!started) {
    stream->cleanup_vocabulary();
    return std::unexpected(std::move(started.error()));
  }
  return stream;
}

SpeechResult<void> AliyunFunAsrRealtimeStream::send_audio_typed(std::span<const std::int16_t> samples) {
  // The task ended on the service's side: its connection is gone.
  if (closed_) return speech_failed(Kind::Network, "Stream is closed");
  if (samples.empty()) return {};
  return ws_io::send_within(*ws_, ws::WsMessage::binary(pcm16_le_bytes(samples)), *clock_, kSendTimeout);
}

SpeechResult<void> AliyunFunAsrRealtimeStream::flush_typed() {
  if (closed_) return {};
  logging::debug("{} Sending finish-task", kTag);
  return ws_io::send_within(*ws_, ws::WsMessage::text(build_finish_task_payload(task_id_)), *clock_, kSendTimeout);
}

SpeechResult<AsrEvent> AliyunFunAsrRealtimeStream::next_event_typed(std::stop_token stop) {
  while (true) {
    if (closed_) return AsrEvent::error(connection_closed_message(kServiceName), Kind::Network);
    auto message = read_server_message(stop);
    if (!message) return std::unexpected(std::move(message.error()));
    if (!*message) continue;
    const FunAsrServerMessage& m = **message;
    const std::string& event = m.header.event;
    if (event == "task-failed") {
      closed_ = true;
      return AsrEvent::error(fun_asr_task_error(m.header), rate_limited(m.header) ? Kind::RateLimited : Kind::Provider);
    }
    if (event == "task-started") continue;
    if (event == "task-finished") {
      closed_ = true;
      std::string& source = committed_text_.empty() ? partial_text_ : committed_text_;
      return AsrEvent::final_text(std::exchange(source, {}));
    }
    if (event == "result-generated") {
      const FunAsrSentence* sentence =
          m.payload && m.payload->output && m.payload->output->sentence ? &*m.payload->output->sentence : nullptr;
      std::string text = sentence && sentence->text ? *sentence->text : std::string();
      if (sentence && sentence->sentence_end.value_or(false)) {
        partial_text_.clear();
        committed_text_ += text;
        continue;
      }
      partial_text_ = text;
      return AsrEvent::partial(std::move(text), 0);
    }
    logging::debug("{} Ignoring event: {}", kTag, event);
  }
}

Status AliyunFunAsrRealtimeStream::close() {
  if (!closed_ && ws_) {
    (void)ws_io::send_within(*ws_, ws::WsMessage::close_with(std::nullopt), *clock_, kCloseTimeout);
  }
  closed_ = true;
  cleanup_vocabulary();
  ws_.reset();
  return {};
}

}  // namespace asr::cloud::aliyun_fun_asr
