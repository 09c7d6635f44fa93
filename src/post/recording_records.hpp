#pragma once
// The records of a recording as the recording flow keeps them: the history
// store's processing, error and updated records, as the front end receives
// them, and the session's current records closed by this handling's
// finalisers (post/record_finalizers).
#include <memory>

#include "history/transcription_store.hpp"
#include "recording/recording_context.hpp"

namespace post {

// The records are written through `history`, the program's. Thread-safe.
class RecordingRecords final : public recording::Records {
 public:
  explicit RecordingRecords(std::shared_ptr<transcription_storage::History> history) : history_(std::move(history)) {}

  Result<recording::HistoryRecord> create_voice_input_processing_record(
      std::vector<std::uint8_t> wav, std::optional<std::string> provider, std::optional<std::string> model,
      std::optional<config::FocusInfo> focus) const override;
  Result<std::optional<recording::HistoryRecord>> update_voice_assistant_record_if_processing(
      const std::string& id, const std::string& status, const std::string& message) const override;
  Result<std::optional<recording::HistoryRecord>> update_voice_input_record_if_processing(
      const std::string& id, const std::string& status, const std::string& text, const std::string& error,
      std::optional<std::string> provider, std::optional<std::string> model) const override;
  Result<recording::HistoryRecord> save_transcription_with_error(const std::vector<std::int16_t>& samples,
                                                                 const std::string& message,
                                                                 std::optional<config::FocusInfo> focus) const override;
  void finalize_current_voice_assistant_record_as_error(const recording::RecordingApp& app,
                                                        const std::string& message) const override;
  void finalize_current_voice_input_record_as_empty(const recording::RecordingApp& app) const override;
  void persist_voice_input_undo_snapshot_as_cancelled(const recording::RecordingApp& app,
                                                      recording::VoiceInputUndoSnapshot snapshot) const override;

 private:
  std::shared_ptr<transcription_storage::History> history_;
};

}  // namespace post
