#pragma once
// Start-up repair of the history: records left "processing" by a run that
// stopped half-way are closed (their audio and metadata stay, for a retry),
// then stored outputs are brought in line with the records. Each holds the
// history's write lock for its whole run; the setup hook logs their errors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "history/transcription_store.hpp"

namespace transcription_storage {

inline constexpr std::string_view kAssistantInterruptedText = "AI Draft was interrupted. Please try again.";

// Voice-assistant records become "error"; the number closed.
Result<std::size_t> reconcile_stale_voice_assistant_processing_records(History& history);
// Voice-input records become "empty"; the number closed.
Result<std::size_t> reconcile_stale_voice_input_processing_records(History& history);
// Removes the stored outputs no record keeps; the number of entries removed.
Result<std::uint64_t> reconcile_transcription_outputs(History& history);

// Audio files no record names are kept this long (a copy the user put there,
// or one of a history kept aside, is not taken at once).
inline constexpr std::chrono::hours kOrphanAudioAge{24};

struct RecordingsRepair {
  std::size_t completed = 0;  // records written before their audio had its name
  std::size_t removed = 0;    // temporary audio and orphaned audio files
  bool operator==(const RecordingsRepair&) const = default;
};
// The recordings a stopped run left: a temporary audio file whose record was
// written gets its name, any other is removed, and ".wav" files no record
// names whose last change is older than kOrphanAudioAge before `now` are
// removed. What a history kept aside names is kept (a temporary file it names
// gets its name); when such a history cannot be read, nothing unnamed is
// removed. Links are neither followed nor removed.
Result<RecordingsRepair> reconcile_recordings(History& history, std::chrono::system_clock::time_point now);

}  // namespace transcription_storage
