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

namespace config::ai_correction {

// Preset API bases that other modules name as well.
inline constexpr const char* kVolcengineArkBase = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr const char* kArkCodingBase = "https://ark.cn-beijing.volces.com/api/coding/v3";
inline constexpr const char* kXaiBase = "https://api.x.ai/v1";
inline constexpr const char* kMinimaxChinaBase = "https://api.minimaxi.com/v1";
inline constexpr const char* kMinimaxInternationalBase = "https://api.minimax.io/v1";
inline constexpr const char* kOpenRouterBase = "https://openrouter.ai/api/v1";
inline constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
inline constexpr const char* kZhipuBase = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr const char* kDeepSeekBase = "https://api.deepseek.com/v1";
inline constexpr const char* kQwenBase = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr const char* kKimiBase = "https://api.moonshot.cn/v1";
inline constexpr const char* kSiliconflowBase = "https://api.siliconflow.cn/v1";
inline constexpr const char* kOpenAiCompatiblePlaceholderBase = "https://api.example.com/v1";
inline constexpr const char* kOllamaBase = "http://localhost:11434";
inline constexpr const char* kGeminiBase = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr const char* kClaudeBase = "https://api.anthropic.com/v1";
inline constexpr const char* kLmStudioBase = "http://localhost:1234/v1";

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
