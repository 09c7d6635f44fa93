#include "config/store/migration.hpp"

#include <fmt/core.h>


#include "base/logging.hpp"
#include "config/asr_catalog.hpp"
#include "config/dir.hpp"
#include "config/store/ai_migration.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/backup.hpp"
#include "config/store/hotkey_migration.hpp"
#include "config/store/prompt.hpp"
#include "config/store/read_state.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "config/text.hpp"
#include "rt/mutex.hpp"

namespace config {

namespace {

using asr_catalog::id_of;
using asr_catalog::Service;

// The rule set that earlier releases wrote as their default.
constexpr const char* kOldDefaultNormalizationRules =
    "(嗯|啊|呀|吧|呢|嘛|呃)[，。,.]? => \n代替语音输入法 => 朗笺语音输入法\n[。.]$ =>";

template <class T>
std::optional<T> either(const std::optional<T>& stored, const std::optional<T>& fallback) {
  return stored ? stored : fallback;
}

bool enabled_for(const std::optional<bool>& stored, const std::string& provider, std::string_view id,
                 const std::optional<bool>& fallback) {
  if (stored) return *stored;
  if (provider == id) return true;
  return fallback.value_or(false);
}

template <class Traits>
ServiceAsrSection<Traits> merge_section(const ServiceAsrSection<Traits>& s, const ServiceAsrSection<Traits>& d,
                                        const std::string& provider, std::string_view id) {
  ServiceAsrSection<Traits> r;
  r.enabled = enabled_for(s.enabled, provider, id, d.enabled);
  r.api_key = either(s.api_key, d.api_key);
  r.endpoint = either(s.endpoint, d.endpoint);
  r.model = s.model.empty() ? d.model : s.model;
  return r;
}

AsrConfig merge_asr(const AsrConfig& s, const AsrConfig& d, const std::string& provider) {
  AsrConfig r = d;
  r.provider = provider;
  r.local_enabled = either(s.local_enabled, d.local_enabled);
  r.local_parakeet_enabled = either(s.local_parakeet_enabled, d.local_parakeet_enabled);
  r.aliyun = merge_section(s.aliyun, d.aliyun, provider, id_of(Service::Aliyun));
  r.stepfun = merge_section(s.stepfun, d.stepfun, provider, id_of(Service::StepFun));
  r.soniox = merge_section(s.soniox, d.soniox, provider, id_of(Service::Soniox));
  // A retired Soniox model is replaced; anything else stays as stored.
  std::string_view soniox_model = text::trim(s.soniox.model);
  r.soniox.model = soniox_model.empty() || soniox_model == "stt-rt-v4" ? d.soniox.model : s.soniox.model;
  r.elevenlabs = merge_section(s.elevenlabs, d.elevenlabs, provider, id_of(Service::ElevenLabs));
  r.openai_realtime = merge_section(s.openai_realtime, d.openai_realtime, provider, id_of(Service::OpenAiRealtime));

  r.volcengine.enabled = enabled_for(s.volcengine.enabled, provider, id_of(Service::Volcengine), d.volcengine.enabled);
  r.volcengine.auth_mode = either(s.volcengine.auth_mode, d.volcengine.auth_mode);
  r.volcengine.api_key = either(s.volcengine.api_key, d.volcengine.api_key);
  r.volcengine.app_id = either(s.volcengine.app_id, d.volcengine.app_id);
  r.volcengine.access_token = either(s.volcengine.access_token, d.volcengine.access_token);
  r.volcengine.model = s.volcengine.model.empty() ? d.volcengine.model : s.volcengine.model;

  r.mimo.enabled = enabled_for(s.mimo.enabled, provider, id_of(Service::Mimo), d.mimo.enabled);
  r.mimo.api_key = either(s.mimo.api_key, d.mimo.api_key);
  r.mimo.token_plan_api_key = either(s.mimo.token_plan_api_key, d.mimo.token_plan_api_key);
  r.mimo.endpoint = either(s.mimo.endpoint, d.mimo.endpoint);
  r.mimo.access_method = either(s.mimo.access_method, d.mimo.access_method);
  r.mimo.model = s.mimo.model.empty() ? d.mimo.model : s.mimo.model;

  r.parakeet_model = either(s.parakeet_model, d.parakeet_model);
  r.model_hub_url = s.model_hub_url;
  r.quenlark_member = s.quenlark_member;
  r.plinva_member = s.plinva_member;
  r.custom_providers = s.custom_providers;
  return r;
}

std::string first_language_part(const std::optional<std::string>& language) {
  if (!language) return {};
  std::string_view t = text::trim(*language);
  auto cut = t.find_first_of("_-");
  return text::ascii_lower(t.substr(0, cut));
}

}  // namespace

std::optional<std::string> upgrade_default_normalization_rules(std::optional<std::string> rules) {
  if (rules && *rules == kOldDefaultNormalizationRules) return std::string(kDefaultNormalizationRules);
  return rules;
}

std::string normalize_language(const std::string& language) {
  std::string_view trimmed = text::trim(language);
  if (trimmed.empty()) return language;
  std::string key;
  for (char c : trimmed) key.push_back(c == '_' ? '-' : c);
  key = text::ascii_lower(key);
  if (key == "auto") return "auto";
  std::vector<std::string_view> parts;
  std::string_view rest = key;
  while (true) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts[0] == "zh") {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "hant" || parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo") return "zh-Hant";
    }
    return "zh";
  }
  bool letters = parts[0].size() >= 2 && parts[0].size() <= 3;
  for (char c : parts[0]) letters = letters && c >= 'a' && c <= 'z';
  if (letters) return std::string(parts[0]);
  return std::string(trimmed);
}

