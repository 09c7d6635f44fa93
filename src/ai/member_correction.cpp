#include "ai/member_correction.hpp"

#include "base/unicode_text.hpp"
#include "config/store/prompt.hpp"
#include "config/store/provider_accessors.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"

using config::personal_preference_for;
using config::is_member_ai_correction_for_input;

namespace ai::member_correction {

namespace {

std::optional<std::string> trimmed_or_none(std::string_view text) {
  std::string_view t = unicode_text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

MemberCorrectionContext member_correction_context(const config::AppConfig& config) {
  MemberCorrectionContext out;
  out.organize_level = std::string(config::skills::OrganizeLevel::from_config_str(config.voice_input_organize_level).as_str());
  auto dictionary = memory::storage::load_core_memory(memory::storage::MemoryType::Dictionary);
  out.dictionary = trimmed_or_none(memory::parser::format_dictionary_as_bullets(dictionary ? dictionary->content : ""));
  if (auto preference = personal_preference_for(config)) out.personal_preference = trimmed_or_none(*preference);
  return out;
}

std::optional<MemberCorrectionSessionOptions> build_member_correction_session_options(
    const config::AppConfig& config, const std::vector<config::skills::SkillEntry>& /*skills*/,
    std::string_view trigger_source) {
  if (!is_member_ai_correction_for_input(config, trigger_source)) return std::nullopt;
  auto context = member_correction_context(config);
  MemberCorrectionSessionOptions out;
  out.organize_level = std::move(context.organize_level);
  out.dictionary = std::move(context.dictionary);
  out.personal_preference = std::move(context.personal_preference);
  return out;
}

}  // namespace ai::member_correction
