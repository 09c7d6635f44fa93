#pragma once
// The bodies of the front end's history commands that change the history:
// deleting one record and clearing them all, each with every file the records
// name. (Saving a record is transcription_storage::save_transcription.)
#include <string>

#include "base/result.hpp"
#include "history/transcription_store.hpp"

namespace transcription_storage {

// Takes the record out of the history, writes the history, then removes the
// record's audio, screenshots, agent run and stored output (each failure only
// logged). A missing history or an unknown id is not an error.
Status delete_transcription(History& history, const std::string& id);

// Writes an empty history, then removes recordings/ (but the temporary audio
// of a save under way, whose record comes after), screenshots/, the agent
// runs and the stored outputs (each failure only logged).
Status clear_transcriptions(History& history);

}  // namespace transcription_storage
