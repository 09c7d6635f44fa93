#include "ai/correction_setup.hpp"

#include "ai/prompt_preview.hpp"
#include "config/store/prompt.hpp"
#include "config/store/provider_accessors.hpp"
#include "memory/storage.hpp"

using config::personal_preference_for;
using config::get_provider_api_version;
using config::get_provider_endpoint;
using config::get_provider_openrouter_route;
using config::get_provider_reasoning_effort;
using config::get_provider_service_tier;
using config::select_voice_input_skills_by_name;

namespace ai::correction_setup {

bool use_function_call(const config::AppConfig& c) {
  if (c.ai && c.ai->correction && c.ai->correction->use_function_call) return *c.ai->correction->use_function_call;
  return c.legacy.corrector_use_function_call.value_or(false);
}

corrector::CorrectorConfig corrector_settings(const config::AppConfig& config, std::string_view id, std::string model,
                                              std::optional<std::string> api_key) {
  corrector::CorrectorConfig settings{std::move(model),
                                      get_provider_endpoint(config, id),
                                      std::move(api_key),
                                      get_provider_api_version(config, id),
                                      get_provider_service_tier(config, id),
                                      get_provider_reasoning_effort(config, id),
                                      std::nullopt};
  if (auto route = get_provider_openrouter_route(config, id, settings.model)) {
    settings.openrouter_route = corrector::OpenRouterRoutePreference{route->first, route->second};
  }
  return settings;
}

std::string voice_input_system_prompt(const config::AppConfig& config,
                                      const std::vector<config::skills::SkillEntry>& skills, std::string_view base,
                                      std::string_view tag, std::string_view provider_id) {
  std::optional<std::string> preference = personal_preference_for(config);
  auto level = config::skills::OrganizeLevel::from_config_str(config.voice_input_organize_level);
  std::vector<std::string> skill_names;
  if (auto name = level.skill_name()) skill_names.emplace_back(*name);
  auto level_skills = select_voice_input_skills_by_name(skills, skill_names);
  auto dictionary_file = memory::storage::load_core_memory(memory::storage::MemoryType::Dictionary);
  std::string dictionary = dictionary_file ? dictionary_file->content : std::string();
  std::string prompt = config::build_complete_prompt_v3(base, preference, level_skills, dictionary, "",
                                                        config::skills::SkillScope::VoiceInput);
  ai::prompt_preview::debug_log_voice_input_system_prompt_preview(tag, provider_id, level, base, prompt, dictionary,
                                                                  preference, "", level_skills);
  return prompt;
}

}  // namespace ai::correction_setup
