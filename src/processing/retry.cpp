#include "processing/retry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "ai/member_correction.hpp"
#include "asr/cloud/hotwords.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/quenlark_member_asr.hpp"
#include "asr/onnx_adapter.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/dir.hpp"
#include "config/store/asr_accessors.hpp"
#include "config/store/provider_accessors.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"
#include "post/correction_decision.hpp"
#include "post/record_finalizers.hpp"
#include "post/voice_input.hpp"
#include "processing/provider_batch.hpp"
#include "processing/service_runners.hpp"
#include "recording/recording_gateway.hpp"
#include "shell/ui_utils.hpp"

using config::ai_correction_enabled;
using config::current_asr_provider_and_model;
using config::get_ai_correction_log_provider;
using config::kMemberCorrectionDefaultModel;
using config::load_dictionary_hotword_terms;
using config::selected_ai_correction_provider;
using post::should_run_ai_correction_after_asr;
using recording::RecordingApp;

namespace processing {

namespace {

using retry_asr::RetryAsrFailure;
namespace plan = retry_asr::plan;
namespace member_asr = asr::cloud::quenlark_member_asr;

constexpr std::uint32_t kMemberRate = 16000;
constexpr std::string_view kLocalUnavailable = "Local speech recognition is not available";

std::uint64_t whole_ms_since(const rt::Clock& clock, rt::TimePoint from) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - from).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

bool set(const std::optional<std::string>& text) { return text && !unicode_text::trim(*text).empty(); }

// The recording at `rate`: a copy when it is already there.
audio_utils::Samples at_rate(const RetryAudio& audio, std::uint32_t rate) {
  if (audio.sample_rate == rate) return {audio.samples.begin(), audio.samples.end()};
  return audio_utils::resample_audio(audio.samples, audio.sample_rate, rate);
}

// --- reading the record and its audio ---

struct StoredRecording {
  config::TranscriptionRecord record;
  audio_utils::DecodedWav audio;
};

Result<config::TranscriptionRecord> read_record(transcription_storage::History& history,
                                                const std::filesystem::path& config_dir, const std::string& id) {
  auto read = transcription_storage::read_store_file(history, transcription_storage::store_path(config_dir));
  using Outcome = transcription_storage::StoreFileRead::Outcome;
  switch (read.outcome) {
    case Outcome::Missing:
      return fail(std::string(kTranscriptionsFileNotFound));
    case Outcome::Unreadable:
      return fail(fmt::format(fmt::runtime(kFailedToReadTranscriptions), read.error));
    case Outcome::Unparsable:
      return fail(fmt::format(fmt::runtime(kFailedToParseTranscriptions), read.error));
    case Outcome::Parsed:
      break;
  }
  for (const auto& record : read.records) {
    if (record->id != id) continue;
    config::TranscriptionRecord copy = *record;
    if (copy.screenshot_paths.empty()) {
      copy.screenshot_paths =
          transcription_storage::collect_record_screenshot_paths(config_dir, copy.screenshot_path, copy.agent_run_id);
    }
    return copy;
  }
  return fail(fmt::format(fmt::runtime(kRecordNotFound), id));
}

// Only a plain file name under recordings/ is read, and no link is followed:
// a record is outside input, and its audio goes to a remote service.
Result<StoredRecording> read_stored_recording(transcription_storage::History& history, const std::string& id) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto record = read_record(history, *config_dir, id);
  if (!record) return fail(record.error());
  auto bytes = transcription_storage::read_recording_audio(*config_dir, record->audio_file);
  if (!bytes) return fail(bytes.error());
  auto audio = audio_utils::wav_to_pcm16(*bytes);
  if (!audio) return fail(fmt::format(fmt::runtime(kFailedToParseWav), audio.error()));
  if (audio->sample_rate == 0) {
    return fail(fmt::format(fmt::runtime(kFailedToParseWav), "Invalid WAV file: zero sample rate"));
  }
  return StoredRecording{std::move(*record), std::move(*audio)};
}

// --- recognition ---

