#include "recording/recording_flow.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "audio_format/audio_utils.hpp"
#include "audio/system_mute.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "config/asr_catalog.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "config/text.hpp"
#include "history/transcription_records.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "input/mouse/platform_impl.hpp"
#include "platform/shell.hpp"
#include "recording/gate_cards.hpp"
#include "recording/recording_events.hpp"
#include "recording/recording_helpers.hpp"
#include "shell/ui_utils.hpp"

namespace recording {

using config::AppConfig;
using config::RecordingMode;
using config::is_voice_assistant_trigger;
using config::load_dictionary_hotword_terms;
using localized::format_localized;
using trigger_host::RecordingRequestSource;
using namespace recording_detail;

namespace {

constexpr std::uint32_t kSampleRate = audio_thread::kTargetRate;

std::string_view recv_error_text(rt::RecvError error) {
  switch (error) {
    case rt::RecvError::Timeout: return "timed out waiting on channel";
    case rt::RecvError::Closed: return "channel is empty and disconnected";
    case rt::RecvError::Stopped: return "receive aborted";
  }
  return "receive failed";
}

bool key_set(const std::optional<std::string>& key) { return config::text::is_set(key); }

// A request's outcome as the flow reports it: the thread's text.
Status status_of(const audio_thread::RequestResult& result) {
  if (!result) return fail(result.error().message);
  return {};
}


void finalize_assistant_error(const RecordingApp& app, std::string_view message) {
  if (app.records) app.records->finalize_current_voice_assistant_record_as_error(app, std::string(message));
}

void finalize_input_empty(const RecordingApp& app) {
  if (app.records) app.records->finalize_current_voice_input_record_as_empty(app);
}

void persist_undo(const RecordingApp& app, VoiceInputUndoSnapshot snapshot) {
  if (app.records) app.records->persist_voice_input_undo_snapshot_as_cancelled(app, std::move(snapshot));
}

void emit_if_main(const RecordingApp& app, std::string_view event, const HistoryRecord& record) {
  if (window_exists(app, "main")) (void)emit_record(app, event, record);
}

// The history record that keeps the audio of a long voice input whatever
// happens to its processing.
void create_protected_record(const RecordingApp& app, const std::vector<std::int16_t>& samples,
                             const AppConfig& config, std::optional<config::FocusInfo> focus,
                             std::string_view wav_failure, std::string_view create_failure) {
  if (!app.records) return;
  auto [provider, model] = current_asr_provider_and_model(config);
  auto wav = audio_utils::pcm16_to_wav(samples, kSampleRate);
  if (!wav) {
    logging::error(fmt::runtime(wav_failure), wav.error());
    return;
  }
  if (wav->empty()) return;
  auto record = app.records->create_voice_input_processing_record(std::move(*wav), provider, model, std::move(focus));
  if (!record) {
    logging::error(fmt::runtime(create_failure), record.error());
    return;
  }
  app.session->current_voice_input_record_id->set(record->id);
  emit_if_main(app, recording_events::kTranscriptionAdded, *record);
}

enum class ProcessingRun { Batch, Undo };

// Runs recognition of a finished recording as a job of its own (kept in
// `processing_task`); its failure returns to idle unless something newer owns it.
void spawn_processing_task(const AppHandle& app, ProcessAudioInputs inputs, ProcessingRun run) {
  auto handle = post_owned(*app, "asr-process", [app, inputs = std::move(inputs), run](std::stop_token token) mutable {
    Status result = app->recognition ? app->recognition->process_audio_data(app, std::move(inputs), token)
                                     : fail("Transcription processing is not available");
    if (token.stop_requested()) return;  // cancelled or timed out: they reset the state
    if (!result) {
      if (run == ProcessingRun::Batch) {
        logging::error("Failed to process audio: {}", result.error());
      } else {
        logging::error("[undo_cancel_task] Failed to reprocess audio: {}", result.error());
      }
      finalize_input_empty(*app);
      (void)recording::leave_for_idle(*app, recording::IdleReason::ProcessingFailed);
    }
    app->session->finish_processing_run(run == ProcessingRun::Batch);
  });
  app->session->start_recognition(std::move(handle));
}

}  // namespace

namespace {

// The recording application as its audio thread sees it. The thread lives in
// the application's state, so it holds the application weakly.
class AudioThreadApp final : public audio_thread::Application {
 public:
  AudioThreadApp(const AppHandle& app, StopGateway stop)
      : app_(app), state_(app->state), session_(app->session), stop_(stop) {}

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    auto app = app_.lock();
    if (!app) return fail("Application is gone");
    return recording_detail::emit(*app, event, nlohmann::json(payload));
  }
  void request_stop_recording() const override {
    if (auto app = app_.lock()) stop_(app, RecordingRequestSource::System);
  }
  bool app_is_recording() const override { return session_->is_recording(); }
  Status persist_device_revert() const override {
    auto reverted = config::update_config_transaction_for_device_revert(state_, config::kSourceAudioDeviceAutoRevert);
    if (!reverted) return fail(reverted.error());
    return {};
  }

