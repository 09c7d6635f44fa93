#pragma once
// The server-side AI correction context a member speech session sends with
// its config message; the correction core fills it, the member service sends
// it as "member_correction".
#include <optional>
#include <string>
#include <string_view>

namespace asr::cloud::quenlark_member_asr {

inline constexpr std::string_view kVoiceInputRevision = "1.4";

struct MemberCorrectionSessionOptions {
  bool enabled = true;
  std::string voice_input_revision{kVoiceInputRevision};
  std::optional<std::string> organize_level;  // "raw", "light" or "strong"
  std::optional<std::string> dictionary;      // bullet lines
  std::optional<std::string> personal_preference;
  std::optional<std::string> personal_memory;
  std::optional<std::string> skills;
};

// The object that goes under "member_correction": keys in field order, absent
// fields left out. Defined beside the record description
// (`member_correction_record`), so this header stays free of the record engine.
std::string to_json_text(const MemberCorrectionSessionOptions& options);

}  // namespace asr::cloud::quenlark_member_asr
