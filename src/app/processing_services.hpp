#pragma once
// Recognition in the running program: whoever assembles the recording flow
// fills its `process_audio_data` and `process_cloud_asr_streaming` with
// `add_to`; every recognised text goes to the handling after recognition
// found in the post slot.
#include <memory>

#include "post/post_context.hpp"
#include "processing/batch.hpp"
#include "recording/recording_context.hpp"

namespace processing_services {

// The hand-off to `post::handle_asr_event_with_bound_ai_duration` of the
// handling in `slot`; before it is there the state returns to idle.
processing::HandoffFn post_handoff(std::weak_ptr<const recording::RecordingApp> app, post::AppSlot slot);

// Sets process_audio_data and process_cloud_asr_streaming of `services` for
// the application `app`; the local models are the adapter each recording
// brings, the cloud streams those this build can open.
void add_to(recording::RecordingServices& services, std::weak_ptr<const recording::RecordingApp> app,
            processing::HandoffFn handoff);

}  // namespace processing_services