 private:
  std::weak_ptr<const RecordingApp> app_;
  mutable config::AppState state_;  // the same cells as the application's
  std::shared_ptr<const Session> session_;
  StopGateway stop_;
};

}  // namespace

audio_thread::Environment audio_thread_environment(const AppHandle& app, StopGateway stop) {
  audio_thread::Environment env;
  env.host = app->audio_host;
  env.clock = app->aux_clock;
  env.reply_timeout = app->audio_reply_timeout;
  env.app = std::make_shared<AudioThreadApp>(app, stop);
  env.auto_select = app->auto_select;
  return env;
}

std::string_view assistant_timeout_text() {
  return edition::text("AI 草稿超时，请重试", "AI Draft timed out. Please try again");
}
std::string_view voice_input_timeout_text() {
  return edition::text("转写超时，录音已保存，可稍后重试", "Transcription timed out. The recording was saved for retry");
}
std::string_view assistant_interrupted_text() {
  return edition::text("AI 草稿被中断，请重试", "AI Draft was interrupted. Please try again");
}
std::string_view assistant_cancelled_text() { return edition::text("AI 草稿已取消", "AI Draft was cancelled"); }

std::string incomplete_capture_text(std::uint64_t captured_ms, std::uint64_t held_ms) {
  auto seconds = [](std::uint64_t ms) { return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0); };
  return fmt::format(fmt::runtime(edition::text("麦克风只录到 {} 秒（按住了 {} 秒），这段录音没有识别",
                                                "The microphone recorded only {} s of the {} s held; nothing was recognised")),
                     seconds(captured_ms), seconds(held_ms));
}

std::uint64_t processing_timeout_secs(std::uint64_t audio_secs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t doubled = audio_secs > (kMax - 30) / 2 ? kMax - 30 : audio_secs * 2;
  return 30 + std::max<std::uint64_t>(doubled, 30);
}

std::uint64_t streaming_audio_secs(std::size_t samples, std::optional<std::uint64_t> session_ms) {
  std::uint64_t from_samples = samples / kSampleRate;
  std::uint64_t from_session = 0;
  if (session_ms) {
    from_session = *session_ms > std::numeric_limits<std::uint64_t>::max() - 999 ? *session_ms / 1000 + 1
                                                                                 : (*session_ms + 999) / 1000;
  }
  return std::max(from_samples, from_session);
}

std::optional<bool> is_default_elevenlabs_realtime_model(const AppConfig& config) {
  const auto& section = config.asr.elevenlabs;
  if (!key_set(section.api_key)) return false;
  auto model = config::text::trim(section.model);
  return model.empty() || model == "scribe_v2_realtime";
}

bool is_streaming_provider(const AppConfig& c, const std::optional<std::string>& session_token) {
  return config::asr_catalog::streams(c, session_token);
}

StreamingAsrConfig build_streaming_asr_config(const RecordingApp& app, const AppConfig& c,
                                              const std::string& trigger_source) {
  StreamingAsrConfig out;
  out.provider = c.asr.provider;
  out.language = c.language;
  auto terms = app.recognition ? app.recognition->load_dictionary_hotword_terms() : load_dictionary_hotword_terms();
  logging::debug("[CloudASR] Loaded {} dictionary terms from dictionary.md", terms.size());
  auto hotwords = [&]() -> std::optional<std::string> {
    if (!app.recognition) return std::nullopt;
    return app.recognition->terms_to_hotwords_json(terms);
  };
  auto settings = config::asr_catalog::stream_settings(c);
  out.api_key = std::move(settings.api_key);
  out.endpoint = std::move(settings.endpoint);
  out.model = std::move(settings.model);
  out.volcengine_auth = std::move(settings.volcengine_auth);
  if (settings.dictionary_terms) out.dictionary_terms = terms;
  if (settings.hotwords) out.hotwords_json = hotwords();
  if (settings.member) {
    out.session_token = app.state.session_token->get();
    out.member_model = out.model;
    if (app.recognition) {
      // An empty text: no correction options apply to this recording.
      auto options = app.recognition->build_member_correction_session_options(c, app.state.skills->get(), trigger_source);
      if (!options.empty()) out.member_correction_options_json = std::move(options);
    }
  }
  return out;
}

// --- start ---

