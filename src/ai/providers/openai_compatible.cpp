#include "ai/providers/openai_compatible.hpp"

#include "ai/providers/cycle.hpp"
#include "config/asr_config.hpp"
#include "config/llm_catalog.hpp"
#include "net/model_family.hpp"

namespace ai::providers::openai_compatible {

std::string chat_completions_url(std::string_view endpoint) {
  // MiniMax's rule is the same one.
  return net::minimax_chat_completions_url(endpoint);
}

std::string proxy_provider_for_endpoint(std::string_view endpoint) {
  namespace catalog = config::llm_catalog;
  constexpr std::string_view kSuffix = "/chat/completions";
  std::string_view base = without_trailing_slashes(endpoint);
  if (base.ends_with(kSuffix)) base.remove_suffix(kSuffix.size());
  // The two plans that share this client keep their own routing key.
  for (std::string_view own : {std::string_view(catalog::kArkCodingBase), std::string_view(config::kStepFunApiBase)}) {
    if (base != own) continue;
    for (const auto& row : catalog::rows()) {
      if (row.family == catalog::Family::OpenAICompatible && row.base == own) return std::string(row.id);
    }
  }
  return std::string(catalog::id_of(catalog::Family::OpenAICompatible));
}

}  // namespace ai::providers::openai_compatible
