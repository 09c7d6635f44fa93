#pragma once
// The flat correction settings that configuration files before schema
// version 3 kept at the top level of config.json. AppConfig reads them as a
// flattened sub-record so that old files can be migrated; they are never
// written, so the first write of the configuration drops them from the file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/record.hpp"

namespace config::ai_correction {

// Every key is optional: missing and null both read as absent.
struct AiCorrectionConfig {
  std::optional<bool> enable_ai_correction;
  std::optional<bool> enable_ai_correction_presshold;
  std::optional<bool> enable_ai_correction_toggle;
  std::optional<std::string> corrector_provider;
  std::optional<std::string> corrector_volcengine_endpoint;
  std::optional<std::string> corrector_volcengine_model;
  std::optional<std::string> corrector_volcengine_api_key;
  std::optional<std::string> corrector_openai_endpoint;
  std::optional<std::string> corrector_openai_model;
  std::optional<std::string> corrector_openai_api_key;
  std::optional<std::string> corrector_zhipu_endpoint;
  std::optional<std::string> corrector_zhipu_model;
  std::optional<std::string> corrector_zhipu_api_key;
  std::optional<std::string> corrector_deepseek_endpoint;
  std::optional<std::string> corrector_deepseek_model;
  std::optional<std::string> corrector_deepseek_api_key;
  std::optional<std::string> corrector_qwen_endpoint;
  std::optional<std::string> corrector_qwen_model;
  std::optional<std::string> corrector_qwen_api_key;
  std::optional<std::string> corrector_ollama_endpoint;
  std::optional<std::string> corrector_ollama_model;
  std::optional<bool> corrector_use_function_call;
  std::optional<bool> corrector_ollama_use_tools;
  std::optional<std::string> corrector_kimi_endpoint;
  std::optional<std::string> corrector_kimi_model;
  std::optional<std::string> corrector_kimi_api_key;
  std::optional<std::string> corrector_minimax_endpoint;
  std::optional<std::string> corrector_minimax_model;
  std::optional<std::string> corrector_minimax_api_key;
  std::optional<std::string> corrector_openai_compatible_endpoint;
  std::optional<std::string> corrector_openai_compatible_model;
  std::optional<std::string> corrector_openai_compatible_api_key;
  std::optional<std::string> corrector_quenlark_api_key;
  std::optional<std::uint64_t> corrector_timeout_secs;
  std::optional<std::string> corrector_system_prompt;
  std::optional<std::string> corrector_system_prompt_text;
  std::optional<std::string> corrector_user_prompt;
  std::optional<double> corrector_temperature;
  std::optional<std::uint32_t> corrector_max_output_tokens;
  std::optional<std::string> ai_chat_system_prompt;
  std::optional<bool> ai_chat_use_dictionary;
  std::optional<bool> text_normalization_enabled;
  std::optional<std::string> text_normalization_rules;
  std::optional<std::map<std::string, bool>> enabled_providers;
  std::optional<std::vector<std::string>> custom_models_quenlark;
  std::optional<std::vector<std::string>> custom_models_volcengine;
  std::optional<std::vector<std::string>> custom_models_openai;
  std::optional<std::vector<std::string>> custom_models_zhipu;
  std::optional<std::vector<std::string>> custom_models_deepseek;
  std::optional<std::vector<std::string>> custom_models_qwen;
  std::optional<std::vector<std::string>> custom_models_kimi;
  std::optional<std::vector<std::string>> custom_models_minimax;
  std::optional<std::vector<std::string>> custom_models_openai_compatible;
  std::optional<std::vector<std::string>> custom_models_ollama;
  std::optional<std::vector<std::string>> hidden_preset_models_quenlark;
  std::optional<std::vector<std::string>> hidden_preset_models_volcengine;
  std::optional<std::vector<std::string>> hidden_preset_models_openai;
  std::optional<std::vector<std::string>> hidden_preset_models_zhipu;
  std::optional<std::vector<std::string>> hidden_preset_models_deepseek;
  std::optional<std::vector<std::string>> hidden_preset_models_qwen;
  std::optional<std::vector<std::string>> hidden_preset_models_kimi;
  std::optional<std::vector<std::string>> hidden_preset_models_minimax;
  std::optional<std::vector<std::string>> hidden_preset_models_openai_compatible;
  std::optional<std::vector<std::string>> hidden_preset_models_ollama;
  std::optional<std::string> text_normalization_pattern;
  std::optional<std::string> text_normalization_replacement;
  std::optional<std::string> corrector_api_endpoint;
  std::optional<std::string> corrector_api_model;
  std::optional<std::string> corrector_api_key;

  bool operator==(const AiCorrectionConfig&) const = default;
};

const record::Record<AiCorrectionConfig>& describe(record::Tag<AiCorrectionConfig>);

}  // namespace config::ai_correction
