#pragma once
// The records port of a recording application that keeps nothing: a test
// derives from it and answers the calls it watches.
#include "recording/recording_context.hpp"

namespace test_support {

class NoRecords : public recording::Records {
 public:
  Result<recording::HistoryRecord> create_voice_input_processing_record(std::vector<std::uint8_t>,
                                                                        std::optional<std::string>,
                                                                        std::optional<std::string>,
                                                                        std::optional<config::FocusInfo>) const override {
    return fail("not kept");
  }
  Result<std::optional<recording::HistoryRecord>> update_voice_assistant_record_if_processing(
      const std::string&, const std::string&, const std::string&) const override {
    return std::optional<recording::HistoryRecord>();
  }
  Result<std::optional<recording::HistoryRecord>> update_voice_input_record_if_processing(
      const std::string&, const std::string&, const std::string&, const std::string&, std::optional<std::string>,
      std::optional<std::string>) const override {
    return std::optional<recording::HistoryRecord>();
  }
  Result<recording::HistoryRecord> save_transcription_with_error(const std::vector<std::int16_t>&,
                                                                 const std::string&,
                                                                 std::optional<config::FocusInfo>) const override {
    return fail("not kept");
  }
  void finalize_current_voice_assistant_record_as_error(const recording::RecordingApp&,
                                                        const std::string&) const override {}
  void finalize_current_voice_input_record_as_empty(const recording::RecordingApp&) const override {}
  void persist_voice_input_undo_snapshot_as_cancelled(const recording::RecordingApp&,
                                                      recording::VoiceInputUndoSnapshot) const override {}
};

}  // namespace test_support