Status start_recording_internal(const AppHandle& app, bool test_mode, StopGateway stop) {
  const auto& state = app->state;
  auto& session = *app->session;
  auto& clock = app->time();
  logging::debug("Starting recording (test mode: {})", test_mode);
  const auto t0 = clock.now();
  session.stopped_session->set(nullptr);

  if (auto previous = session.processing_task->take()) {
    finalize_assistant_error(*app, assistant_interrupted_text());
    finalize_input_empty(*app);
    session.stop_recognition(std::move(*previous));
    logging::info("Aborted previous ASR task before starting new recording");
    session.forget_previous_run();
  }
  abort_task_in(session.undo_window_task);
  if (auto snapshot = session.pending_undo_snapshot->take()) persist_undo(*app, *snapshot);
  session.clear_processing_session_artifacts();

  auto config = state.config_snapshot();
  const auto requested = config.audio_device;
  // A microphone test keeps its whole capture for playback: batch mode.
  const bool streaming = !test_mode && is_streaming_provider(config, state.session_token->get());

  // The slot stays locked while the thread is reused, switched, recreated and
  // started, so that no device command or stop interleaves.
  auto step = clock.now();
  auto captured = app->audio_thread->with([&](AudioThreadPtr& thread) -> Status {
    logging::info("[Timing] audio_thread.lock(): {}ms (total: {}ms)", elapsed_ms(step, clock.now()),
                  elapsed_ms(t0, clock.now()));
    auto show = [](const std::optional<std::string>& d) { return d ? fmt::format("Some(\"{}\")", *d) : "None"; };
    if (thread && thread->is_alive()) {
      auto current = thread->shared()->device();
      bool same = audio_thread::is_automatic(requested) ? audio_thread::is_automatic(current) : requested == current;
      if (!same || thread->shared()->needs_rebind.load()) {
        logging::debug("[Recording] Switching AudioThread device: {} -> {}", show(current), show(requested));
        if (auto sent = thread->send(audio_thread::command::SwitchDevice{requested}); !sent) return sent;
      }
    } else if (thread) {
      logging::warn("[Recording] AudioThread dead, clearing for recreation");
      thread.reset();
    }
    if (!thread) {
      logging::debug("[Recording] Creating new AudioThread with device: {}", show(requested));
      auto made = audio_thread::AudioThread::create(requested, audio_thread_environment(app, stop));
      if (!made) return fail(made.error());
      thread = std::make_shared<audio_thread::AudioThread>(std::move(*made));
    }
    auto start = [&] { return streaming ? thread->start_streaming() : thread->start_recording(); };
    using audio_thread::RequestError;
    step = clock.now();
    auto started = start();
    logging::info("[Timing] at.start_streaming/recording: {}ms (total: {}ms)", elapsed_ms(step, clock.now()),
                  elapsed_ms(t0, clock.now()));
    if (!started && started.error().kind == RequestError::Kind::Unresponsive) {
      logging::warn("[Recording] AudioThread unresponsive, recreating");
      thread.reset();
      auto made = audio_thread::AudioThread::create(requested, audio_thread_environment(app, stop));
      if (!made) return fail(made.error());
      thread = std::make_shared<audio_thread::AudioThread>(std::move(*made));
      if (auto again = start(); !again) return status_of(again);
      logging::debug("[Recording] Recreated AudioThread and started recording");
    } else if (!started) {
      return status_of(started);
    }
    return {};
  });
  if (!captured) return captured;
  // The recording status went out before the microphone was opened: only
  // from here on does what is said get into the recording.
  logging::info("[Recording] Capture started in {} mode", streaming ? "streaming" : "batch");
  session.set_streaming(streaming);

  if (state.config->with([](AppConfig& c) { return c.mute_while_recording.value_or(false); })) {
    auto step = clock.now();
    if (app->output_mute) app->output_mute->apply_mute();
    logging::info("[Timing] system_mute::apply_mute: {}ms (total: {}ms)", elapsed_ms(step, clock.now()),
                  elapsed_ms(t0, clock.now()));
  }

  if (streaming && !test_mode) {
    auto receiver = app->audio_thread->with([](AudioThreadPtr& thread) {
      return thread ? thread->get_receiver() : std::nullopt;
    });
    if (!receiver || !*receiver) return fail("No active recording session");
    auto trigger = session.trigger_source->get();
    auto streaming_config = state.config->with([&](AppConfig& c) { return build_streaming_asr_config(*app, c, trigger); });
    auto signal = std::make_shared<StopSignal>(1);
    session.streaming_stop_sender->set(
        [signal](std::string text) { return signal->try_send(std::move(text)).has_value(); });
    StreamingTaskInputs inputs{*receiver, std::move(streaming_config), signal, trigger};
    auto task = post_owned(*app, "cloud-asr", [app, inputs = std::move(inputs), signal](std::stop_token token) mutable {
      if (app->recognition) app->recognition->process_cloud_asr_streaming(app, std::move(inputs), token);
      signal->close();  // a later stop finds the session gone
    });
    session.start_recognition(std::move(task));
    logging::debug("[Recording] Cloud ASR streaming task started");
  }

  session.recording_started_at->set(clock.now());
  spawn_recording_limit_task(app, stop);
  return {};
}

