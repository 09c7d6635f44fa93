#include "ai/providers/quenlark_member.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/http_errors.hpp"

using localized::localize_error_message;

namespace ai::providers::quenlark_member {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxTimeoutSecs = 24 * 60 * 60;
constexpr std::string_view kRetryLogTag = "QuenlarkMemberVoiceInput";

bool has_content(std::optional<std::string_view> text) { return text && !unicode_text::trim(*text).empty(); }

// The usage of an answer that has a "usage" member (of any type).
net::TokenUsage usage_of(const json& usage) {
  net::TokenUsage out;
  out.prompt_tokens = token_count(member(usage, "prompt_tokens")).value_or(0);
  out.completion_tokens = token_count(member(usage, "completion_tokens")).value_or(0);
  out.total_tokens = token_count(member(usage, "total_tokens")).value_or(0);
  return out;
}

// What a status outside 200 to 299 means to a member.
corrector::CorrectionError status_error(std::uint16_t status, std::string_view body) {
  using corrector::FailureKind;
  auto with = [status](corrector::CorrectionError error, FailureKind failure) {
    error.failure = failure;
    error.status = status;
    return error;
  };
  switch (status) {
    case 429: return with(member_provider_code_error("QUOTA_EXCEEDED", kQuotaExceeded), FailureKind::Quota);
    case 403: return with(member_provider_code_error("MEMBER_ERROR", kMemberUnavailable), FailureKind::Denied);
    case 401: {
      auto expired = with(member_provider_code_error("AUTH_EXPIRED", kSessionExpired), FailureKind::Auth);
      expired.kind = corrector::CorrectionError::Kind::SessionExpired;
      return expired;
    }
    default: break;
  }
  const auto read = ai_chat::classify_error_answer(config::llm_catalog::kMemberProviderId, status, body, std::nullopt);
  return with(corrector::correction_error(
                  localize_error_message(net::format_http_error(status, body), kRequestFailedFallback))
                  .error(),
              read.kind);
}

}  // namespace

std::string build_voice_input_payload_json(const VoiceInputRequest& r) {
  json body = {{"text", r.text}};
  auto put = [&](const char* key, std::optional<std::string_view> value) {
    if (has_content(value)) body[key] = *value;
  };
  put("dictionary", r.dictionary);
  put("personal_preference", r.personal_preference);
  put("personal_memory", r.personal_memory);
  put("skills", r.skills);
  if (r.screenshot && !r.screenshot->empty()) body["screenshot"] = *r.screenshot;
  put("organize_level", r.organize_level);
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

net::HttpRequest build_voice_input_request(std::string_view base_url, std::string_view session_token,
                                                  std::string_view revision, std::string body,
                                                  std::optional<std::string_view> trace_id) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}", base_url, kVoiceInputPath);
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", fmt::format("Bearer {}", session_token), true},
                     {"Voice-Input-Revision", std::string(revision)}};
  if (trace_id) {
    if (std::string_view trimmed = unicode_text::trim(*trace_id); !trimmed.empty()) {
      request.headers.push_back({"X-Trace-ID", std::string(trimmed)});
    }
  }
  request.body = std::move(body);
  return request;
}

std::string voice_input_debug_summary(std::string_view base_url, std::string_view revision) {
  return fmt::format("url={}{}, revision={}", base_url, kVoiceInputPath, revision);
}

std::size_t trimmed_char_count(std::optional<std::string_view> text) {
  if (!text) return 0;
  return unicode_text::decode_utf8(unicode_text::trim(*text)).size();
}

corrector::CorrectionError member_provider_error(const MessagePair& message) {
  return corrector::correction_error(std::string(message.en)).error();
}

corrector::CorrectionError member_provider_code_error(std::string_view code, const MessagePair& message) {
  return corrector::correction_error(fmt::format("{}: {}", code, message.en)).error();
}