RetryRecognition recognise_member(const plan::Member& member, const RetryRecognitionInputs& in,
                                  std::span<const std::string> terms, const RetryServices& services) {
  if (!set(in.session_token)) return std::unexpected(retry_asr::member_login_failure());
  // A blank member model cannot be asked for: the card says so and opens the
  // page where it is chosen.
  if (unicode_text::trim(member.model).empty()) {
    using Problem = config::asr_catalog::Problem;
    return std::unexpected(retry_asr::config_invalid_failure(
        Problem{config::asr_catalog::kMemberModelMissing, false, Problem::Missing::Model}));
  }
  auto samples = at_rate(in.audio, kMemberRate);
  MemberRetryRequest request;
  request.session_token = unicode_text::trim(*in.session_token);
  request.pcm16le = asr::cloud::pcm16_le_bytes(samples);
  request.model = member.model;
  request.hotwords_json = asr::cloud::terms_to_hotwords_json({terms.begin(), terms.end()});
  request.language = in.config.language;
  request.correction = in.member_options;
  asr::SpeechResult<CloudText> result = services.transcribe_member(request);
  if (!result) {
    const auto& auth = in.config.auth;
    bool has_ever_been_member =
        auth && auth->membership && auth->membership->hasEverBeenMember.value_or(false);
    return std::unexpected(retry_asr::classify_member_asr_error(result.error(), has_ever_been_member));
  }
  // The member service reports no separate correction time.
  return RetryAsrOutcome{std::move(result->text), result->server_timing_ms, std::nullopt,
                         std::move(result->ai_correction_texts)};
}

RetryRecognition recognise_local(const RetryRecognitionInputs& in, asr::AsrAdapter* adapter, rt::Clock& clock,
                                 std::stop_token stop) {
  if (!adapter) return std::unexpected(retry_asr::retry_provider_failure(kLocalUnavailable));
  auto samples = at_rate(in.audio, kRecordingRate);
  const auto duration_secs = static_cast<std::uint32_t>(samples.size() / kRecordingRate);
  if (duration_secs >= kChunkedFromSecs) {
    // As dictation does: one session for minutes of audio would hold it all at once.
    auto merged = recognise_in_chunks(*adapter, in.config, samples, clock, in.runtime, stop);
    if (merged) return RetryAsrOutcome{std::move(*merged), {}, {}, {}};
    if (merged.error().message == kChunkTimedOut) return std::unexpected(retry_asr::retry_network_failure("ASR timeout"));
    return std::unexpected(retry_asr::retry_provider_failure(merged.error().message));
  }
  auto session = adapter->start_stream(local_engine_config(in.config));
  if (!session) {
    return std::unexpected(retry_asr::retry_provider_failure(fmt::format("Failed to start ASR: {}", session.error())));
  }
  // After a failed send or flush the session is dropped without closing it.
  if (auto sent = (*session)->send_audio(samples); !sent) {
    return std::unexpected(retry_asr::retry_provider_failure(fmt::format("Failed to send audio: {}", sent.error())));
  }
  if (auto flushed = (*session)->flush(); !flushed) {
    return std::unexpected(
        retry_asr::retry_provider_failure(fmt::format("Failed to flush audio: {}", flushed.error())));
  }
  bool timed_out = false;
  auto event = next_event_within(**session, clock, single_piece_limit(duration_secs), stop, timed_out);
  RetryRecognition outcome = std::unexpected(retry_asr::retry_network_failure("ASR timeout"));
  if (!event) {
    if (!timed_out) outcome = std::unexpected(retry_asr::retry_provider_failure(event.error()));
  } else if (const auto* final_text = event->as_final()) {
    outcome = RetryAsrOutcome{final_text->text, {}, {}, {}};
  } else if (event->as_partial()) {
    outcome = std::unexpected(retry_asr::retry_provider_failure("Unexpected ASR result"));
  } else {
    outcome = std::unexpected(retry_asr::retry_provider_failure(event->as_error()->message));
  }
  (void)(*session)->close();
  return outcome;
}

// What must hold before a cloud service is asked: the catalogue's one check,
// on the settings the plan was made from.
std::optional<RetryAsrFailure> missing_cloud_setting(const config::AppConfig& config,
                                                     const std::optional<std::string>& session_token) {
  const auto* row = config::asr_catalog::find(config.asr.provider);
  if (!row) return std::nullopt;
  auto problem = config::asr_catalog::validate(*row, config, session_token);
  if (!problem) return std::nullopt;
  return problem->sign_in ? retry_asr::member_login_failure() : retry_asr::config_invalid_failure(*problem);
}

}  // namespace

asr::SpeechResult<std::string> recognise_cloud_retry_plan(const asr::cloud::CloudServices& cloud, const CloudRetryRequest& r) {
  const auto service = std::visit(
      []<class Plan>(const Plan&) -> std::optional<config::asr_catalog::Service> {
        if constexpr (std::is_same_v<Plan, RetryAsrFailure>) {
          return std::nullopt;
        } else {
          return Plan::kService;
        }
      },
      r.plan);
  const auto* runners = service ? runners_of(*service) : nullptr;
  if (!runners || !runners->recognise) {
    return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::string("Not a cloud service plan"));
  }
  const auto terms = [&r] { return std::vector<std::string>(r.terms.begin(), r.terms.end()); };
  // The plan was made from these settings, so the service reads its model and its custom entry there.
  return runners->recognise(FinishedRecording{cloud, r.config.asr.provider, r.config, r.audio.samples,
                                              r.audio.sample_rate, r.dictionary, terms, r.clock, r.stop});
}