void run_recording_gateway_task(const AppHandle& app, bool test_mode, StopGateway stop) {
  auto started = start_recording_internal(app, test_mode, stop);
  if (started) return;
  auto& session = *app->session;
  logging::error("[RecordingGateway] Failed to start recording: {}", started.error());
  const bool streaming = session.is_streaming_asr();
  (void)recording::leave_for_idle(*app, recording::IdleReason::StartFailed, [&] {
    app->audio_thread->with([&](AudioThreadPtr& thread) {
      if (thread) (void)(streaming ? status_of(thread->stop_streaming()) : thread->stop_recording());
    });
    if (auto sender = session.streaming_stop_sender->take()) (void)sender(std::string(kErrorCleanupSignal));
    if (auto task = session.processing_task->take()) {
      finalize_assistant_error(*app, assistant_interrupted_text());
      finalize_input_empty(*app);
      session.stop_recognition(std::move(*task));
    }
    if (app->output_mute) app->output_mute->remove_mute();
    session.cancel_timeout_tasks();
    session.current_session->set(nullptr);
    position_overlay(*app);
    spawn_gate_card(app, GateCard::StartFailed, "device-error");
    (void)emit_text(*app, recording_events::kError,
                    format_localized("录音启动失败：{}", "Failed to start recording: {}", started.error()));
  });
}

// --- timers and idle ---

void spawn_recording_limit_task(const AppHandle& app, StopGateway stop) {
  const auto& session = *app->session;
  abort_task_in(session.recording_limit_task);
  auto task = post_after(*app, "rec-limit", kRecordingLimit, [app, stop](std::stop_token token) {
    if (token.stop_requested() || !app->session->is_recording()) return;
    logging::info("[Timeout] 5 minutes reached, auto-stopping recording");
    (void)emit(*app, recording_events::kLimitReached, nullptr);
    if (stop(app, RecordingRequestSource::Timeout)) {
      logging::info("[Timeout] Stop request accepted");
    } else {
      logging::warn("[Timeout] Stop request rejected (not recording)");
    }
  });
  session.recording_limit_task->set(std::move(task));
}

namespace {

void run_processing_timeout(const AppHandle& app, std::uint64_t seconds) {
  const auto& state = app->state;
  auto& session = *app->session;
  const auto* records = app->records.get();
  if (!session.is_processing()) return;
  logging::error("[ProcessingTimeout] Timed out after {}s, force-resetting to idle", seconds);

  bool assistant_timed_out = false;
  if (auto id = session.assistant.current_voice_assistant_record_id->take()) {
    assistant_timed_out = true;
    if (records) {
      auto updated = records->update_voice_assistant_record_if_processing(*id, "error",
                                                                          std::string(assistant_timeout_text()));
      if (!updated) {
        logging::warn("[AI Chat] Failed to finalize voice assistant record {} as error: {}", *id, updated.error());
      } else if (*updated) {
        (void)emit_record(*app, recording_events::kTranscriptionUpdated, **updated);
      }
    }
  }

  const std::string message(voice_input_timeout_text());
  auto [provider, model] = current_asr_provider_and_model(state.config_snapshot());
  if (auto id = session.current_voice_input_record_id->take()) {
    if (records) {
      auto updated = records->update_voice_input_record_if_processing(
          *id, "error", transcription_storage::format_error_record_text(message), message, provider, model);
      if (!updated) {
        logging::warn("[VoiceInput] Failed to finalize protected voice input record {} as error: {}", *id,
                      updated.error());
      } else if (*updated) {
        (void)emit_record(*app, recording_events::kTranscriptionUpdated, **updated);
      }
    }
  } else if (!is_voice_assistant_trigger(session.processing_trigger_source->get().value_or(""))) {
    auto samples = session.last_samples->get();
    if (!samples.empty() && records) {
      auto saved = records->save_transcription_with_error(samples, message, session.session_focus_info());
      if (saved) {
        emit_if_main(*app, recording_events::kTranscriptionAdded, *saved);
      } else {
        logging::error("[VoiceInput] Failed to save timeout error record: {}", saved.error());
      }
    }
  }

  if (auto task = session.processing_task->take()) session.stop_recognition(std::move(*task));
  (void)recording::leave_for_idle(*app, recording::IdleReason::ProcessingTimeout);
  (void)emit_text(*app, recording_events::kAsrError,
                  assistant_timed_out ? assistant_timeout_text() : voice_input_timeout_text());
}

}  // namespace

