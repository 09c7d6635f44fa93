#pragma once
// Recognition of finished recordings in the running program: whoever
// assembles the recording flow fills its `process_audio_data` with `add_to`,
// handing in the handling after recognition that receives every text.
#include <memory>

#include "processing/batch.hpp"
#include "recording/recording_context.hpp"

namespace processing_services {

// Sets process_audio_data and process_cloud_asr_streaming of `services` for
// the application `app`; the local models are the adapter each recording
// brings, the cloud streams those this build can open.
void add_to(RecordingServices& services, std::weak_ptr<const RecordingApp> app, processing::HandoffFn handoff);

}  // namespace processing_services
