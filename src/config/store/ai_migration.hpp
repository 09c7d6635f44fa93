#pragma once
// The language-model part of the configuration merge: the flat correction
// settings of files before version 3 turned into the nested `ai` record, a
// stored `ai` record completed section by section, and the flat settings
// rebuilt from the nested record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/ai_correction.hpp"
#include "config/app_config.hpp"
#include "config/legacy_correction.hpp"

namespace config::ai_correction {

// A complete `ai` record from the flat settings. Cannot fail.
AiConfig migrate_to_ai_config(const AiCorrectionConfig& legacy,
                              const std::optional<std::map<std::string, bool>>& enabled_providers);
// Completes a stored `ai` record (any section may be absent). Cannot fail.
AiConfig merge_ai_config(AiConfig stored);
AiCorrectionSettings merge_correction_settings(AiCorrectionSettings stored);
CodexNetworkSettings merge_codex_network(CodexNetworkSettings stored);
MemoryLearningSettings merge_memory_learning(MemoryLearningSettings stored);
// The flat record that mirrors a nested one.
AiCorrectionConfig to_flat_config(const AiConfig& ai);

// A prompt is custom when present and, trimmed, unlike the default correction prompt.
bool is_custom_prompt(const std::optional<std::string>& prompt);

}  // namespace config::ai_correction

namespace config {

using AiSection = std::optional<ai_correction::AiConfig>;

// The `ai` record of the merged configuration; `from` is the stored version
// with 0 read as 1.
AiSection merged_ai_section(const AppConfig& stored, std::uint32_t from);
// The flat correction settings that mirror the merged `ai` record.
ai_correction::AiCorrectionConfig flat_correction_from(const AiSection& ai);
// Whether the model names used for the xAI provider differ between the two.
bool xai_model_names_differ(const AppConfig& a, const AppConfig& b);

}  // namespace config
