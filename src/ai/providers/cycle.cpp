#include "ai/providers/cycle.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/logging.hpp"
#include "net/ai_chat.hpp"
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
  return net::payload_shape(value).dump(2, ' ', false, json::error_handler_t::replace);
}

std::string url_for_log(std::string_view url) {
  return logging::redact_key_values(net::mask_proxy_credentials(url));
}


std::unexpected<CorrectionError> transport_failure(std::string message, const net::HttpError& error) {
  return std::unexpected(corrector::transport_error(std::move(message), error));
}

using corrector::FailureKind;

const config::llm_catalog::Row& catalog_row(const ClientRow& row) { return config::llm_catalog::canonical_row(row.family); }

std::string_view base_of(const ClientRow& row, const CorrectorConfig& settings) {
  if (row.fixed_base || !settings.endpoint) {
    return row.default_base.empty() ? catalog_row(row).base : row.default_base;
  }
  return *settings.endpoint;
}

// What the catalogue's builders read of one correction call.
ai_chat::OneShotRequest one_shot(const CorrectionRequest& r) {
  const CorrectorConfig& s = r.settings;
  return {.model = s.model,
          .system_prompt = r.system_prompt,
          .text = r.text,
          .temperature = r.temperature,
          .max_tokens = r.max_tokens,
          .correction_tool = r.use_function_call,
          .reasoning_effort = s.reasoning_effort,
          .service_tier = s.service_tier,
          .route = s.openrouter_route,
          .api_version = s.api_version};
}

std::string url_of(const ClientRow& row, std::string_view base, const CorrectorConfig& settings) {
  if (row.url) return row.url(base, settings);
  ai_chat::OneShotRequest request;
  request.model = settings.model;
  request.api_version = settings.api_version;
  return ai_chat::one_shot_url(catalog_row(row), base, request);
}

}  // namespace

std::string request_url(const ClientRow& row, const CorrectorConfig& settings) {
  return url_of(row, base_of(row, settings), settings);
}

json request_body(const ClientRow& row, const CorrectionRequest& r) {
  return row.body ? row.body(r) : ai_chat::one_shot_body(catalog_row(row), one_shot(r));
}

corrector::AttemptResult run_client(const ClientRow& row, const CorrectionRequest& r, const net::Network& network) {
  const CorrectorConfig& s = r.settings;
  if (!row.missing_key.empty() && !s.api_key) {
    return corrector::correction_error(FailureKind::BadRequest, std::string(row.missing_key));
  }
  if (!row.missing_endpoint.empty() && !s.endpoint) {
    return corrector::correction_error(FailureKind::BadRequest, std::string(row.missing_endpoint));
  }
  const ClientNames& n = row.names;
  const std::string_view base = base_of(row, s);
  const std::string url = url_of(row, base, s);
  const json body = request_body(row, r);
  const std::string body_text = compact(body);

  if (logging::enabled(logging::Level::Debug)) {
    logging::write(logging::Level::Debug,
                   fmt::format(fmt::runtime(row.request_log), fmt::arg("name", n.log_name),
                               fmt::arg("url", url_for_log(url)), fmt::arg("base", url_for_log(base)),
                               fmt::arg("model", s.model), fmt::arg("function_call", r.use_function_call)));
    if (row.payload_log) logging::debug("[AI] {} request payload: {}", n.log_name, shape_for_log(body));
  }
  net::log_request_payload(n.payload_tag, body);

  auto headers = row.headers ? row.headers(s, body_text)
                             : Result<net::HttpHeaders>(ai_chat::one_shot_key_headers(catalog_row(row), s.api_key));
  if (!headers) return corrector::correction_error(FailureKind::BadRequest, std::move(headers.error()));
  ai_chat::ModelPost post;
  post.url = url;
  post.headers = std::move(*headers);
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = body_text;
  std::uint64_t secs = std::min(r.timeout_secs, kMaxTimeoutSecs);
  // One deadline over the whole exchange: a service that sends its head and
  // then stalls the body cannot hold the dictation.
  post.timeout = std::chrono::seconds(secs);
  post.stop = r.stop;

  const std::string route = row.http_route ? row.http_route(base) : std::string(n.payload_tag);
  auto sent = ai_chat::send(network.client_for_provider(route), r.provider.as_str(), std::move(post));
  if (!sent) {
    ai_chat::SendFailure& failed = sent.error();
    const FailureKind kind = failed.failure.kind;
    if (kind == FailureKind::CutBody) {
      auto cut = transport_failure(fmt::format("Failed to read {} response: {}", n.error_name, failed.transport->message),
                                   *failed.transport);
      cut.error().failure = FailureKind::CutBody;
      cut.error().status = failed.failure.status;
      return cut;
    }
    if (const auto& e = failed.transport) {
      if (e->is_timeout()) return transport_failure(fmt::format("{} timeout after {}s", n.api_name, secs), *e);
      return transport_failure(e->message, *e);
    }
    if (kind == FailureKind::BadReply) {
      return corrector::correction_error(
          fmt::format("Failed to parse {} response JSON: {}", n.error_name, failed.parse_error));
    }
    return corrector::correction_error(kind, net::format_http_error(failed.failure.status.value_or(0), failed.body),
                                       failed.failure.status);
  }
  const ai_chat::ModelReply& response = *sent;
  const json& answer = *response.json;
  if (logging::enabled(logging::Level::Debug)) {
    logging::debug("[AI] {} response received, status: {}", n.log_name, status_line(response.status, response.reason));
    if (row.body_log) logging::debug("[AI] {} response body: {}", n.log_name, shape_for_log(answer));
  }
  // `"error": null` is how some services say "no error".
  if (row.error_member_check && answer.is_object()) {
    if (auto it = answer.find("error"); it != answer.end() && !it->is_null()) {
      // A refusal or an overflow the provider names by its code in the member.
      const FailureKind kind = ai_chat::kind_by_provider_code(r.provider.as_str(), response.body).value_or(FailureKind::BadReply);
      return corrector::correction_error(kind, fmt::format("{} returned error: {}", n.api_name, compact(*it)),
                                         response.status);
    }
  }
  if (row.check_answer) {
    if (auto refused = row.check_answer(answer)) return std::unexpected(std::move(*refused));
  }
  net::ExtractedResponse extracted = row.extract(answer, r.use_function_call);
  if (extracted.content_filtered) {
    return corrector::correction_error(
        FailureKind::ContentRefused,
        fmt::format("{} content filtered ({})", n.error_name, net::content_filter_detail(extracted)), response.status);
  }
  if (!extracted.text) return corrector::correction_error(fmt::format("{} did not return valid text", n.api_name));
  return corrector::CorrectionAnswer{std::move(*extracted.text), row.usage(answer)};
}

net::ExtractedResponse extract_from_answer(const json& answer, bool) {
  return net::extract_text_from_response(answer);
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::string status_line(std::uint16_t status, std::string_view reason) {
  // HTTP/2 heads carry no reason phrase.
  if (reason.empty() && status == 200) reason = "OK";
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool text_is(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::optional<std::uint32_t> token_count(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint32_t token_sum(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

std::optional<std::int64_t> signed_integer(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t{INT64_MAX}) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

}  // namespace ai::providers
