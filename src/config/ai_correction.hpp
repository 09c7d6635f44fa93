#pragma once
// The AI section of config.json (`ai`): correction settings, the provider
// table with its provider records, the voice assistant's and the chat page's
// model choices, the total-recall and Codex network settings, the personal
// preference and two snapshots the front end keeps while it moves the user's
// choices onto and off the member service.
//
// Readers fill nothing in: a missing or null key is an absent field, and the
// configuration store settles absent values when it loads the file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/asr_config.hpp"
#include "config/network_config.hpp"
#include "config/record.hpp"
#include "config/total_recall_config.hpp"

namespace config::ai_correction {

// `correction`: the first five keys are written as null while absent, the
// other seven left out.
struct AiCorrectionSettings {
  std::optional<bool> enabled;
  std::optional<bool> enabled_presshold;  // older layout; folded into `enabled` on loading
  std::optional<bool> enabled_toggle;     // older layout; folded into `enabled` on loading
  std::optional<std::string> provider;
  std::optional<bool> use_function_call;
  std::optional<bool> use_custom_prompt;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<double> temperature;  // not finite: written as null
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_text;
  std::optional<std::string> user_prompt;

  bool operator==(const AiCorrectionSettings&) const = default;

  // Correction on, answered as plain text.
  static AiCorrectionSettings defaults();
};

// Where OpenRouter sends requests for one model; both keys left out while
// absent.
struct OpenRouterRoutePreference {
  std::optional<std::string> mode;  // "auto" (also absent), "prefer" or "only"
  std::optional<std::string> provider_tag;

  bool operator==(const OpenRouterRoutePreference&) const = default;
};

// A saved model profile of the local Codex runtime; the first three keys are
// required, also in the array form.
struct LocalCodexSavedProfile {
  std::string id;
  std::string model;
  std::string reasoning_effort;
  std::optional<std::string> service_tier;  // left out while absent

  bool operator==(const LocalCodexSavedProfile&) const = default;
};

// A provider the user added, selected by its `id` (ids of selectable entries
// begin with "custom_provider_"). Only `id` is required.
struct CustomProvider {
  std::string id;
  std::string name;
  std::optional<bool> enabled;  // absent counts as on
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::vector<std::string> models;
  std::optional<std::string> reasoning_effort;  // left out while absent

  bool operator==(const CustomProvider&) const = default;
};

// One provider of the table. The first four keys are written as null while
// absent, the other six left out.
struct AiProviderConfig {
  std::optional<bool> enabled;
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> custom_models;
  std::optional<std::vector<LocalCodexSavedProfile>> local_codex_profiles;
  std::optional<std::string> api_version;
  std::optional<std::string> service_tier;
  std::optional<std::string> codex_auth_mode;
  // Keyed by model id; when the text repeats a model id the later entry wins.
  std::optional<std::map<std::string, OpenRouterRoutePreference>> openrouter_routes;

  bool operator==(const AiProviderConfig&) const = default;
};

// The maker's own correction service; both keys written, as null while absent.
struct QuenlarkProviderConfig {
  std::optional<bool> enabled;
  std::optional<std::string> api_key;

  bool operator==(const QuenlarkProviderConfig&) const = default;
};

// The provider table: every provider key is written, as null while absent;
// `custom_providers` is left out while absent.
struct AiProviders {
  std::optional<AiProviderConfig> volcengine;
  std::optional<AiProviderConfig> openai;
  std::optional<AiProviderConfig> xai;
  std::optional<AiProviderConfig> zhipu;
  std::optional<AiProviderConfig> deepseek;
  std::optional<AiProviderConfig> qwen;
  std::optional<AiProviderConfig> kimi;
  std::optional<AiProviderConfig> minimax;
  std::optional<AiProviderConfig> minimax_token_plan;
  std::optional<AiProviderConfig> siliconflow;
  std::optional<AiProviderConfig> mimo;
  std::optional<AiProviderConfig> mimo_token_plan;
  std::optional<AiProviderConfig> ark_coding;
  std::optional<AiProviderConfig> stepfun;
  std::optional<AiProviderConfig> openai_compatible;
  std::optional<AiProviderConfig> openrouter;
  std::optional<AiProviderConfig> ollama;
  std::optional<AiProviderConfig> local_codex;
  std::optional<AiProviderConfig> codex_oauth;
  std::optional<QuenlarkProviderConfig> quenlark;
  std::optional<QuenlarkMemberProviderConfig> quenlark_member;
  std::optional<QuenlarkMemberProviderConfig> plinva_member;
  std::optional<AiProviderConfig> gemini;
  std::optional<AiProviderConfig> claude;
  std::optional<AiProviderConfig> azure_openai;
  std::optional<AiProviderConfig> custom_api;
  std::optional<AiProviderConfig> lm_studio;
  std::optional<std::vector<CustomProvider>> custom_providers;

