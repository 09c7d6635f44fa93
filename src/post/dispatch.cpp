#include "post/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/store/provider_accessors.hpp"
#include "post/assistant_unavailable.hpp"
#include "post/correction_decision.hpp"
#include "post/record_finalizers.hpp"
#include "post/voice_input.hpp"
#include "post/voice_input_record.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_gateway.hpp"
#include "recording/recording_helpers.hpp"

using config::is_voice_assistant_trigger;
using recording::RecordingApp;
using recording::spawn_no_speech_notification;

namespace post {

namespace {

using namespace recording_detail;
using recording::IdleReason;

void show_partial_text(const PostApp& post, const std::string& text) {
  const RecordingApp& app = post.recording();
  if (!window_exists(app, "overlay")) return;
  (void)emit_text(app, kStatusChangeEvent, recording_status::kProcessing);
  (void)emit_text(app, kPartialTextEvent, text);
}

// The processing ends at once; the pages hear of it after the record is
// written, unless a newer recording or an undo offer owns the overlay.
void handle_error(const PostApp& post, const std::string& message, const Handoff& handoff) {
  logging::error("❌ ASR error: {}", message);
  (void)recording::leave_for_idle(post.recording(), IdleReason::RecognitionError, [&] {
    logging::debug("[Recording] Cleared is_processing flag after error via try_state");
    if (!finalize_current_voice_input_record_as_error(post.recording(), message, std::nullopt, std::nullopt,
                                                      std::nullopt)) {
      save_error_record(post, message, handoff.samples);
    }
  });
}

void handle_empty(const PostApp& post, const Handoff& handoff, const Measured& measured) {
  const RecordingApp& app = post.recording();
  const auto& state = post.state();
  const bool had_record = finalize_current_voice_input_record_as_empty(app, measured.asr_provider, measured.asr_model,
                                                                       measured.asr_duration_ms);
  const auto recorded_ms = static_cast<std::uint64_t>(measured.recording_seconds * 1000.0f);
  if (!had_record && measured.has_audio && !is_voice_assistant_trigger(handoff.trigger_source) &&
      recorded_ms >= kProtectedEmptyRecordMs) {
    create_protected_empty_record(post, measured, handoff.samples);
  }
  if (!recording::leave_for_idle(app, IdleReason::EmptyResult)) return;
  if (measured.all_samples_zero) {
    position_overlay(app);
    auto device = state.config->with([](config::AppConfig& c) { return input_device_name(c); });
    spawn_no_speech_notification(post.app, std::move(device), measured.recording_seconds >= 1.0f);
  } else {
    hide_overlay(app);
  }
}

void run_assistant(const PostHandle& post, std::string text, const Handoff& handoff, const Measured& measured,
                   bool short_recording) {
  VoiceAssistantRequest request;
  request.trigger_source = handoff.trigger_source;
  request.transcript = std::move(text);
  request.short_recording = short_recording;
  request.samples.assign(handoff.samples.begin(), handoff.samples.end());
  request.all_samples_zero = measured.all_samples_zero;
  request.recording_seconds = measured.recording_seconds;
  request.asr_provider = measured.asr_provider;
  request.asr_model = measured.asr_model;
  request.asr_duration_ms = measured.asr_duration_ms;
  request.member_trace_id = handoff.member_trace_id;
  request.processing_start = handoff.processing_start;
  if (post->parts.assistant) {
    post->parts.assistant->run_voice_assistant(post, std::move(request), handoff.stop);
  } else {
    keep_request_without_assistant(post, request);
  }
}

void handle_final(const PostHandle& post, const std::string& text, const Handoff& handoff) {
  const Measured measured = measure_final_text(*post, text, handoff);
  const bool assistant = is_voice_assistant_trigger(handoff.trigger_source);
  if (!measured.has_audio) {
    logging::info("[ASR] No audio data, skipping");
    handle_empty(*post, handoff, measured);
    return;
  }
  const std::size_t chars = measured.transcript_chars;
  const bool short_recording =
      chars <= 1 && assistant && (measured.recording_seconds <= 1.0f || !measured.all_samples_zero);
  if (!short_recording) {
    if (measured.all_samples_zero) {
      logging::info("[ASR] Hardware silence detected ({:.1f}s), showing microphone notification",
                    measured.recording_seconds);
      handle_empty(*post, handoff, measured);
      return;
    }
    if (chars == 0) {
      logging::info("[ASR] Empty transcription from {:.1f}s recording (audio present), skipping notification",
                    measured.recording_seconds);
      handle_empty(*post, handoff, measured);
      return;
    }
  }
  logging::info("[ASR] Completed: *** ({} chars)", unicode_text::count_chars(text));
  if (assistant) {
    run_assistant(post, text, handoff, measured, short_recording);
  } else {
    run_voice_input(post, text, handoff, measured);
  }
}

}  // namespace

Measured measure_final_text(const PostApp& post, std::string_view text, const Handoff& handoff) {
  Measured m;
  m.asr_duration_ms = elapsed_ms(handoff.processing_start, post.recording().time().now());
  auto [provider, model] = configured_asr_provider_and_model(post.state());
  m.asr_provider = std::move(provider);
  m.asr_model = std::move(model);
  m.transcript_chars = unicode_text::count_chars(unicode_text::trim(text));
  m.has_audio = !handoff.samples.empty();
  m.all_samples_zero = m.has_audio && std::ranges::all_of(handoff.samples, [](std::int16_t s) { return s == 0; });
  m.recording_seconds = static_cast<float>(handoff.samples.size()) / static_cast<float>(kRecordingSampleRate);
  return m;
}

void handle_asr_event_with_bound_ai_duration(const PostHandle& post, const asr::AsrEvent& event,
                                             const Handoff& handoff) {
  if (const auto* partial = event.as_partial()) {
    show_partial_text(*post, partial->text);
  } else if (const auto* error = event.as_error()) {
    handle_error(*post, error->message, handoff);
  } else if (const auto* final_text = event.as_final()) {
    handle_final(post, final_text->text, handoff);
  }
}

void handle_asr_event(const PostHandle& post, const asr::AsrEvent& event, rt::TimePoint processing_start,
                      std::span<const std::int16_t> samples, std::string trigger_source, std::stop_token stop) {
  Handoff handoff;
  handoff.processing_start = processing_start;
  handoff.samples = samples;
  handoff.trigger_source = std::move(trigger_source);
  handoff.stop = std::move(stop);
  handle_asr_event_with_bound_ai_duration(post, event, handoff);
}

}  // namespace post
