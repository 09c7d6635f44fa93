#pragma once
// The language-model part of the configuration merge: the nested `ai` record
// completed from the presets (or built from the flat settings of files before
// version 3), and the flat settings rebuilt from it.
#include <cstdint>

#include "config/app_config.hpp"

namespace config {

using AiSection = decltype(AppConfig::ai);

// The `ai` record of the merged configuration; `from` is the stored version
// with 0 read as 1.
AiSection merged_ai_section(const AppConfig& stored, std::uint32_t from);
// The flat correction settings that mirror a nested record.
ai_correction::AiCorrectionConfig flat_correction_from(const AiSection& ai);
// Whether the model names used for the xAI provider differ between the two.
bool xai_model_names_differ(const AppConfig& a, const AppConfig& b);

}  // namespace config
