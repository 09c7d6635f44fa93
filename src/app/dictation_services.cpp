#include "app/dictation_services.hpp"

#include <fmt/format.h>

#include <chrono>

#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "audio/audio_thread.hpp"
#include "audio/audio_utils.hpp"
#include "base/logging.hpp"
#include "config/record.hpp"
#include "config/store/asr_accessors.hpp"
#include "config/store/provider_accessors.hpp"
#include "history/transcription_records.hpp"
#include "platform/input.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_gateway.hpp"

namespace dictation_services {

namespace {

bool is_local_provider(std::string_view provider) { return provider == "local" || provider == "local_parakeet"; }

// Marks the application's own keystrokes so that the monitors let them pass.
class Injecting {
 public:
  explicit Injecting(const config::Flag& flag) : flag_(flag) { flag_->store(true); }
  ~Injecting() { flag_->store(false); }
  Injecting(const Injecting&) = delete;
  Injecting& operator=(const Injecting&) = delete;

 private:
  config::Flag flag_;
};

// The history record of a finished voice input: the protected record the
// stop made, completed, or a new one with the audio.
void record_in_history(const RecordingApp& app, const ProcessAudioInputs& inputs, const std::string& text,
                       std::uint64_t asr_ms) {
  auto [provider, model] = current_asr_provider_and_model(inputs.config);
  if (auto id = app.state.current_voice_input_record_id->take()) {
    transcription_storage::VoiceInputResult result;
    result.result.text = text;
    result.result.steps.asr_provider = provider;
    result.result.steps.asr_model = model;
    result.result.steps.asr_duration_ms = asr_ms;
    result.status = std::string(transcription_storage::kStatusSuccess);
    auto updated = transcription_storage::update_voice_input_record_if_processing(*id, result);
    if (!updated) {
      logging::error("[Dictation] Failed to complete history record {}: {}", *id, updated.error());
    } else if (*updated) {
      (void)recording_detail::emit_record(app, recording_events::kTranscriptionUpdated,
                                          HistoryRecord{(*updated)->id, config::record::to_compact(**updated)});
    }
    return;
  }
  auto wav = audio_utils::pcm16_to_wav(inputs.samples, audio_thread::kTargetRate);
  if (!wav) {
    logging::error("[Dictation] Failed to convert the recording to WAV: {}", wav.error());
    return;
  }
  transcription_storage::NewTranscription request;
  request.wav = std::move(*wav);
  request.result.text = text;
  request.result.steps.asr_provider = provider;
  request.result.steps.asr_model = model;
  request.result.steps.asr_duration_ms = asr_ms;
  request.focus_info = recording_detail::session_focus_info(app.state);
  auto saved = transcription_storage::save_transcription(std::move(request));
  if (!saved) {
    logging::error("[Dictation] Failed to save the transcription: {}", saved.error());
    return;
  }
  (void)recording_detail::emit_record(app, recording_events::kTranscriptionAdded,
                                      HistoryRecord{saved->id, config::record::to_compact(*saved)});
}

Status process(const AppHandle& app, const platform::Desktop& desktop, ProcessAudioInputs inputs,
               std::stop_token stop) {
  if (is_voice_assistant_trigger(inputs.trigger_source)) {
    return fail("The voice assistant is not available in this build");
  }
  if (!is_local_provider(inputs.config.asr.provider)) {
    return fail(fmt::format("Transcription with {} is not available in this build", inputs.config.asr.provider));
  }
  if (!inputs.adapter) return fail("Local recognition is not available");
  const auto started = std::chrono::steady_clock::now();
  auto text = recognise_locally(*inputs.adapter, inputs.config, inputs.samples, stop);
  if (!text) return fail(text.error());
  const auto asr_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  logging::info("[Dictation] Recognised {} characters in {} ms", text->size(), asr_ms);
  if (stop.stop_requested()) return {};

  if (!text->empty()) {
    Injecting injecting(app->state.is_injecting);
    bool paste = inputs.config.use_direct_input != true;
    bool restore = inputs.config.save_transcription_to_clipboard != true;
    if (auto inserted = platform::input::insert_text(desktop, *text, paste, restore); !inserted) {
      logging::warn("[Dictation] Failed to insert the text: {}", inserted.error());
    }
  }
  record_in_history(*app, inputs, *text, asr_ms);
  set_idle_unless_new_recording(app);
  return {};
}

}  // namespace

Result<std::string> recognise_locally(asr::onnx_adapter::OnnxAsrAdapter& adapter, const config::AppConfig& config,
                                      const std::vector<std::int16_t>& samples, std::stop_token stop) {
  std::string model_id =
      asr::onnx_adapter::resolve_local_onnx_model_dir({config.asr.provider, config.asr.parakeet_model});
  auto stream = adapter.start_stream(asr::create_asr_config(config.language, model_id));
  if (!stream) return fail(stream.error());
  auto& session = **stream;
  Result<std::string> text = fail(std::string(asr::kStoppedMessage));
  if (auto sent = session.send_audio(samples); !sent) {
    text = fail(sent.error());
  } else if (auto flushed = session.flush(); !flushed) {
    text = fail(flushed.error());
  } else {
    while (true) {
      auto event = session.next_event(stop);
      if (!event) {
        text = fail(event.error());
        break;
      }
      if (const auto* final_text = event->as_final()) {
        text = final_text->text;
        break;
      }
      if (const auto* error = event->as_error()) {
        text = fail(error->message);
        break;
      }
    }
  }
  (void)session.close();
  return text;
}

void add_to(RecordingServices& services, std::weak_ptr<const RecordingApp> app, platform::Desktop desktop) {
  services.process_audio_data = [app = std::move(app), desktop = std::move(desktop)](
                                    ProcessAudioInputs inputs, std::stop_token stop) -> Status {
    auto handle = app.lock();
    if (!handle) return fail("Application is gone");
    return process(handle, desktop, std::move(inputs), stop);
  };
}

}  // namespace dictation_services