void start_processing_timeout(const AppHandle& app, std::uint64_t seconds) {
  const auto& session = *app->session;
  abort_task_in(session.processing_timeout_task);
  auto task = post_after(*app, "proc-timeout", std::chrono::seconds(seconds), [app, seconds](std::stop_token token) {
    if (!token.stop_requested()) run_processing_timeout(app, seconds);
  });
  session.processing_timeout_task->set(std::move(task));
}

void set_idle_unless_new_recording(const AppHandle& app) {
  (void)recording::leave_for_idle(*app, recording::IdleReason::Finished);
}

void cleanup_streaming_resources(const RecordingApp& app, std::string_view tag) {
  app.audio_thread->with([&](AudioThreadPtr& thread) {
    if (!thread) return;
    if (auto stopped = thread->stop_streaming(); !stopped) {
      logging::warn("[{}] Failed to stop streaming: {}", tag, stopped.error().message);
    }
  });
  if (app.output_mute) app.output_mute->remove_mute();
  app.session->end_recording();
  app.session->cancel_timeout_tasks();
  logging::info("[{}] Streaming resources cleaned up", tag);
}

// --- stop ---

void run_stop_task(const AppHandle& app, std::string trigger, bool streaming, std::optional<std::uint64_t> session_ms) {
  auto stopped = stop_recording_internal(app, trigger, streaming, session_ms);
  if (stopped) return;
  logging::error("[RecordingGateway] stop_recording_internal failed: {}", stopped.error());
  (void)recording::leave_for_idle(*app, recording::IdleReason::StopFailed);
}

namespace {

// The end of a microphone test: its audio is kept for the page to play back;
// nothing is recognised, pasted or written to the history.
Status keep_test_recording(const AppHandle& app, const std::vector<std::int16_t>& samples) {
  auto wav = audio_utils::pcm16_to_wav(samples, kSampleRate);
  if (!wav) {
    logging::error("[Recording] Failed to keep the test recording: {}", wav.error());
  } else {
    logging::info("[Recording] Test recording kept: {} samples", samples.size());
    app->session->test_recording->set(std::make_shared<const std::vector<std::uint8_t>>(std::move(*wav)));
  }
  (void)recording::leave_for_idle(*app, recording::IdleReason::TestRecorded);
  return {};
}

// A recording held for longer than the shortest kept one whose capture
// holds less: nothing worth recognising, but the user learns of it on a card,
// and a voice input keeps its record with what was captured.
Status keep_incomplete_capture(const AppHandle& app, const std::string& trigger,
                               const std::vector<std::int16_t>& samples, std::uint64_t samples_ms,
                               std::uint64_t held_ms) {
  logging::warn("[Recording] The microphone captured {}ms of a {}ms recording; nothing is recognised", samples_ms,
                held_ms);
  std::string message = incomplete_capture_text(samples_ms, held_ms);
  (void)recording::leave_for_idle(*app, recording::IdleReason::ShortRecording, [&] {
    if (is_voice_assistant_trigger(trigger) || !app->records) return;
    if (auto saved = app->records->save_transcription_with_error(samples, message, app->session->session_focus_info())) {
      emit_if_main(*app, recording_events::kTranscriptionAdded, *saved);
    } else {
      logging::error("[VoiceInput] Failed to save the record of an incomplete capture: {}", saved.error());
    }
  });
  spawn_incomplete_capture_card(app, std::move(message));
  return {};
}

Status batch_stop(const AppHandle& app, const std::string& trigger, std::optional<std::uint64_t> session_ms) {
  const auto& state = app->state;
  auto& session = *app->session;
  std::vector<std::int16_t> samples;
  auto captured = app->audio_thread->with([&](AudioThreadPtr& thread) -> Status {
    if (!thread) return {};
    auto receiver = thread->get_receiver();
    if (auto sent = thread->stop_recording(); !sent) return sent;
    if (!receiver || !*receiver) {
      logging::warn("[stop_recording] No session receiver available");
      return {};
    }
    auto received = (*receiver)->recv_for(app->batch_audio_wait);
    if (!received) return fail(fmt::format("Failed to receive audio data: {}", recv_error_text(received.error())));
    samples = std::move(*received);
    return {};
  });
  if (!captured) return captured;
  if (app->output_mute) app->output_mute->remove_mute();
  if (session.is_test_capture()) return keep_test_recording(app, samples);

  const std::uint64_t samples_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / kSampleRate;
  // Short is what the user held short: a recording held for longer whose
  // capture came back with less is not the user's doing.
  const std::uint64_t held_ms = session_ms.value_or(samples_ms);
  if (held_ms < kShortestKeptRecordingMs) {
    logging::info("[Recording] Discarding short recording: session={}ms, samples={}ms",
                  session_ms ? std::to_string(*session_ms) : "N/A", samples_ms);
    (void)recording::leave_for_idle(*app, recording::IdleReason::ShortRecording);
    return {};
  }
  if (samples_ms < kShortestKeptRecordingMs) return keep_incomplete_capture(app, trigger, samples, samples_ms, held_ms);
  const std::uint64_t ms = samples_ms;

  const bool assistant = is_voice_assistant_trigger(trigger);
  session.mark_processing();
  if (!assistant) session.last_samples->set(samples);
  session.processing_trigger_source->set(trigger);
  (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kProcessing);
  auto config = state.config_snapshot();

  if (ms >= 5000 && !assistant) {
    create_protected_record(*app, samples, config, session.session_focus_info(),
                            "[VoiceInput] Failed to convert protected recording to WAV: {}",
                            "[VoiceInput] Failed to create protected processing record: {}");
  }

  const std::uint64_t secs = samples.size() / kSampleRate;
  const std::uint64_t timeout = processing_timeout_secs(secs);
  start_processing_timeout(app, timeout);
  logging::info("[Recording] Processing timeout set to {}s for {}s audio", timeout, secs);

  if (auto previous = session.processing_task->take()) session.stop_recognition(std::move(*previous));
  spawn_processing_task(
      app, ProcessAudioInputs{std::move(config), std::move(samples), state.dictionary->get(), trigger, app->onnx_adapter},
      ProcessingRun::Batch);
  return {};
}

Status streaming_stop(const AppHandle& app, const std::string& trigger, std::optional<std::uint64_t> session_ms) {
  const auto& state = app->state;
  auto& session = *app->session;
  logging::debug("[stop_recording] Stopping streaming ASR mode");
  app->audio_thread->with([&](AudioThreadPtr& thread) {
    if (!thread) return;
    if (auto stopped = thread->stop_streaming(); !stopped) {
      logging::error("[stop_recording] Failed to stop streaming: {}", stopped.error().message);
    }
  });
  bool delivered = false;
  if (auto sender = session.streaming_stop_sender->take()) {
    logging::debug("[stop_recording] Sending stop signal with trigger_source to streaming ASR task");
    delivered = sender(trigger);
  }
  if (!delivered) {
    logging::warn("[stop_recording] Streaming stop signal failed or no stop_tx, forcing idle recovery");
    (void)recording::leave_for_idle(*app, recording::IdleReason::StreamingSessionGone);
    return {};
  }

  if (!is_voice_assistant_trigger(trigger) && !session.current_voice_input_record_id->get()) {
    auto samples = session.last_samples->get();
    if (samples.size() >= kProtectedRecordSamples) {
      auto focus = session.session_focus_info();
      if (!focus) {
        if (auto running = session.current_session->get()) focus = running->focus;
      }
      create_protected_record(*app, samples, state.config_snapshot(), std::move(focus),
                              "[VoiceInput] Failed to convert streaming protected recording to WAV: {}",
                              "[VoiceInput] Failed to create streaming protected processing record: {}");
    }
  }

  session.mark_processing();
  session.processing_trigger_source->set(trigger);
  (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kProcessing);

  const std::size_t n = session.last_samples->with([](std::vector<std::int16_t>& s) { return s.size(); });
  const std::uint64_t timeout = processing_timeout_secs(streaming_audio_secs(n, session_ms));
  start_processing_timeout(app, timeout);
  logging::info("[Recording] Streaming processing timeout set to {}s for session {}ms / {} samples", timeout,
                session_ms ? fmt::format("Some({})", *session_ms) : "None", n);
  if (app->output_mute) app->output_mute->remove_mute();
  return {};
}

}  // namespace

