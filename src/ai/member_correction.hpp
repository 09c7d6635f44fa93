#pragma once
// The correction options a member speech session sends with its start when
// the member service both recognises and corrects voice input: the organize
// level, the dictionary and the personal preference.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/member_correction_options.hpp"
#include "config/app_config.hpp"
#include "config/skills/skills.hpp"

namespace ai::member_correction {

using asr::cloud::quenlark_member_asr::kVoiceInputRevision;
using asr::cloud::quenlark_member_asr::MemberCorrectionSessionOptions;
using asr::cloud::quenlark_member_asr::to_json_text;

// What a member correction of voice input sends besides the text: the
// organize level, the dictionary as bullet lines and the personal preference
// (each absent when blank). Reads the dictionary and style files of the
// memory folder; an unreadable file counts as empty.
struct MemberCorrectionContext {
  std::string organize_level;  // "raw", "light" or "strong"
  std::optional<std::string> dictionary;
  std::optional<std::string> personal_preference;
};
MemberCorrectionContext member_correction_context(const config::AppConfig& config);

// Nothing unless voice input goes to the member service for recognition and
// correction (not for a voice-assistant trigger, not with correction off).
// The skill list does not change the result.
std::optional<MemberCorrectionSessionOptions> build_member_correction_session_options(
    const config::AppConfig& config, const std::vector<config::skills::SkillEntry>& skills,
    std::string_view trigger_source);

}  // namespace ai::member_correction
