#pragma once
// The history's part of the recording flow's services: the processing record
// of a long dictation, its finalisation, and the error record of a failed one.
// Whoever assembles the recording flow fills its services with these.
#include <memory>

#include "history/transcription_store.hpp"
#include "recording/recording_context.hpp"

namespace history_services {

// Sets the history callbacks of `services`: create_voice_input_processing_record,
// update_voice_input_record_if_processing, update_voice_assistant_record_if_processing
// and save_transcription_with_error, each writing through `history`. Records
// travel as the front end receives them.
void add_to(recording::RecordingServices& services, std::shared_ptr<transcription_storage::History> history);

}  // namespace history_services
