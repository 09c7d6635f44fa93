#include "post/voice_input_record.hpp"

#include "audio_format/audio_utils.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "history/transcription_records.hpp"
#include "post/record_finalizers.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_gateway.hpp"

using recording::RecordingApp;
using recording::set_idle_unless_new_recording;

namespace post {

namespace {

using transcription_storage::kAudioSampleRate;

std::vector<std::uint8_t> wav_or_empty(std::span<const std::int16_t> samples) {
  auto wav = audio_utils::pcm16_to_wav(samples, kAudioSampleRate);
  if (!wav) {
    logging::error("Failed to convert audio to WAV: {}", wav.error());
    return {};
  }
  return std::move(*wav);
}

transcription_storage::RecognitionResult recognition_result(const VoiceInputOutcome& outcome,
                                                            const Measured& measured) {
  transcription_storage::RecognitionResult r;
  r.text = outcome.final_text;
  if (keeps_original_text(outcome)) r.original_text = outcome.original_candidate;
  // A corrected text is recorded as what went into the field.
  if (outcome.ai_corrected_text) r.ai_corrected_text = outcome.final_text;
  r.steps.ai_token_usage = outcome.token_usage;
  r.steps.ai_duration_ms = outcome.ai_duration_ms;
  r.steps.ai_model = outcome.ai_model;
  r.steps.asr_provider = measured.asr_provider;
  r.steps.asr_model = measured.asr_model;
  r.steps.asr_duration_ms = measured.asr_duration_ms;
  return r;
}

// What the history says of a dictation that went in uncorrected, or not
// wholly as typed.
std::optional<std::string> correction_notice(const VoiceInputOutcome& outcome) {
  std::optional<std::string> notice;
  if (outcome.correction_failure) {
    notice = localized::format_localized("AI 校正没有完成，插入的是识别原文：{}",
                                         "AI correction did not finish, so the text went in as recognised: {}",
                                         *outcome.correction_failure);
  }
  if (outcome.insertion_note) notice = notice ? *notice + "\n" + *outcome.insertion_note : *outcome.insertion_note;
  return notice;
}

void store(const PostApp& post, const VoiceInputOutcome& outcome, const Measured& measured,
           std::span<const std::int16_t> samples) {
  const RecordingApp& app = post.recording();
  if (unicode_text::trim(outcome.final_text).empty()) {
    (void)finalize_current_voice_input_record_as_empty(app, measured.asr_provider, measured.asr_model,
                                                       measured.asr_duration_ms);
    return;
  }
  auto wav = wav_or_empty(samples);
  if (wav.empty()) return;
  if (outcome.record_id) {
    const std::string& id = *outcome.record_id;
    transcription_storage::VoiceInputResult update;
    update.result = recognition_result(outcome, measured);
    update.status = std::string(transcription_storage::kStatusSuccess);
    update.error_message = correction_notice(outcome);
    auto updated = transcription_storage::update_voice_input_record_if_processing(*app.history, id, update);
    if (!updated) {
      logging::error("[VoiceInput] Failed to update protected record {}: {}", id, updated.error());
      return;
    }
    clear_current_voice_input_record_id(post.session(), id);
    if (*updated) {
      post_detail::announce_record(app, recording_events::kTranscriptionUpdated, **updated,
                                   post_detail::Announce::OnlyWithMainWindow);
    }
    return;
  }
  transcription_storage::NewTranscription request;
  request.wav = std::move(wav);
  request.result = recognition_result(outcome, measured);
  request.error_message = correction_notice(outcome);
  request.focus_info = outcome.recording_focus;
  request.record_type = std::string(transcription_storage::kRecordTypeVoiceInput);
  auto saved = transcription_storage::save_transcription(*app.history, std::move(request));
  if (!saved) {
    logging::error("Failed to save transcription: {}", saved.error());
    return;
  }
  post_detail::announce_record(app, recording_events::kTranscriptionAdded, *saved,
                               post_detail::Announce::OnlyWithMainWindow);
}

}  // namespace

bool keeps_original_text(const VoiceInputOutcome& outcome) {
  return outcome.ai_enabled || outcome.server_correction || outcome.final_text != outcome.original_candidate;
}

void write_voice_input_record(const PostApp& post, const VoiceInputOutcome& outcome, const Measured& measured,
                              std::span<const std::int16_t> samples) {
  store(post, outcome, measured, samples);
  if (!outcome.inserted) set_idle_unless_new_recording(post.app);
}

void create_protected_empty_record(const PostApp& post, const Measured& measured,
                                   std::span<const std::int16_t> samples) {
  const RecordingApp& app = post.recording();
  auto wav = audio_utils::pcm16_to_wav(samples, kAudioSampleRate);
  if (!wav) {
    logging::error("[VoiceInput] Failed to convert protected empty recording to WAV: {}", wav.error());
    return;
  }
  auto created = transcription_storage::create_voice_input_processing_record(
      *app.history, std::move(*wav), measured.asr_provider, measured.asr_model, post.session().session_focus_info());
  if (!created) {
    logging::error("[VoiceInput] Failed to create protected empty record: {}", created.error());
    return;
  }
  post_detail::announce_record(app, recording_events::kTranscriptionAdded, *created,
                               post_detail::Announce::OnlyWithMainWindow);
  finalize_voice_input_record_as_empty(app, created->id, measured.asr_provider, measured.asr_model,
                                       measured.asr_duration_ms);
}

void save_error_record(const PostApp& post, const std::string& message, std::span<const std::int16_t> samples) {
  auto saved = transcription_storage::save_transcription_with_error(*post.recording().history, samples, message,
                                                                    post.session().session_focus_info());
  if (!saved) return;
  post_detail::announce_record(post.recording(), recording_events::kTranscriptionAdded, *saved,
                               post_detail::Announce::OnlyWithMainWindow);
}

}  // namespace post