Status stop_recording_internal(const AppHandle& app, const std::string& trigger, bool streaming,
                               std::optional<std::uint64_t> session_ms) {
  if (!trigger.empty()) logging::debug("[stop_recording] Trigger source: {}", trigger);
  // The stop gateway's claim has ended the recording already.
  app->session->cancel_timeout_tasks();
  return streaming ? streaming_stop(app, trigger, session_ms) : batch_stop(app, trigger, session_ms);
}

// --- cancel ---

bool request_cancel_recording_from_esc(const AppHandle& app) {
  const auto& state = app->state;
  const auto& session = *app->session;
  bool enabled = state.config->with([](AppConfig& c) { return c.hotkeys.esc_cancel_enabled != false; });
  if (!enabled) return false;
  bool recording = session.is_recording();
  bool processing = session.is_processing();
  bool streaming = session.is_streaming_asr();
  if (!recording && !processing && !streaming) return false;
  logging::info("[RecordingGateway] ESC cancel requested (recording={}, processing={}, streaming={})", recording,
                processing, streaming);
  if (app->assistant) app->assistant->request_agent_cancel_feedback(*app, "esc_recording_cancel");
  post(*app, "esc-cancel", [app] {
    if (auto cancelled = cancel_recording_internal(app); !cancelled) {
      logging::warn("[RecordingGateway] ESC cancel failed: {}", cancelled.error());
    }
  });
  return true;
}