AppConfig merge_with_defaults(AppConfig s) {
  const AppConfig d = default_config();
  const std::uint32_t from = s.config_version == 0 ? 1 : s.config_version;
  if (s.config_version < kCurrentConfigVersion) {
    logging::info("[Config Migration] Migrating from version {} to {}", from, kCurrentConfigVersion);
  }
  AppConfig r = d;
  r.ai = merged_ai_section(s, from);

  r.text_normalization_enabled = either(s.text_normalization_enabled, d.text_normalization_enabled);
  if (s.text_normalization_rules) {
    r.text_normalization_rules = s.text_normalization_rules;
  } else if (s.config_version < kCurrentConfigVersion && s.legacy.text_normalization_pattern &&
             s.legacy.text_normalization_replacement) {
    const std::string& pattern = *s.legacy.text_normalization_pattern;
    const std::string& replacement = *s.legacy.text_normalization_replacement;
    r.text_normalization_rules = replacement.empty() ? fmt::format("{} =>", pattern)
                                                     : fmt::format("{} => {}", pattern, replacement);
  } else {
    r.text_normalization_rules = d.text_normalization_rules;
  }
  r.text_normalization_rules = upgrade_default_normalization_rules(std::move(r.text_normalization_rules));

  if (s.save_transcription_to_clipboard) {
    r.save_transcription_to_clipboard = s.save_transcription_to_clipboard;
  } else if (s.preserve_clipboard && s.config_version >= kCurrentConfigVersion) {
    r.save_transcription_to_clipboard = !*s.preserve_clipboard;
  } else {
    r.save_transcription_to_clipboard = false;
  }
  r.preserve_clipboard.reset();

  apply_mouse_trigger_switch(r, mouse_trigger_enabled(s), s.mouse_trigger);

  r.language = normalize_language(s.language ? *s.language : *d.language);

  const std::string provider = s.asr.provider.empty() ? d.asr.provider : s.asr.provider;
  r.injection_mode = s.injection_mode;
  r.audio_device = either(s.audio_device, d.audio_device);
  r.chat = either(s.chat, d.chat);
  r.hotkeys = hotkey_config::merge_with_defaults(s.hotkeys);
  r.legacy = flat_correction_from(r.ai);
  r.remove_trailing_period = s.remove_trailing_period.value_or(false);
  r.voice_input_organize_level = either(s.voice_input_organize_level, d.voice_input_organize_level);
  r.silent_start = either(s.silent_start, d.silent_start);
  r.enable_logging = either(s.enable_logging, d.enable_logging);
  r.show_in_dock = either(s.show_in_dock, d.show_in_dock);
  r.use_direct_input = either(s.use_direct_input, d.use_direct_input);
  r.mute_while_recording = either(s.mute_while_recording, d.mute_while_recording);
  r.asr = merge_asr(s.asr, d.asr, provider);
  r.theme = either(s.theme, d.theme);
  r.debug_mode = either(s.debug_mode, d.debug_mode);
  r.test_plan = s.test_plan;
  r.auth = s.auth;
  r.ui = s.ui;
  r.network = s.network;
  r.account_service_url = s.account_service_url;
  r.config_version = kCurrentConfigVersion;
  return r;
}