  bool operator==(const AiProviders&) const = default;
};

// `input_assistant`: `reasoning_effort` and `service_tier` are left out while
// absent, the other keys written as null.
struct InputAssistantSettings {
  std::optional<std::string> provider;  // "none" or blank: no provider
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<bool> use_dictionary;
  std::optional<bool> use_memory;
  std::optional<bool> agent_mode_enabled;
  std::optional<bool> use_screenshot;

  bool operator==(const InputAssistantSettings&) const = default;
};

// `ai.chat`: `provider` and `model` written as null while absent, the request
// options left out.
struct ChatModelSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;

  bool operator==(const ChatModelSettings&) const = default;
};

// The user's own selections, saved before the front end moved them to the
// member service. Kept exactly as the front end sent it.
struct MemberBackupSnapshot {
  std::optional<std::string> asr_provider;
  std::optional<std::string> correction_provider;
  std::optional<std::string> input_assistant_provider;
  std::optional<std::string> input_assistant_model;

  bool operator==(const MemberBackupSnapshot&) const = default;
};

// What the front end moved the selections to when a membership ended. Kept
// exactly as the front end sent it.
struct ExpiredSwitchRecord {
  std::optional<std::string> asr_provider;
  std::optional<std::string> correction_provider;
  std::optional<std::string> input_assistant_provider;
  std::optional<bool> restored;

  bool operator==(const ExpiredSwitchRecord&) const = default;
};

// `ai`: the first eight keys are written as null while absent,
// `member_backup` and `expired_switch` left out.
struct AiConfig {
  std::optional<AiCorrectionSettings> correction;
  std::optional<AiProviders> providers;
  std::optional<InputAssistantSettings> input_assistant;
  std::optional<ChatModelSettings> chat;
  std::optional<MemoryLearningSettings> memory_learning;
  std::optional<CodexNetworkSettings> codex_network;
  std::optional<std::string> personal_preference;
  std::optional<bool> personal_preference_enabled;
  std::optional<MemberBackupSnapshot> member_backup;
  std::optional<ExpiredSwitchRecord> expired_switch;

  bool operator==(const AiConfig&) const = default;
};

const record::Record<AiCorrectionSettings>& describe(record::Tag<AiCorrectionSettings>);
const record::Record<OpenRouterRoutePreference>& describe(record::Tag<OpenRouterRoutePreference>);
const record::Record<LocalCodexSavedProfile>& describe(record::Tag<LocalCodexSavedProfile>);
const record::Record<CustomProvider>& describe(record::Tag<CustomProvider>);
const record::Record<AiProviderConfig>& describe(record::Tag<AiProviderConfig>);
const record::Record<QuenlarkProviderConfig>& describe(record::Tag<QuenlarkProviderConfig>);
const record::Record<AiProviders>& describe(record::Tag<AiProviders>);
const record::Record<InputAssistantSettings>& describe(record::Tag<InputAssistantSettings>);
const record::Record<ChatModelSettings>& describe(record::Tag<ChatModelSettings>);
const record::Record<MemberBackupSnapshot>& describe(record::Tag<MemberBackupSnapshot>);
const record::Record<ExpiredSwitchRecord>& describe(record::Tag<ExpiredSwitchRecord>);
const record::Record<AiConfig>& describe(record::Tag<AiConfig>);

}  // namespace config::ai_correction
