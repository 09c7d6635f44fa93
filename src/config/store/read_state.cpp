#include "config/store/read_state.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "config/asr_catalog.hpp"
#include "config/llm_catalog.hpp"
#include "config/text.hpp"
#include "rt/mutex.hpp"

namespace config {

namespace {

const nlohmann::json* find_path(const nlohmann::json& root, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &root;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end() || it->is_null()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> string_at(const nlohmann::json& root, std::initializer_list<const char*> path) {
  const nlohmann::json* v = find_path(root, path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// "none" for an absent value or one that sanitises to nothing.
std::string token_or_none(const std::optional<std::string>& value) {
  if (!value) return "none";
  std::string token = sanitize_config_event_token(*value);
  return token == "unknown" ? "none" : token;
}

bool has_content(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::string:
      return !text::is_blank(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : v) {
        if (has_content(item)) return true;
      }
      return false;
    default:
      return true;  // numbers
  }
}

bool is_secret_key(std::string_view key, bool with_connection_fields) {
  std::string lower = text::ascii_lower(key);
  if (lower == "api_key" || lower == "access_token" || lower == "token_plan_api_key") return true;
  return with_connection_fields && (lower == "app_id" || lower == "endpoint" || lower == "base_url");
}

void walk(const nlohmann::json& v, const std::string& path, bool connection, CredentialFields& out) {
  auto join = [&](const std::string& segment) { return path.empty() ? segment : path + "." + segment; };
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      std::string child = join(sanitize_config_event_token(key));
      if (is_secret_key(key, connection)) out.insert_or_assign(child, has_content(member));
      walk(member, child, connection, out);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto& item = v[i];
      std::string segment = std::to_string(i);
      if (item.is_object()) {
        auto id = item.find("id");
        if (id != item.end() && id->is_string()) segment = sanitize_config_event_token(id->get<std::string>());
      }
      walk(item, join(segment), connection, out);
    }
  }
}

bool signed_in(const nlohmann::json& value) { return find_path(value, {"auth", "user"}) != nullptr; }

std::string asr_enabled_flag(const AppConfig& config) {
  const std::string& p = config.asr.provider;
  const auto* row = asr_catalog::find_recorded(p);
  std::optional<bool> flag = row && row->enabled ? row->enabled(config, p) : std::nullopt;
  if (!flag) return "missing";
  return *flag ? "enabled" : "disabled";
}

// Whether the file holds credentials for the selected service: a log line's
// view of the file, not whether the service can be used.
bool asr_credentials_recorded(const AppConfig& config, const nlohmann::json& value, const CredentialFields& fields) {
  const std::string& p = config.asr.provider;
  const auto* row = asr_catalog::find_recorded(p);
  if (row && row->kind == asr_catalog::Kind::Local) return true;
  if (row && row->kind == asr_catalog::Kind::Member) return signed_in(value);
  std::string prefix = !row                                      ? "asr." + sanitize_config_event_token(p)
                       : row->kind == asr_catalog::Kind::Custom ? fmt::format("asr.{}.{}", row->section,
                                                                               sanitize_config_event_token(p))
                                                                : fmt::format("asr.{}", row->section);
  return has_credential_under(fields, prefix);
}

bool ai_provider_has_credentials_in(const nlohmann::json& value, const CredentialFields& fields,
                                    const std::optional<std::string>& provider) {
  if (!provider || text::is_blank(*provider)) return false;
  std::string id(text::trim(*provider));
  if (id == "none") return false;
  const auto* row = llm_catalog::find(id);
  // A keyless provider needs nothing stored; an alias keeps no record of its own.
  if (row && row->key == llm_catalog::Key::None && !row->alias) return true;
  if (row && row->key == llm_catalog::Key::MemberSession) return signed_in(value);
  std::string prefix = row && row->record == llm_catalog::Record::Custom
                           ? "ai.providers.custom_providers." + sanitize_config_event_token(id)
                           : "ai.providers." + sanitize_config_event_token(id);
  return has_credential_under(fields, prefix);
}

}  // namespace

ConfigFileReadState ConfigFile::read_state() const {
  rt::MutexLock lock(mutex_);
  return state_;
}

void ConfigFile::set(ConfigFileReadState next) {
  rt::MutexLock lock(mutex_);
  state_ = std::move(next);
}

void ConfigFile::reset_read_state() { set({}); }

std::string sanitize_config_event_token(std::string_view input) {
  std::string_view trimmed = text::trim(input);
  std::string out;
  std::size_t i = 0;
  for (int count = 0; i < trimmed.size() && count < 96; ++count) {
    char32_t c = text::next_code_point(trimmed, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == ':' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "unknown" : out;
}

void ConfigFile::log_loaded(std::string_view source, const std::filesystem::path& path, const AppConfig& config) {
  record_read_ok();
  std::string tag = sanitize_config_event_token(source);
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    modified = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
  }
  logging::info("[ConfigFile] source={} file=config.json exists=true size={} modified_unix={}", tag, size,
                modified);
  logging::info("[ConfigSummary] source={} {}", tag, format_config_summary(config));
}

void ConfigFile::log_missing(std::string_view source, std::string_view action) {
  set({ConfigFileReadState::Kind::Missing, {}});
  logging::info("[ConfigFile] source={} file=config.json exists=false action={}",
                sanitize_config_event_token(source), sanitize_config_event_token(action));
}

void ConfigFile::log_parse_failed(std::string_view source, std::string_view reason, std::string told) {
  std::string token = sanitize_config_event_token(reason);
  set({ConfigFileReadState::Kind::Invalid, token, std::move(told)});
  logging::warn("[ConfigFile] source={} file=config.json action=parse_failed error={}",
                sanitize_config_event_token(source), token);
}

void ConfigFile::mark_read_ok(std::string_view source) {
  ConfigFileReadState previous;
  {
    rt::MutexLock lock(mutex_);
    previous = state_;
    state_ = {ConfigFileReadState::Kind::ReadOk, {}};
  }
  if (previous.kind == ConfigFileReadState::Kind::Invalid) {
    logging::info("[ConfigFile] source={} file=config.json action=read_ok previous=invalid",
                  sanitize_config_event_token(source));
  }
}

void log_frontend_config_event(std::string_view source, std::string_view event) {
  logging::info("[FrontendConfig] source={} event={}", sanitize_config_event_token(source),
                sanitize_config_event_token(event));
}

void ConfigFile::record_read_ok() { set({ConfigFileReadState::Kind::ReadOk, {}}); }

std::string ConfigSummary::format() const {
  return fmt::format(
      "version={} asr={} asr_enabled={} asr_cred={} correction={} correction_cred={} assistant={} "
      "assistant_model_set={} assistant_cred={} tier={} member_backup={} audio={} hotkey_mode={}",
      version, asr, asr_enabled, asr_cred, correction, correction_cred, assistant, assistant_model_set,
      assistant_cred, tier, member_backup, audio, hotkey_mode);
}

ConfigSummary summarize_config(const AppConfig& config) {
  const nlohmann::json value = record::to_value(config);
  CredentialFields fields;
  walk(value, "", true, fields);

  ConfigSummary s;
  s.version = config.config_version;
  s.asr = sanitize_config_event_token(config.asr.provider);
  s.asr_enabled = asr_enabled_flag(config);

  s.asr_cred = asr_credentials_recorded(config, value, fields);

  auto correction = string_at(value, {"ai", "correction", "provider"});
  s.correction = token_or_none(correction);
  s.correction_cred = ai_provider_has_credentials_in(value, fields, correction);
  auto assistant = string_at(value, {"ai", "input_assistant", "provider"});
  s.assistant = token_or_none(assistant);
  auto assistant_model = string_at(value, {"ai", "input_assistant", "model"});
  s.assistant_model_set = text::is_set(assistant_model);
  s.assistant_cred = ai_provider_has_credentials_in(value, fields, assistant);
  s.tier = token_or_none(string_at(value, {"auth", "membership", "tier"}));
  s.member_backup = find_path(value, {"ai", "member_backup"}) != nullptr;

  if (!config.audio_device || text::is_blank(*config.audio_device)) {
    s.audio = "none";
  } else {
    std::string_view device = text::trim(*config.audio_device);
    s.audio = device == "system" || device == "auto" ? "system" : "fixed";
  }
  s.hotkey_mode = config.hotkeys.unified_hotkey_mode
                      ? fmt::format("Some({})", record::name_of(*config.hotkeys.unified_hotkey_mode))
                      : std::string("None");
  return s;
}

std::string format_config_summary(const AppConfig& config) { return summarize_config(config).format(); }

CredentialFields collect_credential_fields(const AppConfig& config, bool with_connection_fields) {
  CredentialFields out;
  walk(record::to_value(config), "", with_connection_fields, out);
  return out;
}

bool has_credential_under(const CredentialFields& fields, std::string_view prefix) {
  for (auto it = fields.lower_bound(std::string(prefix)); it != fields.end(); ++it) {
    std::string_view path = it->first;
    if (!path.starts_with(prefix)) break;
    if (path.size() != prefix.size() && path[prefix.size()] != '.') continue;
    if (it->second) return true;
  }
  return false;
}

bool ai_provider_has_credentials(const AppConfig& config, const std::optional<std::string>& provider) {
  const nlohmann::json value = record::to_value(config);
  CredentialFields fields;
  walk(value, "", true, fields);
  return ai_provider_has_credentials_in(value, fields, provider);
}

}  // namespace config
