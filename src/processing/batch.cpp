#include "processing/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "account/member_gates.hpp"
#include "account/membership_commands.hpp"
#include "ai/member_correction.hpp"
#include "asr/cloud/hotwords.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/quenlark_member_asr.hpp"
#include "asr/model_manager.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "config/asr_catalog.hpp"
#include "config/store/asr_accessors.hpp"
#include "history/transcription_records.hpp"
#include "processing/deadline.hpp"
#include "processing/member_failure.hpp"
#include "recording/recording_gateway.hpp"
#include "shell/ui_utils.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"

using config::current_asr_provider_and_model;
using config::current_member_asr_model;
using config::load_dictionary_hotword_terms;
using localized::format_localized;
using localized::kAsrFailedFallback;
using localized::localize_error_message;
using recording::AppHandle;
using recording::RecordingApp;

namespace processing {

namespace {

double seconds_since(const rt::Clock& clock, rt::TimePoint from) {
  return std::chrono::duration<double>(clock.now() - from).count();
}

void hand_over(const RecordingApp& app, const ProcessingHooks& hooks, const asr::AsrEvent& event, Handoff handoff) {
  if (!hooks.results) {
    logging::warn("[ASR] No handling after recognition in this build; result dropped");
    (void)recording::leave_for_idle(app, recording::IdleReason::RecognitionFailed);
    return;
  }
  hooks.results->hand_off(app, event, handoff);
}

// The local path for a recording under 61 s.
void recognise_in_one_piece(const RecordingApp& app, const ProcessingHooks& hooks, const BatchInputs& in,
                            std::uint32_t duration_secs, const std::optional<std::string>& provider,
                            const std::optional<std::string>& model, std::stop_token stop) {
  rt::Clock& clock = app.time();
  const auto started = clock.now();
  auto fail_with = [&](std::string_view message) {
    record_failure_and_go_idle(app, message, in.samples, provider, model);
  };
  auto session = in.local->start_stream(local_engine_config(in.config));
  if (!session) {
    logging::error("ASR transcription failed: {}", session.error());
    fail_with(session.error());
    return;
  }
  if (auto sent = (*session)->send_audio(in.samples); !sent) {
    // A session that took no audio is dropped without closing it.
    logging::error("ASR transcription failed: {}", sent.error());
    fail_with(sent.error());
    return;
  }
  bool timed_out = false;
  auto event = next_event_within(**session, clock, single_piece_limit(duration_secs), stop, timed_out);
  if (event) {
    logging::info("Single audio transcription took {:.2f}s for {:.1f}s audio", seconds_since(clock, started),
                  static_cast<double>(duration_secs));
    hand_over(app, hooks, *event,
              Handoff{started, in.samples, in.trigger_source, in.config.injection_mode, {}, {}, {}, stop});
  } else if (timed_out) {
    logging::error("ASR transcription timed out");
    fail_with(kTimedOutMessage);
  } else if (!stop.stop_requested()) {
    logging::error("ASR transcription failed: {}", event.error());
    fail_with(event.error());
  }
  (void)(*session)->close();
}

void recognise_long(const RecordingApp& app, const ProcessingHooks& hooks, const BatchInputs& in,
                    std::uint32_t duration_secs, const std::optional<std::string>& provider,
                    const std::optional<std::string>& model, std::stop_token stop) {
  rt::Clock& clock = app.time();
  const auto started = clock.now();
  auto merged = recognise_in_chunks(*in.local, in.config, in.samples, clock, app.runner(), stop);
  if (stop.stop_requested()) return;
  if (!merged) {
    // One failed chunk fails the recording: a text with a hole in it would be
    // inserted as if it were whole, and the audio would not be kept for a retry.
    const auto& failure = merged.error();
    std::string message = failure.message == kChunkTimedOut ? std::string(kTimedOutMessage) : failure.message;
    record_failure_and_go_idle(app, message, in.samples, provider, model);
    return;
  }
  logging::info("[ASR] Transcription complete: {:.2f}s for {}s audio, {} chars", seconds_since(clock, started),
                duration_secs, merged->size());
  hand_over(app, hooks, asr::AsrEvent::final_text(std::move(*merged)),
            Handoff{started, in.samples, in.trigger_source, in.config.injection_mode, {}, {}, {}, stop});
}

// What keeps the recording's service from being used, as the catalogue sees
// its settings before the recording is sent (not whether they work).
std::optional<config::asr_catalog::Problem> service_problem(const RecordingApp& app, const config::AppConfig& config) {
  const auto* row = config::asr_catalog::find(config.asr.provider);
  if (!row) return config::asr_catalog::Problem{kMissingCredentialsMessage};
  return config::asr_catalog::validate_before_batch(*row, config, app.state.session_token->get());
}

// The session's protected record marked failed, else a new error record with the audio.
void keep_failure_record(const RecordingApp& app, std::string_view message, std::span<const std::int16_t> samples,
                         const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  if (!finalize_voice_input_record_as_error(app, message, provider, model) && app.records) {
    auto saved = app.records->save_transcription_with_error(std::vector<std::int16_t>(samples.begin(), samples.end()),
                                                            std::string(message),
                                                            app.session->session_focus_info());
    if (saved) {
      (void)recording_detail::emit_record(app, recording_events::kTranscriptionAdded, *saved, "main");
    } else {
      logging::error("[ASR] Failed to save error record: {}", saved.error());
    }
  }
}

// The settings the recording was stopped with lack what the press found (they
// changed while the user spoke): the recording is kept with what is missing,
// and the card says it as the press would have.
void missing_credentials(const RecordingApp& app, std::string_view provider_id,
                         const config::asr_catalog::Problem& problem, std::span<const std::int16_t> samples,
                         const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  logging::error("[CloudASR] Missing credentials for {}", provider_id);
  keep_failure_record(app, problem.message, samples, provider, model);
  // The card comes before the pages hear "idle", so the overlay leaves after it.
  (void)recording::leave_for_idle(app, recording::IdleReason::MissingCredentials, [&] {
    if (app.shell) {
      (void)ui_utils::show_notification_window(*app.shell, recording::asr_problem_card(provider_id, problem),
                                               std::nullopt, app.aux_time());
    }
  });
}

std::vector<std::string> hotword_terms(const RecordingApp& app) {
  return app.recognition ? app.recognition->load_dictionary_hotword_terms() : load_dictionary_hotword_terms();
}

// The member service's recognition of the whole recording, with the current
// settings (not the snapshot the recording was given) for its language,
// correction options and model.
asr::SpeechResult<CloudText> recognise_with_member_service(const asr::cloud::CloudServices& cloud,
                                                           const RecordingApp& app, const BatchInputs& in) {
  namespace member = asr::cloud::quenlark_member_asr;
  auto token = membership_commands::get_session_token(app.state);
  if (!token) {
    ask_to_sign_in(app);
    return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::string(kSignInMessage));
  }
  const auto audio = asr::cloud::pcm16_le_bytes(audio_utils::resample_audio(in.samples, kRecordingRate, 16000));
  const auto hotwords = asr::cloud::terms_to_hotwords_json(hotword_terms(app));
  const config::AppConfig current = app.state.config->get();
  const auto skills = app.state.skills->get();
  const auto options =
      ai::member_correction::build_member_correction_session_options(current, skills, in.trigger_source);
  auto result = member::QuenlarkMemberAsrAdapter::transcribe_with_model_session_options_and_timings(
      cloud, *token, audio, current_member_asr_model(current), hotwords, current.language, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return CloudText{std::move(result->text), result->server_model_ms, std::move(result->ai_correction_texts),
                   std::move(result->session_id)};
}

// A member failure with a card of its own: the protected record marked with
// the card's text, idle, and the card shown in the background; the overlay
// goes after it.
void member_failure(const AppHandle& app, const MemberCard& card, const std::optional<std::string>& provider,
                    const std::optional<std::string>& model) {
  announce_session_gone(*app, card);
  (void)finalize_voice_input_record_as_error(*app, member_gates::member_asr_history_error_message(card.kind), provider,
                                             model);
  if (!recording::leave_for_idle(*app, recording::IdleReason::MemberFailure)) return;
  recording_detail::post(*app, "member-card", [app, card] {
    show_member_card(*app, card);
    if (!app->session->is_recording() && recording_detail::window_exists(*app, "overlay")) {
      recording_detail::hide_overlay(*app);
    }
  });
}

void recognise_in_cloud(const AppHandle& app, const ProcessingHooks& hooks, const BatchInputs& in,
                        std::string_view provider_id, std::uint32_t duration_secs,
                        const std::optional<std::string>& provider, const std::optional<std::string>& model,
                        std::stop_token stop) {
  rt::Clock& clock = app->time();
  const auto started = clock.now();
  const bool member = config::asr_catalog::is_member(provider_id);
  asr::SpeechResult<CloudText> text = asr::speech_failed(
      asr::SpeechFailure::Kind::Provider, fmt::format("Transcription with {} is not available in this build", provider_id));
  if (member) {
    if (hooks.cloud) text = recognise_with_member_service(*hooks.cloud, *app, in);
  } else if (hooks.recognise_cloud) {
    auto answer = hooks.recognise_cloud(CloudRequest{provider_id, in.config, in.samples, in.dictionary,
                                                     [&app = *app] { return hotword_terms(app); }, clock, stop});
    if (answer) {
      text = std::move(*answer);
    } else {
      text = asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::move(answer.error()));
    }
  }
  if (stop.stop_requested()) return;
  if (text) {
    logging::info("[CloudASR] Transcription took {:.2f}s for {:.1f}s audio (provider: {})",
                  seconds_since(clock, started), static_cast<double>(duration_secs), provider_id);
    hand_over(*app, hooks, asr::AsrEvent::final_text(std::move(text->text)),
              Handoff{started, in.samples, in.trigger_source, in.config.injection_mode, text->server_timing_ms,
                      std::move(text->ai_correction_texts), std::move(text->session_id), stop});
    return;
  }
  logging::error("[CloudASR] Transcription failed ({}): {}", asr::kind_name(text.error().kind), text.error().message);
  if (member) {
    if (auto card = member_card_for(text.error().kind, app->state.config->get())) {
      member_failure(app, *card, provider, model);
      return;
    }
  }
  auto message = format_localized(kCloudFailedZh, kCloudFailedEn,
                                  localize_error_message(text.error().message, kAsrFailedFallback));
  record_failure_and_go_idle(*app, message, in.samples, provider, model);
}

}  // namespace

