#include "processing/streaming_task.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/logging.hpp"
#include "config/store/asr_accessors.hpp"
#include "history/transcription_records.hpp"
#include "processing/member_failure.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_gateway.hpp"
#include "shell/ui_utils.hpp"

using config::current_asr_provider_and_model;
using recording::AppHandle;
using recording::RecordingApp;
using recording::StreamingTaskInputs;
using recording::cleanup_streaming_resources;

namespace processing {

namespace {

void show_card(const RecordingApp& app, std::string_view kind, const std::optional<std::string>& payload) {
  if (!app.shell) return;
  if (auto shown = ui_utils::show_notification_window(*app.shell, kind, payload, app.aux_time()); !shown) {
    logging::warn("[Streaming ASR] Failed to show {} notification: {}", kind, shown.error());
  }
}

// The end of every branch: the flags go back unless something newer owns
// them; the processing timeout goes in every case.
void idle_guard(const RecordingApp& app) {
  (void)recording::leave_for_idle(app, recording::IdleReason::StreamingEnded);
  recording_detail::abort_task_in(app.session->processing_timeout_task);
}

int peak_of(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

std::optional<std::string> record_failure(const RecordingApp& app, const CloudStreamingFailure& failure) {
  auto focus = app.session->session_focus_info();
  if (auto id = app.session->current_voice_input_record_id->take()) {
    auto [provider, model] = current_asr_provider_and_model(app.state.config->get());
    if (!app.records) return std::nullopt;
    auto updated = app.records->update_voice_input_record_if_processing(
        *id, "error", transcription_storage::format_error_record_text(failure.message), failure.message, provider,
        model);
    if (!updated) {
      logging::error("[Streaming ASR] Failed to finalize protected error record: {}", updated.error());
      return std::nullopt;
    }
    if (!*updated) return std::nullopt;
    (void)recording_detail::emit_record(app, recording_events::kTranscriptionUpdated, **updated, "main");
    return (*updated)->id;
  }
  if (failure.samples.empty() || !app.records) return std::nullopt;
  auto saved = app.records->save_transcription_with_error(failure.samples, failure.message, focus);
  if (!saved) {
    logging::error("[Streaming ASR] Failed to save error record: {}", saved.error());
    return std::nullopt;
  }
  logging::info("[Streaming ASR] Saved error record with audio for retry");
  (void)recording_detail::emit_record(app, recording_events::kTranscriptionAdded, *saved, "main");
  return saved->id;
}

void on_failure(const RecordingApp& app, const CloudStreamingFailure& failure) {
  logging::error("[Streaming ASR] Cloud ASR streaming failed ({}): {}", asr::kind_name(failure.speech), failure.message);
  auto config = app.state.config->get();
  // Nobody signed in is the member service's expired session too: the same
  // event and sign-in card, not an error record of a recording never sent.
  auto card = failure.kind == StreamFailureKind::SignInNeeded ? std::optional<MemberCard>(sign_in_card())
                                                              : member_card_for(failure.speech, config);
  if (card) {
    announce_session_gone(app, *card);
    logging::info("[Streaming ASR] Member auth/quota error, showing {} notification", card->kind);
    cleanup_streaming_resources(app, "Member Auth/Quota Error");
    show_member_card(app, *card);
    (void)recording::leave_for_idle(app, recording::IdleReason::StreamingMemberFailure);
    return;
  }
  const int peak = peak_of(failure.samples);
  if (failure.samples.size() >= 48000 && peak < 10) {
    logging::info(
        "[Streaming ASR] Silent capture during cloud ASR error (duration: {:.1f}s, peak: {}), showing microphone "
        "notification",
        static_cast<double>(failure.samples.size()) / 48000.0, peak);
    std::string device = config.audio_device.value_or("system");
    cleanup_streaming_resources(app, "Streaming ASR Silent Capture Error");
    recording_detail::position_overlay(app);
    show_card(app, "microphone-error", device);
    (void)recording::leave_for_idle(app, recording::IdleReason::StreamingSilentCapture);
    if (auto thread = app.audio_thread->get()) {
      (void)thread->try_send(audio_thread::command::ForceRebindIfIdle{"cloud_asr_silent_capture_error"});
    }
    return;
  }
  auto record_id = record_failure(app, failure);
  cleanup_streaming_resources(app, "Streaming ASR Error");
  nlohmann::json payload{{"recordId", record_id.value_or("")}, {"errorMessage", failure.message}};
  show_card(app, "asr-error", payload.dump());
  (void)recording_detail::emit_text(app, recording_events::kAsrError, failure.message);
  (void)recording::leave_for_idle(app, recording::IdleReason::StreamingError);
}

}  // namespace

void streaming_asr_task(const AppHandle& app, const StreamingHooks& hooks, StreamingTaskInputs in,
                        std::stop_token stop) {
  logging::debug("[Streaming ASR] Starting cloud ASR streaming task (provider: {})...", in.config.provider);
  StreamingLoopInputs loop{std::move(in.config), std::move(in.chunks), std::move(in.stop_signal),
                           app->session->last_samples};
  auto outcome = process_cloud_asr_streaming(app->time(), hooks.connect, std::move(loop), stop);
  if (stop.stop_requested()) return;
  if (outcome) {
    logging::debug("[Streaming ASR] Got transcription: {} chars, trigger_source: {}, audio: {} samples",
                   outcome->text.size(), outcome->trigger_source, outcome->samples.size());
    auto start = app->time().now() - std::chrono::milliseconds(outcome->final_wait_ms);
    if (hooks.results) {
      hooks.results->hand_off(*app, asr::AsrEvent::final_text(outcome->text),
                              Handoff{start, outcome->samples, outcome->trigger_source, "clipboard",
                                      outcome->server_timing, outcome->ai_correction_texts, outcome->session_id,
                                      stop});
    } else {
      logging::warn("[Streaming ASR] No handling after recognition in this build; result dropped");
      (void)recording::leave_for_idle(*app, recording::IdleReason::StreamingResultDropped);
    }
  } else {
    on_failure(*app, outcome.error());
  }
  // The silent-capture branch too: otherwise its flags stay set until the
  // next recording.
  idle_guard(*app);
}

}  // namespace processing
