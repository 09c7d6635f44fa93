#include "commands/processing_commands.hpp"

namespace processing_commands {

Result<Answer> retry_transcription(Call& call) { return commands::not_available(call); }

Result<Answer> test_asr_performance(Call& call) { return commands::not_available(call); }

}  // namespace processing_commands