asr::AsrEngineConfig local_engine_config(const config::AppConfig& config) {
  std::string model_id =
      asr::onnx_adapter::resolve_local_onnx_model_dir({config.asr.provider, config.asr.parakeet_model});
  return asr::create_asr_config(config.language, model_id);
}

Result<asr::AsrEvent> next_event_within(asr::AsrStream& session, rt::Clock& clock, rt::Duration limit,
                                        std::stop_token stop, bool& timed_out) {
  Deadline deadline(clock, limit, stop);
  auto event = session.next_event(deadline.token());
  timed_out = !event && deadline.expired();
  return event;
}

bool is_local_provider_id(std::string_view provider) {
  const auto* row = config::asr_catalog::find(provider);
  return !row || row->kind == config::asr_catalog::Kind::Local;
}

std::chrono::seconds single_piece_limit(std::uint32_t duration_secs) {
  return duration_secs < 31 ? std::chrono::seconds(60) : std::chrono::seconds(2ULL * duration_secs);
}

namespace {
constexpr auto kPieceEndBound = std::chrono::seconds(5);
}  // namespace

std::chrono::seconds chunk_limit(std::size_t chunk_samples) {
  auto twice = 2 * (chunk_samples / kRecordingRate);
  return std::chrono::seconds(twice >= 31 ? twice : 30);
}

