#pragma once
// What a voice-input correction is made of, as the configuration and the
// memory folder give it: the prompt style, one provider's corrector settings
// and the system prompt with the user's dictionary, cleanup skill and
// preferences. Shared by dictation and the settings page's correction test, so
// that the test corrects exactly as a dictation would.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/corrector.hpp"
#include "config/app_config.hpp"
#include "config/skills/skills.hpp"

namespace ai::correction_setup {

// The maker's own model API corrects with this model, whatever is configured.
inline constexpr std::string_view kQuenlarkModel = "quenlark";

// `ai.correction.use_function_call` when set, else the legacy top-level key, else off.
bool use_function_call(const config::AppConfig& config);

// The settings of provider `id` for a corrector of `model` with `api_key`:
// endpoint, API version, service tier, reasoning effort and, for OpenRouter,
// the route pinned for the model.
corrector::CorrectorConfig corrector_settings(const config::AppConfig& config, std::string_view id, std::string model,
                                              std::optional<std::string> api_key);

// `base` with the dictionary (bullet lines; an unreadable file counts as
// empty), the cleanup skill of the configured organize level from `skills`
// and the personal preference. Its debug summary (sizes only) is logged under
// `tag`.
std::string voice_input_system_prompt(const config::AppConfig& config,
                                      const std::vector<config::skills::SkillEntry>& skills, std::string_view base,
                                      std::string_view tag, std::string_view provider_id);

}  // namespace ai::correction_setup
