#pragma once
// Transcription processing's commands: recognising a stored recording again
// and measuring a speech service on the built-in clip.
#include "base/result.hpp"
#include "commands/call.hpp"

namespace processing_commands {

using commands::Answer;
using commands::Call;

// "retry_transcription": null once the record was updated, else the error.
Result<Answer> retry_transcription(Call& call);
// "test_asr_performance": the benchmark's result record as a JSON text.
Result<Answer> test_asr_performance(Call& call);

}  // namespace processing_commands
