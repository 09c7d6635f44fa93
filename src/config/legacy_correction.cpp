#include "config/legacy_correction.hpp"

namespace config::ai_correction {

const record::Record<AiCorrectionConfig>& describe(record::Tag<AiCorrectionConfig>) {
  using S = AiCorrectionConfig;
  return record::described<S>("AiCorrectionConfig", [](auto& r) {
    r.field("enable_ai_correction", &S::enable_ai_correction);
    r.field("enable_ai_correction_presshold", &S::enable_ai_correction_presshold);
    r.field("enable_ai_correction_toggle", &S::enable_ai_correction_toggle);
    r.field("corrector_provider", &S::corrector_provider);
    r.field("corrector_volcengine_endpoint", &S::corrector_volcengine_endpoint);
    r.field("corrector_volcengine_model", &S::corrector_volcengine_model);
    r.field("corrector_volcengine_api_key", &S::corrector_volcengine_api_key);
    r.field("corrector_openai_endpoint", &S::corrector_openai_endpoint);
    r.field("corrector_openai_model", &S::corrector_openai_model);
    r.field("corrector_openai_api_key", &S::corrector_openai_api_key);
    r.field("corrector_zhipu_endpoint", &S::corrector_zhipu_endpoint);
    r.field("corrector_zhipu_model", &S::corrector_zhipu_model);
    r.field("corrector_zhipu_api_key", &S::corrector_zhipu_api_key);
    r.field("corrector_deepseek_endpoint", &S::corrector_deepseek_endpoint);
    r.field("corrector_deepseek_model", &S::corrector_deepseek_model);
    r.field("corrector_deepseek_api_key", &S::corrector_deepseek_api_key);
    r.field("corrector_qwen_endpoint", &S::corrector_qwen_endpoint);
    r.field("corrector_qwen_model", &S::corrector_qwen_model);
    r.field("corrector_qwen_api_key", &S::corrector_qwen_api_key);
    r.field("corrector_ollama_endpoint", &S::corrector_ollama_endpoint);
    r.field("corrector_ollama_model", &S::corrector_ollama_model);
    r.field("corrector_use_function_call", &S::corrector_use_function_call);
    r.field("corrector_ollama_use_tools", &S::corrector_ollama_use_tools);
    r.field("corrector_kimi_endpoint", &S::corrector_kimi_endpoint);
    r.field("corrector_kimi_model", &S::corrector_kimi_model);
    r.field("corrector_kimi_api_key", &S::corrector_kimi_api_key);
    r.field("corrector_minimax_endpoint", &S::corrector_minimax_endpoint);
    r.field("corrector_minimax_model", &S::corrector_minimax_model);
    r.field("corrector_minimax_api_key", &S::corrector_minimax_api_key);
    r.field("corrector_openai_compatible_endpoint", &S::corrector_openai_compatible_endpoint);
    r.field("corrector_openai_compatible_model", &S::corrector_openai_compatible_model);
    r.field("corrector_openai_compatible_api_key", &S::corrector_openai_compatible_api_key);
    r.field("corrector_quenlark_api_key", &S::corrector_quenlark_api_key);
    r.field("corrector_timeout_secs", &S::corrector_timeout_secs);
    r.field("corrector_system_prompt", &S::corrector_system_prompt);
    r.field("corrector_system_prompt_text", &S::corrector_system_prompt_text);
    r.field("corrector_user_prompt", &S::corrector_user_prompt);
    r.field("corrector_temperature", &S::corrector_temperature);
    r.field("corrector_max_output_tokens", &S::corrector_max_output_tokens);
    r.field("ai_chat_system_prompt", &S::ai_chat_system_prompt);
    r.field("ai_chat_use_dictionary", &S::ai_chat_use_dictionary);
    r.field("text_normalization_enabled", &S::text_normalization_enabled);
    r.field("text_normalization_rules", &S::text_normalization_rules);
    r.field("enabled_providers", &S::enabled_providers);
    r.field("custom_models_quenlark", &S::custom_models_quenlark);
    r.field("custom_models_volcengine", &S::custom_models_volcengine);
    r.field("custom_models_openai", &S::custom_models_openai);
    r.field("custom_models_zhipu", &S::custom_models_zhipu);
    r.field("custom_models_deepseek", &S::custom_models_deepseek);
    r.field("custom_models_qwen", &S::custom_models_qwen);
    r.field("custom_models_kimi", &S::custom_models_kimi);
    r.field("custom_models_minimax", &S::custom_models_minimax);
    r.field("custom_models_openai_compatible", &S::custom_models_openai_compatible);
    r.field("custom_models_ollama", &S::custom_models_ollama);
    r.field("hidden_preset_models_quenlark", &S::hidden_preset_models_quenlark);
    r.field("hidden_preset_models_volcengine", &S::hidden_preset_models_volcengine);
    r.field("hidden_preset_models_openai", &S::hidden_preset_models_openai);
    r.field("hidden_preset_models_zhipu", &S::hidden_preset_models_zhipu);
    r.field("hidden_preset_models_deepseek", &S::hidden_preset_models_deepseek);
    r.field("hidden_preset_models_qwen", &S::hidden_preset_models_qwen);
    r.field("hidden_preset_models_kimi", &S::hidden_preset_models_kimi);
    r.field("hidden_preset_models_minimax", &S::hidden_preset_models_minimax);
    r.field("hidden_preset_models_openai_compatible", &S::hidden_preset_models_openai_compatible);
    r.field("hidden_preset_models_ollama", &S::hidden_preset_models_ollama);
    r.field("text_normalization_pattern", &S::text_normalization_pattern);
    r.field("text_normalization_replacement", &S::text_normalization_replacement);
    r.field("corrector_api_endpoint", &S::corrector_api_endpoint);
    r.field("corrector_api_model", &S::corrector_api_model);
    r.field("corrector_api_key", &S::corrector_api_key);
  });
}

}  // namespace config::ai_correction
