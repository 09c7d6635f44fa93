#include "post/recording_records.hpp"

#include "config/record.hpp"
#include "history/transcription_records.hpp"
#include "post/correction_decision.hpp"
#include "post/record_finalizers.hpp"

using recording::HistoryRecord;

namespace post {

namespace {

HistoryRecord as_history_record(const config::TranscriptionRecord& record) {
  return HistoryRecord{record.id, config::record::to_compact(record)};
}

Result<std::optional<HistoryRecord>> as_finalized(const Result<transcription_storage::Finalized>& result) {
  if (!result) return fail(result.error());
  if (!*result) return std::optional<HistoryRecord>();
  return std::optional<HistoryRecord>(as_history_record(**result));
}

}  // namespace

Result<HistoryRecord> RecordingRecords::create_voice_input_processing_record(
    std::vector<std::uint8_t> wav, std::optional<std::string> provider, std::optional<std::string> model,
    std::optional<config::FocusInfo> focus) const {
  auto created = transcription_storage::create_voice_input_processing_record(
      *history_, std::move(wav), std::move(provider), std::move(model), std::move(focus));
  if (!created) return fail(created.error());
  return as_history_record(*created);
}

Result<std::optional<HistoryRecord>> RecordingRecords::update_voice_input_record_if_processing(
    const std::string& id, const std::string& status, const std::string& text, const std::string& error,
    std::optional<std::string> provider, std::optional<std::string> model) const {
  transcription_storage::VoiceInputResult result;
  result.result.text = text;
  result.result.steps.asr_provider = std::move(provider);
  result.result.steps.asr_model = std::move(model);
  result.status = status;
  if (!error.empty()) result.error_message = error;
  return as_finalized(transcription_storage::update_voice_input_record_if_processing(*history_, id, result));
}

// The flow finalises a voice-assistant record only when it times out
// ("error") or is cancelled ("cancelled"); the message is the record's text.
Result<std::optional<HistoryRecord>> RecordingRecords::update_voice_assistant_record_if_processing(
    const std::string& id, const std::string& status, const std::string& message) const {
  transcription_storage::VoiceAssistantResult result;
  result.text = message;
  result.status = status;
  if (status == transcription_storage::kStatusError) result.error_message = message;
  return as_finalized(
      transcription_storage::update_voice_assistant_record_if_processing(*history_, id, std::move(result)));
}

Result<HistoryRecord> RecordingRecords::save_transcription_with_error(const std::vector<std::int16_t>& samples,
                                                                      const std::string& message,
                                                                      std::optional<config::FocusInfo> focus) const {
  auto saved = transcription_storage::save_transcription_with_error(*history_, samples, message, std::move(focus));
  if (!saved) return fail(saved.error());
  return as_history_record(*saved);
}

void RecordingRecords::finalize_current_voice_assistant_record_as_error(const recording::RecordingApp& app,
                                                                        const std::string& message) const {
  post::finalize_current_voice_assistant_record_as_error(app, message);
}

void RecordingRecords::finalize_current_voice_input_record_as_empty(const recording::RecordingApp& app) const {
  auto [provider, model] = configured_asr_provider_and_model(app.state);
  (void)post::finalize_current_voice_input_record_as_empty(app, std::move(provider), std::move(model), std::nullopt);
}

void RecordingRecords::persist_voice_input_undo_snapshot_as_cancelled(const recording::RecordingApp& app,
                                                                      recording::VoiceInputUndoSnapshot snapshot) const {
  post::persist_voice_input_undo_snapshot_as_cancelled(app, snapshot);
}

}  // namespace post