asr::SpeechResult<std::string> RetryServices::recognise_cloud(const CloudRetryRequest& request) const {
  return recognise_cloud_retry_plan(cloud_, request);
}

asr::SpeechResult<CloudText> RetryServices::transcribe_member(const MemberRetryRequest& request) const {
  auto answer = member_asr::QuenlarkMemberAsrAdapter::transcribe_with_model_session_options_and_timings(
      cloud_, request.session_token, request.pcm16le, request.model, request.hotwords_json, request.language,
      request.correction);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return CloudText{std::move(answer->text), answer->server_model_ms, std::move(answer->ai_correction_texts),
                   std::move(answer->session_id)};
}

Result<ai::corrector::CorrectionAnswer> RetryServices::refine_with_member_service(
    const post::MemberRefinementRequest& request, std::stop_token stop) const {
  return post::CorrectorMemberRefiner(corrector_).refine_with_member_service(request, std::move(stop));
}

std::vector<std::string> RetryServices::hotword_terms() const { return load_dictionary_hotword_terms(); }

RetryRecognition recognise_retry_plan(const retry_asr::RetryAsrPlan& plan, const RetryRecognitionInputs& in,
                                      const RetryServices& services, std::shared_ptr<asr::AsrAdapter> local,
                                      rt::Clock& clock, std::stop_token stop) {
  if (const auto* failure = std::get_if<RetryAsrFailure>(&plan)) return std::unexpected(*failure);
  if (std::holds_alternative<plan::Local>(plan)) {
    std::shared_ptr<asr::AsrAdapter> adapter = services.local();
    if (!adapter) adapter = std::move(local);
    return recognise_local(in, adapter.get(), clock, stop);
  }
  if (auto missing = missing_cloud_setting(in.config, in.session_token)) return std::unexpected(std::move(*missing));
  auto terms = services.hotword_terms();
  if (const auto* member = std::get_if<plan::Member>(&plan)) return recognise_member(*member, in, terms, services);
  CloudRetryRequest request{plan, in.config, in.dictionary, terms, in.audio, clock, stop};
  auto text = services.recognise_cloud(request);
  if (!text) return std::unexpected(retry_asr::classify_asr_failure(text.error()));
  return RetryAsrOutcome{std::move(*text), {}, {}, {}};
}

