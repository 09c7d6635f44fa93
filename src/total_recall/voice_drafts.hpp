#pragma once
// The voice pastes of recorded activity and the history records they
// inserted: which record each paste was, and what that record holds of the
// recognised and the inserted text. The learning model reads the drafts, and
// the dictionary checks test a proposed rule against them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "total_recall/timeline.hpp"

namespace total_recall::learning_detail {

// How far a paste may lie from its record's time.
inline constexpr std::int64_t kVoiceDraftWindowMs = 30000;

struct VoiceDraftRecord {
  std::string event_id;
  std::string record_id;
  std::optional<std::string> recognised;  // before normalisation and correction; a dictation's only, when kept
  std::string inserted;                   // what the paste put into the field
};

// For each voice paste among `events`, in their order: the nearest
// successful record of the paste's kind within the window, each record for
// one paste at most; a paste with two records equally near gets none.
// Nothing when transcriptions.json is missing or unreadable.
std::vector<VoiceDraftRecord> voice_draft_records(const std::filesystem::path& config_dir,
                                                  std::span<const TotalRecallEvent> events);

}  // namespace total_recall::learning_detail
