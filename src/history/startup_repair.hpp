#pragma once
// Start-up repair of the history: records left "processing" by a run that
// stopped half-way are closed (their audio and metadata stay, for a retry),
// then stored outputs are brought in line with the records. Each holds the
// history's write lock for its whole run; the setup hook logs their errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace transcription_storage {

inline constexpr std::string_view kAssistantInterruptedText = "AI Draft was interrupted. Please try again.";

// Voice-assistant records become "error"; the number closed.
Result<std::size_t> reconcile_stale_voice_assistant_processing_records();
// Voice-input records become "empty"; the number closed.
Result<std::size_t> reconcile_stale_voice_input_processing_records();
// Removes the stored outputs no record keeps; the number of entries removed.
Result<std::uint64_t> reconcile_transcription_outputs();

}  // namespace transcription_storage
