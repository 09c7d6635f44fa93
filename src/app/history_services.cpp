#include "app/history_services.hpp"

#include "config/record.hpp"
#include "history/transcription_records.hpp"

using recording::HistoryRecord;
using recording::RecordingServices;

namespace history_services {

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

void add_to(RecordingServices& services, std::shared_ptr<transcription_storage::History> history) {
  services.create_voice_input_processing_record =
      [history](std::vector<std::uint8_t> wav, std::optional<std::string> provider, std::optional<std::string> model,
                std::optional<config::FocusInfo> focus) -> Result<HistoryRecord> {
    auto created = transcription_storage::create_voice_input_processing_record(
        *history, std::move(wav), std::move(provider), std::move(model), std::move(focus));
    if (!created) return fail(created.error());
    return as_history_record(*created);
  };
  services.update_voice_input_record_if_processing =
      [history](const std::string& id, const std::string& status, const std::string& text, const std::string& error,
                std::optional<std::string> provider, std::optional<std::string> model) {
        transcription_storage::VoiceInputResult result;
        result.result.text = text;
        result.result.steps.asr_provider = std::move(provider);
        result.result.steps.asr_model = std::move(model);
        result.status = status;
        if (!error.empty()) result.error_message = error;
        return as_finalized(transcription_storage::update_voice_input_record_if_processing(*history, id, result));
      };
  // The flow finalises a voice-assistant record only when it times out
  // ("error") or is cancelled ("cancelled"); the message is the record's text.
  services.update_voice_assistant_record_if_processing = [history](const std::string& id, const std::string& status,
                                                                   const std::string& message) {
    transcription_storage::VoiceAssistantResult result;
    result.text = message;
    result.status = status;
    if (status == transcription_storage::kStatusError) result.error_message = message;
    return as_finalized(
        transcription_storage::update_voice_assistant_record_if_processing(*history, id, std::move(result)));
  };
  services.save_transcription_with_error = [history](const std::vector<std::int16_t>& samples,
                                                     const std::string& message,
                                                     std::optional<config::FocusInfo> focus) -> Result<HistoryRecord> {
    auto saved = transcription_storage::save_transcription_with_error(*history, samples, message, std::move(focus));
    if (!saved) return fail(saved.error());
    return as_history_record(*saved);
  };
}

}  // namespace history_services