namespace {

// --- the new texts of a successful retry ---

struct Snapshot {
  config::AppConfig config;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  rt::TimePoint start;
};

struct Corrected {
  std::string pre_ai_text;
  std::optional<std::string> ai_corrected_text;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<config::TokenUsage> ai_token_usage;
  std::optional<std::string> ai_model;
  std::string final_text;
};

void correct_with_member(Corrected& c, const std::string& text, const RecordingApp& app, const RetryServices& services,
                         const config::AppConfig& config, std::stop_token stop) {
  auto context = ai::member_correction::member_correction_context(config);
  post::MemberRefinementRequest request;
  request.session_token = app.state.session_token->get().value_or("");
  request.text = text;
  request.dictionary = std::move(context.dictionary);
  request.personal_preference = std::move(context.personal_preference);
  request.organize_level = std::move(context.organize_level);
  rt::Clock& clock = app.time();
  const auto started = clock.now();
  auto answer = services.refine_with_member_service(request, stop);
  if (!answer) {
    logging::warn("[RetryTranscription] Member AI correction failed, using original: {}", answer.error());
    return;
  }
  logging::info("[RetryTranscription] Member AI correction success: {} -> {} chars", unicode_text::count_chars(text),
                unicode_text::count_chars(answer->text));
  c.ai_corrected_text = answer->text;
  c.final_text = std::move(answer->text);
  c.ai_token_usage = answer->usage;
  c.ai_duration_ms = whole_ms_since(clock, started);
  c.ai_model = std::string(kMemberCorrectionDefaultModel);
}

void correct_with_provider(Corrected& c, const std::string& text, const RecordingApp& app, const RetryServices& services,
                           const Snapshot& snap, const std::string& id, ai::corrector::CorrectorProvider kind,
                           std::stop_token stop) {
  auto [corrector, model] = post::make_voice_input_corrector(services.corrector(), snap.config, app.state.skills->get(), id,
                                                             kind, "RetryTranscription");
  auto answer = corrector.correct_or_fallback_with_usage(text, stop);
  c.ai_token_usage = answer.usage;
  if (!answer.corrected) {
    logging::warn("[RetryTranscription] AI correction failed, using original text");
    return;
  }
  logging::info("[RetryTranscription] AI correction success: {} -> {} chars", unicode_text::count_chars(text),
                unicode_text::count_chars(answer.text));
  c.ai_corrected_text = answer.text;
  c.final_text = std::move(answer.text);
  // Counted from the start of recognition, as dictation counts it.
  c.ai_duration_ms = whole_ms_since(app.time(), snap.start);
  c.ai_model = std::move(model);
}

Status apply_retry_outcome(const RecordingApp& app, const RetryServices& services, const Snapshot& snap,
                           const std::string& record_id, RetryAsrOutcome outcome, std::stop_token stop) {
  const auto& config = snap.config;
  Corrected c;
  const bool member_texts = outcome.ai_correction_texts.has_value();
  std::uint64_t asr_duration_ms = outcome.server_asr_duration_ms.value_or(whole_ms_since(app.time(), snap.start));
  c.pre_ai_text = member_texts ? outcome.ai_correction_texts->first : outcome.text;
  if (member_texts) c.ai_corrected_text = outcome.ai_correction_texts->second;
  c.ai_duration_ms = outcome.server_ai_duration_ms;
  if (outcome.server_ai_duration_ms || member_texts) c.ai_model = std::string(kMemberCorrectionDefaultModel);
  c.final_text = outcome.text;

  logging::info("[RetryTranscription] ASR Success: {} chars", unicode_text::count_chars(outcome.text));
  const bool run = should_run_ai_correction_after_asr(config, kRetryTriggerSource);
  const bool has_text = !unicode_text::trim(outcome.text).empty();
  logging::info("[RetryTranscription] AI correction enabled: {}, has_text={}", run, has_text);
  if (run && has_text) {
    std::string id = selected_ai_correction_provider(config).value_or("");
    auto kind = ai::corrector::CorrectorProvider::from_str(id);
    if (!kind) {
      logging::warn("[RetryTranscription] Unknown provider '{}': {}, skipping AI correction", id, kind.error());
    } else if (*kind == ai::corrector::CorrectorProvider::QuenlarkMember) {
      correct_with_member(c, outcome.text, app, services, config, stop);
    } else {
      correct_with_provider(c, outcome.text, app, services, snap, id, *kind, stop);
    }
  } else if (run) {
    logging::info("[RetryTranscription] Skipping AI correction for empty ASR text");
  }

  c.final_text = post::normalize_dictation(c.final_text, config);
  if (c.ai_corrected_text) c.ai_corrected_text = c.final_text;
  const bool keep_original = member_texts || ai_correction_enabled(config) ||
                             config.text_normalization_enabled.value_or(false) || c.final_text != c.pre_ai_text;

  transcription_storage::TranscriptionUpdate update;
  const bool blank = unicode_text::trim(c.final_text).empty();
  if (blank) {
    update.result.text = std::string(transcription_storage::kNoTextGeneratedText);
    update.status = std::string(transcription_storage::kStatusEmpty);
    update.error_message = std::string(transcription_storage::kNoTextGeneratedText);
  } else {
    update.result.text = c.final_text;
    update.status = std::string(transcription_storage::kStatusSuccess);
  }
  if (keep_original) update.result.original_text = std::move(c.pre_ai_text);
  update.result.ai_corrected_text = std::move(c.ai_corrected_text);
  update.result.steps = {std::move(c.ai_token_usage), c.ai_duration_ms, std::move(c.ai_model),
                         snap.provider,               snap.model,       asr_duration_ms};
  auto updated = transcription_storage::update_transcription(*app.history, record_id, update);
  if (!updated) return fail(updated.error());
  logging::info("[RetryTranscription] Record updated successfully");
  post_detail::announce_record(app, recording_events::kTranscriptionUpdated, *updated);
  return {};
}

void show_retry_failure_notification(const RecordingApp& app, const RetryAsrFailure& failure) {
  if (!app.shell) {
    logging::warn("[RetryTranscription] Failed to show retry notification (type={}): no shell",
                  failure.notification_type);
    return;
  }
  auto card = retry_failure_notification(failure);
  if (auto shown = ui_utils::show_notification_window(*app.shell, card.type, card.payload, app.aux_time()); !shown) {
    logging::warn("[RetryTranscription] Failed to show retry notification (type={}): {}", failure.notification_type,
                  shown.error());
  }
}

}  // namespace