void cancel_current_voice_assistant_record(const AppHandle& app) {
  auto id = app->session->assistant.current_voice_assistant_record_id->take();
  if (!id || !app->records) return;
  auto updated = app->records->update_voice_assistant_record_if_processing(*id, "cancelled",
                                                                           std::string(assistant_cancelled_text()));
  if (!updated) {
    logging::warn("[AI Chat] Failed to finalize voice assistant record {} as cancelled: {}", *id, updated.error());
  } else if (*updated) {
    (void)emit_record(*app, recording_events::kTranscriptionUpdated, **updated);
  }
}

namespace {

// Ends what a cancelled run left running: recognition, the streaming session
// and the output mute.
void stop_recognition_for_cancel(const AppHandle& app, std::string_view aborted_line) {
  auto& session = *app->session;
  auto task = session.processing_task->take();
  cancel_current_voice_assistant_record(app);
  // The session hears "cancel" before its task is told to stop, so that it
  // ends without a result rather than by whichever it notices first.
  if (auto sender = session.streaming_stop_sender->take()) {
    (void)sender(std::string(kCancelSignal));
    logging::info("[cancel_recording] Sent streaming ASR stop signal");
  }
  if (task) {
    session.stop_recognition(std::move(*task));
    logging::info(fmt::runtime(aborted_line));
  }
  if (app->output_mute) app->output_mute->remove_mute();
}

void finish_plain_cancel(const AppHandle& app, std::string_view done_line) {
  finalize_input_empty(*app);
  (void)recording::leave_for_idle(*app, recording::IdleReason::Cancelled);
  logging::info("[cancel_recording] Emitted idle status");
  hide_overlay(*app);
  logging::info(fmt::runtime(done_line));
}

Status cancel_running_recording(const AppHandle& app) {
  auto& session = *app->session;
  session.cancel_timeout_tasks();
  session.set_recording_mode(RecordingMode::None);
  if (auto running = session.current_session->take()) {
    session.set_session_focus_info(running->focus);
    logging::info("[cancel_recording] Recording session cleared");
  }
  auto trigger = session.trigger_source->take();
  if (trigger.empty()) trigger = "keyboard_toggle";
  const bool was_streaming = session.take_streaming();

  auto receiver = app->audio_thread->with([&](AudioThreadPtr& thread) -> std::optional<audio_thread::ChunkReceiver> {
    if (!thread) return std::nullopt;
    auto rx = thread->get_receiver();
    auto stopped = was_streaming ? status_of(thread->stop_streaming()) : thread->stop_recording();
    if (!stopped) {
      logging::warn("[cancel_recording] Failed to stop audio recording: {}", stopped.error());
    } else {
      logging::info("[cancel_recording] Audio recording stopped successfully (streaming={})", was_streaming);
    }
    return rx;
  });
  std::vector<std::int16_t> samples;
  const bool has_receiver = receiver && *receiver;
  if (was_streaming) {
    samples = session.last_samples->get();
    while (has_receiver) {
      auto chunk = (*receiver)->try_recv();
      if (!chunk) break;
      samples.insert(samples.end(), chunk->begin(), chunk->end());
    }
  } else if (has_receiver) {
    auto received = (*receiver)->recv_for(app->batch_audio_wait);
    if (received) {
      samples = std::move(*received);
    } else {
      logging::warn("[cancel_recording] Failed to receive cancelled audio data: {}", recv_error_text(received.error()));
    }
  }

  stop_recognition_for_cancel(app, "[cancel_recording] ASR task aborted");
  if (app->keyboard) app->keyboard->reset_hook_state_on_cancel();
  if (app->mouse) app->mouse->reset_state();

  // A cancelled microphone test is simply gone: there is nothing to undo.
  if (!session.is_test_capture() && schedule_pending_voice_input_undo(app, std::move(samples), trigger)) {
    session.clear_processing_session_artifacts();
    return {};
  }
  finish_plain_cancel(app, "[cancel_recording] Recording cancelled and all states cleaned up");
  return {};
}

Status cancel_processing_run(const AppHandle& app) {
  auto& session = *app->session;
  (void)session.take_streaming();
  session.set_recording_mode(RecordingMode::None);
  abort_task_in(session.processing_timeout_task);
  auto trigger = session.processing_trigger_source->take().value_or("");
  auto samples = session.last_samples->take();
  const bool is_voice_input = !is_voice_assistant_trigger(trigger);
  stop_recognition_for_cancel(app, "[cancel_recording] ASR task aborted in processing cleanup");
  if (app->shell) {
    if (auto hidden = ui_utils::hide_notification_window(*app->shell); !hidden) {
      logging::debug("[cancel_recording] Notification window hide skipped: {}", hidden.error());
    }
  }
  if (is_voice_input) {
    if (schedule_pending_voice_input_undo(app, std::move(samples), trigger)) return {};
    logging::warn("[cancel_recording] Undoable cancel but audio tap empty, plain cancel fallback");
  }
  finish_plain_cancel(app, "[cancel_recording] Processing state cleaned up");
  return {};
}

}  // namespace

