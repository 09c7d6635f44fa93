#pragma once
// The recording flow's processing until transcription processing and the
// handling after recognition take it over: a voice input recorded with a
// local model is recognised, inserted into the focused field and kept in the
// history with its audio, and the flow returns to idle. Every other case
// (a cloud service, the voice assistant) ends with an error the flow reports.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/desktop.hpp"
#include "recording/recording_context.hpp"

namespace asr::onnx_adapter {
class OnnxAsrAdapter;
}

namespace dictation_services {

// Recognises a whole recording (mono, 48 kHz) with the configuration's local
// model; the final text.
Result<std::string> recognise_locally(asr::onnx_adapter::OnnxAsrAdapter& adapter, const config::AppConfig& config,
                                      const std::vector<std::int16_t>& samples, std::stop_token stop);

// Sets process_audio_data of `services`. `app` is the application the
// services belong to; `desktop` inserts the text.
void add_to(RecordingServices& services, std::weak_ptr<const RecordingApp> app, platform::Desktop desktop);

}  // namespace dictation_services
