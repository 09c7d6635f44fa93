#include "ai/correction_client.hpp"

#include <fmt/core.h>

#include <array>
#include <span>

#include "base/unicode_text.hpp"
#include "net/http_errors.hpp"

namespace ai::corrector {

namespace {

using P = CorrectorProvider;

struct ProviderId {
  std::string_view id;
  P::Value value;
};

// Canonical ids first, in the order of the kinds.
constexpr std::array<ProviderId, P::kCount> kCanonicalIds{{
    {"volcengine", P::Volcengine},
    {"openai", P::OpenAI},
    {"zhipu", P::Zhipu},
    {"deepseek", P::DeepSeek},
    {"qwen", P::Qwen},
    {"ollama", P::Ollama},
    {"local_codex", P::LocalCodex},
    {"kimi", P::Kimi},
    {"minimax", P::Minimax},
    {"siliconflow", P::Siliconflow},
    {"openai_compatible", P::OpenAICompatible},
    {"openrouter", P::OpenRouter},
    {"quenlark", P::Quenlark},
    {"plinva_member", P::QuenlarkMember},
    {"gemini", P::Gemini},
    {"claude", P::Claude},
    {"azure_openai", P::AzureOpenAI},
    {"custom_api", P::CustomApi},
    {"lm_studio", P::LmStudio},
    {"mimo", P::Mimo},
    {"mimo_token_plan", P::MimoTokenPlan},
    {"minimax_token_plan", P::MinimaxTokenPlan},
}};

constexpr std::array<ProviderId, 6> kAliases{{
    {"xai", P::OpenAICompatible},
    {"stepfun", P::OpenAICompatible},
    {"ark_coding", P::OpenAICompatible},
    {"codex", P::LocalCodex},
    {"codex_oauth", P::LocalCodex},
    {"quenlark_member", P::QuenlarkMember},
}};

constexpr std::string_view kCustomProviderPrefix = "custom_provider_";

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
  std::string lowered = lower_for_match(id);
  for (const auto& table : {std::span<const ProviderId>(kCanonicalIds), std::span<const ProviderId>(kAliases)}) {
    for (const auto& row : table) {
      if (row.id == lowered) return CorrectorProvider{row.value};
    }
  }
  if (lowered.starts_with(kCustomProviderPrefix)) return CorrectorProvider{OpenAICompatible};
  return fail(fmt::format("Unknown corrector provider: {}", id));
}

std::string_view CorrectorProvider::as_str() const { return kCanonicalIds[value].id; }

bool CorrectorProvider::strips_thinking_blocks() const {
  switch (value) {
    case Volcengine:
    case Ollama:
    case Minimax:
    case Siliconflow:
    case OpenAICompatible:
    case OpenRouter:
    case CustomApi:
    case LmStudio:
    case MinimaxTokenPlan: return true;
    default: return false;
  }
}

bool is_retryable(const CorrectionError& error) {
  // A time-out has spent the request's whole limit: a second try would make
  // the user wait for the text as long again.
  if (error.transport) {
    return !error.transport->is_timeout() && ai::common::is_retryable_http_client_error(*error.transport);
  }
  const std::string lowered = unicode_text::ascii_lower(error.message);
  if (lowered.find("timeout") != std::string::npos || lowered.find("timed out") != std::string::npos) return false;
  return ai::common::is_retryable_transport_error(error.message);
}

}  // namespace ai::corrector