corrector::AttemptResult QuenlarkMemberProvider::correct_with_context_and_trace(const VoiceInputRequest& r) const {
  if (!session_token) {
    auto unsigned_in = member_provider_error(kNotSignedIn);
    unsigned_in.failure = corrector::FailureKind::Auth;
    return std::unexpected(std::move(unsigned_in));
  }
  std::string body = build_voice_input_payload_json(r);

  logging::info(
      "[AI] QuenlarkMember voice-input request: text_len={}, has_dict={}, has_pref={}, has_mem={}, has_skills={}, "
      "has_screenshot={}, token_len={}",
      r.text.size(), has_content(r.dictionary), has_content(r.personal_preference), has_content(r.personal_memory),
      has_content(r.skills), r.screenshot && !r.screenshot->empty(), session_token->size());
  if (logging::enabled(logging::Level::Debug)) {
    logging::debug("[AI] QuenlarkMember voice-input request details: {}", voice_input_debug_summary(base_url, r.revision));
    logging::debug(
        "[AI] QuenlarkMember voice-input system prompt: not sent by desktop; backend builds it from revision={} and "
        "organize_level={}. context_chars: text={}, dictionary={}, personal_preference={}, personal_memory={}, "
        "skills={}, screenshot_bytes={}",
        r.revision, r.organize_level.value_or("unset"), unicode_text::decode_utf8(r.text).size(),
        trimmed_char_count(r.dictionary), trimmed_char_count(r.personal_preference),
        trimmed_char_count(r.personal_memory), trimmed_char_count(r.skills), r.screenshot ? r.screenshot->size() : 0);
  }

  net::HttpRequest request =
      build_voice_input_request(base_url, *session_token, r.revision, std::move(body), r.trace_id);
  ai_chat::ModelPost post;
  post.url = std::move(request.url);
  post.headers = std::move(request.headers);
  post.body = std::move(request.body);
  // One deadline over head and body.
  post.timeout = std::chrono::seconds(std::min(r.timeout_secs, kMaxTimeoutSecs));
  post.stop = r.stop;

  auto sent = ai_chat::send(network->client(), config::llm_catalog::kMemberProviderId, std::move(post));
  if (!sent) {
    const ai_chat::SendFailure& failed = sent.error();
    if (failed.transport && failed.transport->is_timeout()) {
      // A stalled route is often a stale proxy connection: the next call gets
      // a fresh client; this one is not repeated.
      bool refreshed = network->try_refresh_client();
      network->log_quenlark_api_transport_retry(kRetryLogTag, "timeout", refreshed);
      auto timed_out = member_provider_error(kTimedOut);
      timed_out.failure = corrector::FailureKind::TimedOut;
      return std::unexpected(std::move(timed_out));
    }
    if (failed.failure.kind == corrector::FailureKind::CutBody) {
      const net::HttpError& e = *failed.transport;
      auto cut = corrector::transport_error(fmt::format("Failed to parse response JSON: {}", e.message), e);
      cut.failure = corrector::FailureKind::CutBody;
      cut.status = failed.failure.status;
      return std::unexpected(std::move(cut));
    }
    if (failed.transport) return std::unexpected(corrector::transport_error(failed.transport->message, *failed.transport));
    if (failed.failure.kind == corrector::FailureKind::BadReply) {
      return corrector::correction_error(fmt::format("Failed to parse response JSON: {}", failed.parse_error));
    }
    return std::unexpected(status_error(failed.failure.status.value_or(0), failed.body));
  }
  const ai_chat::ModelReply& response = *sent;
  const json& answer = *response.json;
  logging::info("[AI] QuenlarkMember voice-input response: status={}", status_line(response.status, response.reason));
  const json* text = member(answer, "text");
  if (text == nullptr || !text->is_string()) return corrector::correction_error("Response missing 'text' field");
  std::optional<net::TokenUsage> usage;
  if (const json* u = member(answer, "usage")) usage = usage_of(*u);
  std::string refined = text->get<std::string>();
  logging::info("[AI] QuenlarkMember voice-input: {} chars \u2192 {} chars", r.text.size(), refined.size());
  return corrector::CorrectionAnswer{std::move(refined), usage};
}

corrector::AttemptResult MemberCorrectionClient::correct(const corrector::CorrectionRequest& r) const {
  std::optional<std::string> token = r.settings.api_key;
  if (!token && session_token_) token = session_token_();
  QuenlarkMemberProvider provider{std::move(token), r.settings.model, base_url_, network_};
  VoiceInputRequest request;
  request.text = r.text;
  request.timeout_secs = r.timeout_secs;
  request.stop = r.stop;
  return provider.correct_with_context_and_trace(request);
}

}  // namespace ai::providers::quenlark_member
