#include "ai/member_correction.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"
#include "config/store/prompt.hpp"
#include "config/store/provider_accessors.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"

namespace ai::member_correction {

namespace {

std::optional<std::string> trimmed_or_none(std::string_view text) {
  std::string_view t = unicode_text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<MemberCorrectionSessionOptions> build_member_correction_session_options(
    const config::AppConfig& config, const std::vector<config::skills::SkillEntry>& /*skills*/,
    std::string_view trigger_source) {
  if (!is_member_ai_correction_for_input(config, trigger_source)) return std::nullopt;
  MemberCorrectionSessionOptions out;
  out.organize_level = std::string(config::skills::OrganizeLevel::from_config_str(config.voice_input_organize_level).as_str());
  auto dictionary = memory::storage::load_core_memory(memory::storage::MemoryType::Dictionary);
  out.dictionary = trimmed_or_none(memory::parser::format_dictionary_as_bullets(dictionary ? dictionary->content : ""));
  if (auto preference = get_personal_preference()) out.personal_preference = trimmed_or_none(*preference);
  return out;
}

std::string to_json_text(const MemberCorrectionSessionOptions& o) {
  nlohmann::ordered_json j;
  j["enabled"] = o.enabled;
  j["voice_input_revision"] = o.voice_input_revision;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
  };
  put("organize_level", o.organize_level);
  put("dictionary", o.dictionary);
  put("personal_preference", o.personal_preference);
  put("personal_memory", o.personal_memory);
  put("skills", o.skills);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ai::member_correction
