#pragma once
// The front end's history commands: their bodies, and a small dispatcher that
// decodes their camelCase arguments and answers JSON, used until the command
// layer's table takes them over.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace transcription_storage {

// Takes the record out of the history, writes the history, then removes the
// record's audio, screenshots, agent run and stored output (each failure only
// logged). A missing history or an unknown id is not an error.
Status delete_transcription(const std::string& id);

// Writes an empty history, then removes recordings/, screenshots/, the agent
// runs and the stored outputs (each failure only logged).
Status clear_transcriptions();

}  // namespace transcription_storage

namespace history_commands {

// The answer of a history command as JSON text, or its error text; nullopt
// when `command` is not one of: "save_transcription", "delete_transcription",
// "clear_transcriptions", "get_transcriptions", "get_recording_audio",
// "get_transcription_output_detail", "get_transcription_output_asset".
std::optional<Result<std::string>> handle(std::string_view command, std::string_view args_json);

}  // namespace history_commands
