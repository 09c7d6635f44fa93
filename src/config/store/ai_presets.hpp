#pragma once
// The built-in language-model provider presets, the defaults of the AI part
// of the configuration with its three default prompts, and the completion of
// stored provider records from the presets.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ai_correction.hpp"
#include "config/app_config.hpp"
#include "config/legacy_correction.hpp"
#include "config/llm_catalog.hpp"

namespace config::ai_correction {

// Preset API bases that other modules name as well (the catalogue's).
using llm_catalog::kArkCodingBase;
using llm_catalog::kClaudeBase;
using llm_catalog::kDeepSeekBase;
using llm_catalog::kGeminiBase;
using llm_catalog::kKimiBase;
using llm_catalog::kLmStudioBase;
using llm_catalog::kMinimaxChinaBase;
using llm_catalog::kMinimaxInternationalBase;
using llm_catalog::kOllamaBase;
using llm_catalog::kOpenAiBase;
using llm_catalog::kOpenAiCompatiblePlaceholderBase;
using llm_catalog::kOpenRouterBase;
using llm_catalog::kQwenBase;
using llm_catalog::kSiliconflowBase;
using llm_catalog::kVolcengineArkBase;
using llm_catalog::kXaiBase;
using llm_catalog::kZhipuBase;

// The default correction, formatter and voice-assistant prompts.
extern const std::string_view kDefaultCorrectionPrompt;
extern const std::string_view kDefaultFormatterPrompt;
extern const std::string_view kDefaultAssistantPrompt;

// One ordinary provider slot of the table, in stored key order.
struct ProviderSlot {
  const char* id;
  std::optional<AiProviderConfig> AiProviders::*member;
};
// The 24 slots that hold an AiProviderConfig.
const std::vector<ProviderSlot>& provider_slots();
const std::optional<AiProviderConfig>* find_provider_slot(const AiProviders& providers, std::string_view id);
std::optional<AiProviderConfig>* find_provider_slot(AiProviders& providers, std::string_view id);

// The providers that had their own flat correction keys before version 3,
// with the flat keys of each; one table for the migration, the flat mirror
// and the accessors' fallback.
struct FlatProviderFields {
  const char* id;
  std::optional<AiProviderConfig> AiProviders::*slot;
  std::optional<std::string> AiCorrectionConfig::*endpoint;
  std::optional<std::string> AiCorrectionConfig::*model;
  std::optional<std::string> AiCorrectionConfig::*api_key;  // null: the provider takes no key
  std::optional<std::vector<std::string>> AiCorrectionConfig::*custom_models;
  const char* preset_model;  // what a former single model is compared with
};
const std::vector<FlatProviderFields>& flat_provider_fields();

// The preset table.
AiProviders default_ai_providers();
// The `ai` record of a new configuration.
AiConfig default_ai_config();
// The flat correction record of a new configuration, with the default prompts.
AiCorrectionConfig default_ai_correction_config();
// A new configuration: the records' defaults with the AI defaults in place.
}  // namespace config::ai_correction

namespace config {
AppConfig default_config();
}  // namespace config

namespace config::ai_correction {

// Providers built from the flat settings of a file before version 3.
AiProviders build_ai_providers(const AiCorrectionConfig& legacy,
                               const std::optional<std::map<std::string, bool>>& enabled_providers);
// Keeps a user's own former single model as a custom model.
std::optional<std::vector<std::string>> migrate_custom_models(const std::optional<std::vector<std::string>>& list,
                                                              const std::optional<std::string>& user_model,
                                                              const std::string& preset_model);
// Renames of retired model ids, in place.
void normalize_qwen_model(std::optional<std::string>& model);
void normalize_xai_model(std::optional<std::string>& model);

// Completes one stored record from its preset.
AiProviderConfig merge_provider_with_defaults(AiProviderConfig stored, AiProviderConfig preset);
// Completes the whole provider table from the presets.
AiProviders merge_providers_with_defaults(AiProviders stored);
// The usable (non-blank) model stored for a provider id.
std::optional<std::string> get_model(const AiProviders& providers, std::string_view id);

}  // namespace config::ai_correction
