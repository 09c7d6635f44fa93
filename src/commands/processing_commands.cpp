#include "commands/processing_commands.hpp"

#include "commands/body.hpp"
#include "processing/retry.hpp"

namespace processing_commands {

Result<Answer> retry_transcription(Call& call) {
  COMMAND_TRY(app, call.recording_app());
  return commands::none_or(processing::retry_transcription(**app, {}, call.arg<std::string>("recordId")));
}

Result<Answer> test_asr_performance(Call& call) { return commands::not_available(call); }

}  // namespace processing_commands