Result<std::string> transcribe_chunk(asr::AsrAdapter& adapter, const config::AppConfig& config, std::uint64_t index,
                                     std::span<const std::int16_t> chunk, rt::Clock& clock, std::stop_token stop) {
  const auto started = clock.now();
  auto session = adapter.start_stream(local_engine_config(config));
  if (!session) return fail(session.error());
  if (auto sent = (*session)->send_audio(chunk); !sent) return fail(sent.error());
  const auto limit = chunk_limit(chunk.size());
  bool timed_out = false;
  auto event = next_event_within(**session, clock, limit, stop, timed_out);
  Result<std::string> outcome = fail(std::string(asr::kStoppedMessage));
  if (timed_out) {
    logging::error("Chunk {} ONNX transcription timed out after {}s", index, limit.count());
    outcome = fail(std::string(kChunkTimedOut));
  } else if (!event) {
    logging::error("Chunk {} ONNX transcription failed: {}", index, event.error());
    outcome = fail(event.error());
  } else if (const auto* final_text = event->as_final()) {
    outcome = final_text->text;
  } else if (const auto* partial = event->as_partial()) {
    outcome = partial->text;
  } else {
    outcome = fail(fmt::format("ASR error: {}", event->as_error()->message));
  }
  if (auto closed = (*session)->close(); !closed) {
    // A text already in hand is kept; the failed close is only worth a log line.
    logging::error("Chunk {} ONNX session close failed: {}", index, closed.error());
    return outcome;
  }
  logging::debug("Chunk {} ONNX: {:.2f}s", index, seconds_since(clock, started));
  return outcome;
}

