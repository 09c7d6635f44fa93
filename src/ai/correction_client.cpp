#include "ai/correction_client.hpp"

#include <fmt/core.h>

#include "base/unicode_text.hpp"
#include "net/http_client.hpp"

namespace ai::corrector {

namespace {

// Lower case for matching against ASCII ids: of the characters outside ASCII
// only KELVIN SIGN lower-cases to an ASCII letter.
std::string lower_for_match(std::string_view id) {
  std::u32string chars = unicode_text::decode_utf8(id);
  for (char32_t& c : chars) {
    if (c >= U'A' && c <= U'Z') c += 0x20;
    if (c == U'\u212A') c = U'k';
  }
  return unicode_text::encode_utf8(chars);
}

}  // namespace

Result<CorrectorProvider> CorrectorProvider::from_str(std::string_view id) {
  if (const auto* row = config::llm_catalog::find(lower_for_match(id))) return CorrectorProvider{row->family};
  return fail(fmt::format("Unknown corrector provider: {}", id));
}

std::string_view CorrectorProvider::as_str() const { return config::llm_catalog::id_of(value); }

bool CorrectorProvider::strips_thinking_blocks() const {
  return config::llm_catalog::canonical_row(value).think_tags != config::llm_catalog::ThinkTags::Kept;
}

CorrectionError transport_error(std::string message, const net::HttpError& error) {
  return CorrectionError{std::move(message), error, CorrectionError::Kind::Failed,
                         ai_chat::transport_failure_kind(error), std::nullopt};
}

bool is_retryable(const CorrectionError& error) {
  // A body cut on the way counts: a correction's answer is short.
  const bool broke = error.failure == FailureKind::Transport || error.failure == FailureKind::CutBody;
  return broke && error.transport && net::is_retryable_http_client_error(*error.transport);
}

}  // namespace ai::corrector
