#include "ai/providers/openai_compatible.hpp"

#include "ai/providers/cycle.hpp"
#include "config/asr_config.hpp"
#include "config/store/ai_presets.hpp"
#include "net/model_family.hpp"

namespace ai::providers::openai_compatible {

std::string chat_completions_url(std::string_view endpoint) {
  // MiniMax's rule is the same one.
  return ai::common::minimax_chat_completions_url(endpoint);
}

std::string proxy_provider_for_endpoint(std::string_view endpoint) {
  constexpr std::string_view kSuffix = "/chat/completions";
  std::string_view base = without_trailing_slashes(endpoint);
  if (base.ends_with(kSuffix)) base.remove_suffix(kSuffix.size());
  if (base == config::ai_correction::kArkCodingBase) return "ark_coding";
  if (base == config::kStepFunApiBase) return "stepfun";
  return "openai_compatible";
}

}  // namespace ai::providers::openai_compatible
