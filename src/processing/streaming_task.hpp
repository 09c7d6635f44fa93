#pragma once
// The task around the streaming loop: a final text goes to the hand-off; a
// failure becomes the member card, the microphone card for a silent capture,
// or an error record with the audio and the error card. Every branch ends in
// the same idle guard, which leaves a newer recording or an undo offer alone.
#include <stop_token>

#include "processing/batch.hpp"
#include "processing/streaming.hpp"
#include "recording/recording_context.hpp"

namespace processing {

struct StreamingHooks {
  // None: a result is dropped and the state returns to idle.
  const ResultHandoff* results = nullptr;
  StreamConnector connect;
};

void streaming_asr_task(const recording::AppHandle& app, const StreamingHooks& hooks, recording::StreamingTaskInputs in,
                        std::stop_token stop = {});

}  // namespace processing