bool repair_local_model_selection(AppConfig& config, bool sv, bool pk) {
  if (!sv && !pk) return false;
  AsrConfig& asr = config.asr;
  const std::string provider_before = asr.provider;
  const auto local_before = asr.local_enabled;
  const auto parakeet_before = asr.local_parakeet_enabled;
  const auto model_before = asr.parakeet_model;

  if (sv) asr.local_enabled = true;
  if (pk) {
    asr.local_parakeet_enabled = true;
    if (!asr.parakeet_model || asr.parakeet_model->empty()) asr.parakeet_model = kParakeetV3ModelId;
  }
  std::string_view p = text::trim(asr.provider);
  bool choose = false;
  const auto local = asr_catalog::local_model(p);
  if (local == asr_catalog::LocalModel::Parakeet) {
    choose = !(pk && asr.parakeet_model == kParakeetV3ModelId);
  } else if (local == asr_catalog::LocalModel::SenseVoice) {
    choose = !sv || (local_before != true && pk);
  } else if (p.empty()) {
    choose = true;
  }
  if (choose) {
    std::string lang = first_language_part(config.language);
    if (lang == "zh" || lang == "ja" || lang == "ko") {
      asr.provider = id_of(sv ? Service::LocalSenseVoice : Service::LocalParakeet);
    } else {
      asr.provider = id_of(pk ? Service::LocalParakeet : Service::LocalSenseVoice);
    }
  }
  return asr.provider != provider_before || asr.local_enabled != local_before ||
         asr.local_parakeet_enabled != parakeet_before || asr.parakeet_model != model_before;
}

StartupConfigLoader::StartupConfigLoader(AppState& state, LocalModelCheck local_models)
    : state_(state), local_models_(std::move(local_models)) {}

void StartupConfigLoader::log_missing(std::string_view source, std::string_view action) {
  state_.file->log_missing(source, action);
}

void StartupConfigLoader::log_parse_failed(std::string_view source, std::string_view reason, const std::string& told) {
  state_.file->log_parse_failed(source, reason, told);
}

// Start-up writes like every other read-modify-write of the file.
Status StartupConfigLoader::write_default() {
  rt::MutexLock transaction(state_.file->transaction_lock());
  AppConfig defaults = default_config();
  if (auto written = write_config_to_disk_with_audit(*state_.file, kSourceStartupDefaultCreate, std::nullopt, defaults);
      !written) {
    return written;
  }
  state_.config->set(std::move(defaults));
  return {};
}

Result<std::uint32_t> StartupConfigLoader::parse(const std::string& text) {
  auto parsed = record::from_text<AppConfig>(text);
  // The parser's message may quote a stored value, so it is not logged;
  // "get_config" hands it to the front end.
  if (!parsed) return fail(parsed.error());
  stored_ = std::move(*parsed);
  return stored_.config_version;
}

std::pair<std::uint32_t, startup::PersistChecks> StartupConfigLoader::merge(const std::filesystem::path& file) {
  merged_ = merge_with_defaults(stored_);
  state_.file->log_loaded("startup.load", file, merged_);
  startup::PersistChecks checks;
  checks.mouse_trigger_changed =
      stored_.enable_mouse_trigger != merged_.enable_mouse_trigger || stored_.mouse_trigger != merged_.mouse_trigger;
  checks.soniox_model_changed = stored_.asr.soniox.model != merged_.asr.soniox.model;
  checks.xai_models_changed = xai_model_names_differ(stored_, merged_);
  checks.hotkeys_migrated = hotkey_config::is_single_hotkey_layout(stored_.hotkeys);
  LocalModelPresence presence = local_models_ ? local_models_() : LocalModelPresence{};
  checks.local_model_repaired = repair_local_model_selection(merged_, presence.sensevoice, presence.parakeet_v3);
  checks.preference_moved = move_config_preference_to_style_memory(*state_.core_documents, merged_);
  return {merged_.config_version, checks};
}

Status StartupConfigLoader::backup(const std::string& text, std::uint32_t from) {
  auto path = backup_config_before_migration(text, from);
  if (!path) return fail(path.error());
  return {};
}

Status StartupConfigLoader::save_merged() {
  rt::MutexLock transaction(state_.file->transaction_lock());
  return write_config_to_disk_with_audit(*state_.file, kSourceStartupMigration, stored_, merged_);
}

void StartupConfigLoader::install_merged() { state_.config->set(merged_); }

startup::SettingsRead StartupConfigLoader::settings_read() const {
  using Kind = ConfigFileReadState::Kind;
  switch (state_.file->read_state().kind) {
    case Kind::NotChecked: return startup::SettingsRead::NotYet;
    case Kind::ReadOk: return startup::SettingsRead::Read;
    case Kind::Missing: return startup::SettingsRead::Absent;
    case Kind::Invalid: return startup::SettingsRead::Unreadable;
  }
  return startup::SettingsRead::Unreadable;
}

void load_config_at_startup(AppState& state, const LocalModelCheck& local_models) {
  auto dir = get_config_dir();
  if (!dir) {
    logging::warn("[Config] {}", dir.error());
    return;
  }
  if (auto hardened = harden_config_permissions(*dir); !hardened) {
    logging::warn("[Config] Failed to harden existing config permissions: {}", hardened.error());
  }
  StartupConfigLoader loader(state, local_models);
  (void)startup::load_configuration(*dir, loader);
}

}  // namespace config
