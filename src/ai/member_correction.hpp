#pragma once
// The correction options a member speech session sends with its start when
// the member service both recognises and corrects voice input: the organize
// level, the dictionary and the personal preference.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/skills/skills.hpp"

namespace ai::member_correction {

inline constexpr std::string_view kVoiceInputRevision = "1.4";

struct MemberCorrectionSessionOptions {
  bool enabled = true;
  std::string voice_input_revision{kVoiceInputRevision};
  std::optional<std::string> organize_level;  // "raw", "light" or "strong"
  std::optional<std::string> dictionary;      // bullet lines
  std::optional<std::string> personal_preference;
  std::optional<std::string> personal_memory;  // never sent
  std::optional<std::string> skills;           // never sent
};

// Nothing unless voice input goes to the member service for recognition and
// correction (not for a voice-assistant trigger, not with correction off).
// The skill list does not change the result. Reads the dictionary and style
// files of the memory folder; an unreadable file counts as empty.
std::optional<MemberCorrectionSessionOptions> build_member_correction_session_options(
    const config::AppConfig& config, const std::vector<config::skills::SkillEntry>& skills,
    std::string_view trigger_source);

// The object that goes under "member_correction": keys in field order, absent
// fields left out.
std::string to_json_text(const MemberCorrectionSessionOptions& options);

}  // namespace ai::member_correction
