#include "ai/prompt_preview.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace ai::prompt_preview {

namespace {

std::size_t chars(std::string_view text) { return unicode_text::decode_utf8(text).size(); }
std::size_t trimmed_chars(std::string_view text) { return chars(unicode_text::trim(text)); }

}  // namespace

void debug_log_voice_input_system_prompt_preview(std::string_view tag, std::string_view provider_id,
                                                 config::skills::OrganizeLevel level, std::string_view base_prompt,
                                                 std::string_view full_prompt, std::string_view dictionary,
                                                 const std::optional<std::string>& preference,
                                                 std::string_view memory,
                                                 const std::vector<config::skills::SkillEntry>& skills) {
  if (!logging::enabled(logging::Level::Debug)) return;
  std::vector<std::string> names;
  for (const auto& s : skills) {
    if (s.scope == config::skills::SkillScope::VoiceInput && s.enabled && !unicode_text::trim(s.content).empty()) {
      names.push_back(s.name);
    }
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  logging::debug(
      "[{}] VoiceInput system prompt sent to provider={} (debug, sanitized): full_prompt_chars={}, "
      "base_prompt_chars={}, organize_level={}, dictionary_chars={}, preference_chars={}, memory_chars={}, "
      "skill_count={}, skill_names={}",
      tag, provider_id, chars(full_prompt), chars(base_prompt), level.as_str(),
      trimmed_chars(dictionary), preference ? trimmed_chars(*preference) : 0, trimmed_chars(memory), names.size(),
      names.empty() ? std::string("none") : joined);
}

}  // namespace ai::prompt_preview