RetryNotification retry_failure_notification(const RetryAsrFailure& failure) {
  const auto type = failure.notification_type;
  if (type == "member-login-required") {
    return {"member-login-required", nlohmann::json{{"message", kMemberLoginCardMessage}}.dump()};
  }
  if (type == "quota-exceeded") {
    return {"quota-exceeded", nlohmann::json{{"context", "asr"}, {"message", kQuotaCardMessage}}.dump()};
  }
  if (type == "member-expired") return {"member-expired", std::nullopt};
  if (type == "member-required") return {"member-required", std::nullopt};
  // A missing setting: the card that names it, as a recording that meets it
  // shows it; the catalogue's words go to the record.
  if (type == "asr-not-configured" || type == "asr-model-missing") return {type, std::nullopt};
  // The retry does not link the card back to its record.
  nlohmann::ordered_json payload{{"recordId", ""}, {"errorMessage", failure.message}};
  return {"asr-error", payload.dump()};
}

Status finalize_retry_failure(const RecordingApp& app, std::string_view stored_status, const std::string& record_id,
                              const RetryAsrFailure& failure) {
  logging::warn("[RetryTranscription] Failed for record {}: category={}, notify_type={}, message={}", record_id,
                retry_asr::failure_kind_name(failure.kind), failure.notification_type, failure.message);
  show_retry_failure_notification(app, failure);
  // A transcription that once succeeded is not replaced by a failed attempt.
  if (stored_status == transcription_storage::kStatusSuccess) return fail(failure.message);
  transcription_storage::TranscriptionUpdate update;
  update.result.text = transcription_storage::format_error_record_text(failure.message);
  update.status = std::string(transcription_storage::kStatusError);
  update.error_message = failure.message;
  auto updated = transcription_storage::update_transcription(*app.history, record_id, update);
  if (!updated) return fail(updated.error());
  post_detail::announce_record(app, recording_events::kTranscriptionUpdated, *updated);
  return {};
}

Status retry_transcription(const RecordingApp& app, const RetryServices& services, const std::string& record_id,
                           std::stop_token stop) {
  logging::info("[RetryTranscription] Starting retry for record: {}", record_id);
  auto stored = read_stored_recording(*app.history, record_id);
  if (!stored) return fail(stored.error());
  const auto& audio = stored->audio;
  logging::info("[RetryTranscription] Loaded {} samples at {}Hz", audio.samples.size(), audio.sample_rate);

  const config::AppState& state = app.state;
  Snapshot snap;
  snap.config = state.config_snapshot();
  const auto dictionary = state.dictionary->get();
  const auto skills = state.skills->get();
  auto member_options =
      ai::member_correction::build_member_correction_session_options(snap.config, skills, kRetryTriggerSource);
  const auto session_token = state.session_token->get();
  const auto correction_log_provider = get_ai_correction_log_provider(snap.config);
  const bool will_run = should_run_ai_correction_after_asr(snap.config, kRetryTriggerSource);
  std::tie(snap.provider, snap.model) = current_asr_provider_and_model(snap.config);
  rt::Clock& clock = app.time();
  snap.start = clock.now();

  auto plan = retry_asr::plan_retry_asr(snap.config, session_token,
                                        member_options ? member_asr::to_json_text(*member_options) : std::string());
  if (const auto* failure = std::get_if<RetryAsrFailure>(&plan)) {
    logging::info(
        "[RetryTranscription] Plan failed: record_id={}, requested_asr_provider={}, ai_correction_provider={}, "
        "will_run_ai_correction={}, failure_category={}",
        record_id, snap.config.asr.provider, correction_log_provider, will_run,
        retry_asr::failure_kind_name(failure->kind));
    return finalize_retry_failure(app, stored->record.status, record_id, *failure);
  }
  logging::info(
      "[RetryTranscription] Plan: record_id={}, asr_provider={}, ai_correction_provider={}, will_run_ai_correction={}",
      record_id, retry_asr::asr_provider_kind_as_str(plan), correction_log_provider, will_run);

  RetryRecognitionInputs inputs{snap.config, dictionary, session_token, std::move(member_options),
                                RetryAudio{audio.samples, audio.sample_rate}, app.runner()};
  auto recognised = recognise_retry_plan(plan, inputs, services, app.onnx_adapter, clock, stop);
  if (stop.stop_requested()) return fail(std::string(asr::kStoppedMessage));
  if (!recognised) return finalize_retry_failure(app, stored->record.status, record_id, recognised.error());
  return apply_retry_outcome(app, services, snap, record_id, std::move(*recognised), stop);
}

}  // namespace processing