std::expected<std::string, ChunkFailure> recognise_in_chunks(asr::AsrAdapter& adapter, const config::AppConfig& config,
                                                             std::span<const std::int16_t> samples, rt::Clock& clock,
                                                             rt::Runtime* runtime, std::stop_token stop) {
  auto chunks = audio_utils::simple_chunk_audio(samples, kChunkSeconds, kRecordingRate);
  logging::info("[ASR] Processing {}s audio in {} chunks", samples.size() / kRecordingRate, chunks.size());

  rt::Mutex mutex;
  rt::CondVar cv;
  std::map<std::uint64_t, Result<std::string>> done;
  std::vector<rt::JobHandle> running;
  std::stop_source cancel_rest;
  std::stop_callback forward(stop, [&] { cancel_rest.request_stop(); });

  std::uint64_t next = 0;
  std::size_t in_flight = 0;
  auto spawn_next = [&] {
    const std::uint64_t index = next++;
    ++in_flight;
    auto piece = [&, index] {
      auto text = transcribe_chunk(adapter, config, index, chunks[index], clock, cancel_rest.get_token());
      rt::MutexLock lock(mutex);
      done.emplace(index, std::move(text));
      cv.notify_all();
    };
    // Without a runtime the pieces are recognised one after another here.
    if (runtime == nullptr) return piece();
    auto job = runtime->post(fmt::format("asr-chunk-{}", index), piece);
    if (job.posted()) {
      running.push_back(std::move(job));
      return;
    }
    // Refused only while the runtime ends (or is full): the piece counts as stopped.
    rt::MutexLock lock(mutex);
    done.emplace(index, fail(std::string(asr::kStoppedMessage)));
  };

  std::optional<ChunkFailure> failure;
  std::vector<std::pair<std::uint32_t, std::string>> texts;
  std::set<std::uint64_t> seen;
  {
    rt::UniqueLock lock(mutex);
    while (next < chunks.size() && in_flight < kMaxParallelChunks) {
      lock.unlock();
      spawn_next();
      lock.lock();
    }
    while (in_flight > 0) {
      cv.wait(lock, [&] { return done.size() > seen.size(); });
      for (auto& [index, text] : done) {
        if (!seen.insert(index).second) continue;
        --in_flight;
        if (!text) {
          logging::error("Chunk {} transcription failed: {}", index, text.error());
          if (!failure || index < failure->index) failure = ChunkFailure{index, text.error()};
          cancel_rest.request_stop();
        } else {
          texts.emplace_back(static_cast<std::uint32_t>(index), *text);
        }
      }
      if (!failure && !cancel_rest.stop_requested()) {
        while (next < chunks.size() && in_flight < kMaxParallelChunks) {
          lock.unlock();
          spawn_next();
          lock.lock();
        }
      }
    }
  }
  // Every piece has answered; this only waits for the jobs to leave the
  // frames that still name this one's locals.
  for (auto& job : running) (void)job.wait_for(kPieceEndBound);
  if (failure) return std::unexpected(std::move(*failure));
  if (stop.stop_requested()) return std::unexpected(ChunkFailure{0, std::string(asr::kStoppedMessage)});
  return audio_utils::simple_merge_transcriptions(std::move(texts));
}

bool finalize_voice_input_record_as_error(const RecordingApp& app, std::string_view message,
                                          const std::optional<std::string>& provider,
                                          const std::optional<std::string>& model) {
  auto id = app.session->current_voice_input_record_id->take();
  if (!id) return false;
  if (!app.records) return false;
  auto updated = app.records->update_voice_input_record_if_processing(
      *id, "error", transcription_storage::format_error_record_text(message), std::string(message), provider, model);
  if (!updated) {
    logging::error("[ASR] Failed to finalize protected error record: {}", updated.error());
    return false;
  }
  if (!*updated) return false;
  (void)recording_detail::emit_record(app, recording_events::kTranscriptionUpdated, **updated);
  return true;
}

void record_failure_and_go_idle(const RecordingApp& app, std::string_view message, std::span<const std::int16_t> samples,
                                const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  keep_failure_record(app, message, samples, provider, model);
  (void)recording::leave_for_idle(app, recording::IdleReason::RecognitionFailed);
}

Status process_audio_data(const AppHandle& handle, const ProcessingHooks& hooks, BatchInputs in,
                          std::stop_token stop) {
  const RecordingApp& app = *handle;
  const auto duration_secs = static_cast<std::uint32_t>(in.samples.size() / kRecordingRate);
  auto [provider_id, model] = current_asr_provider_and_model(in.config);
  const std::optional<std::string> provider = provider_id;
  logging::info("[ASR] Transcribing...");
  const std::string id = in.config.asr.provider;
  if (is_local_provider_id(id)) {
    if (!in.local) {
      record_failure_and_go_idle(app, "Local speech recognition is not available", in.samples, provider, model);
      return {};
    }
    if (duration_secs < kChunkedFromSecs) {
      recognise_in_one_piece(app, hooks, in, duration_secs, provider, model, stop);
    } else {
      recognise_long(app, hooks, in, duration_secs, provider, model, stop);
    }
    return {};
  }
  if (auto problem = service_problem(app, in.config)) {
    missing_credentials(app, id, *problem, in.samples, provider, model);
    return {};
  }
  recognise_in_cloud(handle, hooks, in, id, duration_secs, provider, model, stop);
  return {};
}

}  // namespace processing