Status cancel_recording_internal(const AppHandle& app) {
  auto& session = *app->session;
  logging::info("[cancel_recording] User cancelled recording");
  const auto claimed = session.claim_cancel();
  if (claimed == recording::Phase::Recording) {
    logging::info("[cancel_recording] Successfully transitioned to not recording");
    return cancel_running_recording(app);
  }
  if (claimed == recording::Phase::Processing) {
    logging::info(
        "[cancel_recording] Not recording but in processing/streaming state, cleaning up. won_processing_cancel={}, "
        "is_streaming_asr={}",
        true, session.is_streaming_asr());
    return cancel_processing_run(app);
  }
  logging::info("[cancel_recording] Already idle or processing cancel already claimed, nothing to cancel. "
                "is_streaming_asr={}",
                session.is_streaming_asr());
  return {};
}

Status cancel_recording_command(const AppHandle& app) { return cancel_recording_internal(app); }

Status cancel_agent_command(const AppHandle& app) {
  if (app->assistant) app->assistant->request_agent_cancel_feedback(*app, "cancel_agent");
  return cancel_recording_internal(app);
}

// --- undo ---

bool schedule_pending_voice_input_undo(const AppHandle& app, std::vector<std::int16_t> samples,
                                       const std::string& trigger) {
  const auto& state = app->state;
  auto& session = *app->session;
  if (is_voice_assistant_trigger(trigger)) return false;
  if (samples.empty()) {
    logging::warn("[cancel_recording] Voice input cancel has no audio snapshot for undo");
    return false;
  }
  const std::size_t count = samples.size();
  auto snapshot = std::make_shared<VoiceInputUndoSnapshot>(
      VoiceInputUndoSnapshot{state.config_snapshot(), std::move(samples), trigger, session.session_focus_info()});
  session.pending_undo_snapshot->set(std::move(snapshot));
  (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kCancelled);

  if (auto overlay = app->shell ? app->shell->get_window("overlay") : nullptr) {
    if (auto set = ui_utils::set_overlay_ignore_cursor_events(*overlay, false); !set) {
      logging::warn("[cancel_recording] Failed to enable overlay cursor events: {}, retrying", set.error());
      if (auto again = ui_utils::set_overlay_ignore_cursor_events(*overlay, false); !again) {
        logging::warn("[cancel_recording] Retry failed, undo button may be unclickable: {}", again.error());
      }
    }
  }

  abort_task_in(session.undo_window_task);
  auto expiry = post_after(*app, "undo-expiry", kUndoWindow, [app](std::stop_token token) {
    if (token.stop_requested()) return;
    auto snapshot = app->session->pending_undo_snapshot->take();
    if (!snapshot) return;
    persist_undo(*app, *snapshot);
    (void)recording::leave_for_idle(*app, recording::IdleReason::UndoExpired);
  });
  session.undo_window_task->set(std::move(expiry));
  logging::info("[cancel_recording] Voice input cancelled with undo window ({} samples retained)", count);
  return true;
}

Status undo_cancel_task(const AppHandle& app) {
  const auto& state = app->state;
  auto& session = *app->session;
  abort_task_in(session.undo_window_task);
  auto snapshot = session.pending_undo_snapshot->take();
  if (!snapshot) {
    logging::warn("[undo_cancel_task] Undo window expired or invalidated");
    return fail(std::string(kUndoExpired));
  }
  if (!session.resume_processing()) {
    logging::warn("[undo_cancel_task] New recording/processing active, dropping undo snapshot");
    persist_undo(*app, *snapshot);
    return fail(std::string(kUndoExpired));
  }
  logging::info("[undo_cancel_task] Resuming cancelled task ({} samples)", snapshot->samples.size());
  session.set_session_focus_info(snapshot->focus);
  session.processing_trigger_source->set(snapshot->trigger_source);
  (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kProcessing);
  if (auto overlay = app->shell ? app->shell->get_window("overlay") : nullptr) {
    if (auto set = ui_utils::set_overlay_ignore_cursor_events(*overlay, true); !set) {
      logging::warn("[undo_cancel_task] Failed to restore overlay cursor events: {}", set.error());
    }
  }
  start_processing_timeout(app, processing_timeout_secs(snapshot->samples.size() / kSampleRate));
  spawn_processing_task(app,
                        ProcessAudioInputs{snapshot->config, snapshot->samples, state.dictionary->get(),
                                           snapshot->trigger_source, app->onnx_adapter},
                        ProcessingRun::Undo);
  return {};
}

}  // namespace recording
