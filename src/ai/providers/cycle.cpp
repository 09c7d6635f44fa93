#include "ai/providers/cycle.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "net/http_errors.hpp"
#include "net/proxy.hpp"

namespace ai::providers {

namespace {

using nlohmann::json;
using corrector::CorrectionError;

// A limit no correction needs, so that a huge setting cannot overflow.
constexpr std::uint64_t kMaxTimeoutSecs = 24 * 60 * 60;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The body's shape for a debug line: sizes instead of texts.
std::string shape_for_log(const json& value) {
  return ai::common::payload_shape(value).dump(2, ' ', false, json::error_handler_t::replace);
}

std::string url_for_log(std::string_view url) {
  return logging::redact_key_values(ai::common::mask_proxy_credentials(url));
}

std::string status_line(const ai::common::HttpResponse& response) {
  std::string_view reason = response.reason;
  if (reason.empty() && response.status == 200) reason = "OK";
  return reason.empty() ? std::to_string(response.status) : fmt::format("{} {}", response.status, reason);
}

std::unexpected<CorrectionError> transport_failure(std::string message, const ai::common::HttpError& error) {
  return std::unexpected(CorrectionError{std::move(message), error});
}

}  // namespace

corrector::AttemptResult run_correction_cycle(const CycleRequest& r, const json& body) {
  const ClientNames& n = r.names;
  if (logging::enabled(logging::Level::Debug)) {
    logging::debug("[AI] {} request to {} with model {}, function_call={}", n.log_name, url_for_log(r.url), r.model,
                   r.use_function_call);
    logging::debug("[AI] {} request payload: {}", n.log_name, shape_for_log(body));
  }
  ai::common::log_request_payload(n.payload_tag, body);

  ai::common::HttpRequest request;
  request.method = "POST";
  request.url = r.url;
  request.headers = r.headers;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = compact(body);
  std::uint64_t secs = std::min(r.timeout_secs, kMaxTimeoutSecs);
  // One deadline over the whole exchange: a service that sends its head and
  // then stalls the body cannot hold the dictation.
  request.timeout = std::chrono::seconds(secs);
  request.stop = r.stop;
  std::optional<std::uint16_t> head_status;
  request.on_head = [&](const ai::common::HttpResponseHead& head) { head_status = head.status; };

  auto sent = ai::common::get_http_client_for_provider(r.http_provider).send(request);
  if (!sent) {
    const ai::common::HttpError& e = sent.error();
    if (e.is_timeout()) return transport_failure(fmt::format("{} API timeout after {}s", n.error_name, secs), e);
    if (e.kind == ai::common::HttpError::Kind::Body && head_status) {
      if (*head_status < 200 || *head_status > 299) return corrector::correction_error(ai::common::format_http_error(*head_status, ""));
      return transport_failure(fmt::format("Failed to read {} response: {}", n.error_name, e.message), e);
    }
    return transport_failure(e.message, e);
  }
  const ai::common::HttpResponse& response = *sent;
  if (response.status < 200 || response.status > 299) {
    return corrector::correction_error(ai::common::format_http_error(response.status, response.body));
  }
  auto read = json_input::parse(response.body, json_input::kServiceReply);
  if (!read) {
    return corrector::correction_error(fmt::format("Failed to parse {} response JSON: {}", n.error_name, read.error()));
  }
  const json& answer = *read;
  if (logging::enabled(logging::Level::Debug)) {
    logging::debug("[AI] {} response received, status: {}", n.log_name, status_line(response));
    logging::debug("[AI] {} response body: {}", n.log_name, shape_for_log(answer));
  }
  // `"error": null` is how some services say "no error".
  if (answer.is_object()) {
    if (auto it = answer.find("error"); it != answer.end() && !it->is_null()) {
      return corrector::correction_error(fmt::format("{} API returned error: {}", n.error_name, compact(*it)));
    }
  }
  ai::common::ExtractedResponse extracted =
      r.extract ? r.extract(answer) : ai::common::extract_text_from_response(answer);
  if (extracted.content_filtered) {
    return corrector::correction_error(
        fmt::format("{} content filtered ({})", n.error_name, ai::common::content_filter_detail(extracted)));
  }
  std::optional<ai::common::TokenUsage> usage = ai::common::extract_usage_from_response(answer);
  if (!extracted.text) return corrector::correction_error(fmt::format("{} API did not return valid text", n.error_name));
  return corrector::CorrectionAnswer{std::move(*extracted.text), usage};
}

ai::common::HttpHeader bearer_authorization(std::string_view key) {
  return {"Authorization", fmt::format("Bearer {}", key)};
}

json return_correction_parameters() {
  return {
      {"type", "object"},
      {"properties",
       {{"status",
         {{"type", "string"},
          {"enum", json::array({"ok", "filtered"})},
          {"description",
           "Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the "
           "original text must be kept."}}},
        {"text",
         {{"type", "string"},
          {"description",
           "The corrected transcription text, or the original text when status is filtered or no change is "
           "required."}}},
        {"reason",
         {{"type", "string"}, {"description", "Optional explanation when status is filtered. Leave empty otherwise."}}}}},
      {"required", json::array({"status", "text"})},
  };
}

namespace {
constexpr std::string_view kToolDescription = "Return the correction result for the transcription as structured data.";
}

json return_correction_tool() {
  return {{"type", "function"},
          {"name", ai::common::kCorrectionToolName},
          {"description", kToolDescription},
          {"parameters", return_correction_parameters()}};
}

json return_correction_chat_tool() {
  return {{"type", "function"},
          {"function",
           {{"name", ai::common::kCorrectionToolName},
            {"description", kToolDescription},
            {"parameters", return_correction_parameters()}}}};
}

json return_correction_chat_tool_choice() {
  return {{"type", "function"}, {"function", {{"name", ai::common::kCorrectionToolName}}}};
}

json chat_messages(std::string_view system_prompt, std::string_view text, bool use_function_call) {
  auto content = [&](std::string_view value) -> json {
    if (!use_function_call) return value;
    return json::array({{{"type", "text"}, {"text", value}}});
  };
  return json::array({{{"role", "system"}, {"content", content(system_prompt)}},
                      {{"role", "user"}, {"content", content(text)}}});
}

}  // namespace ai::providers
