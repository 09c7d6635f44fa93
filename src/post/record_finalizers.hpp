#pragma once
// Closing the history record that stands for a recording when the recording
// ends without a dictated text: empty, failed, cancelled (a dropped undo
// offer), or a failed voice-assistant run. The current-record slots of the
// recording session tell which record is open; taking an id out of its slot
// hands it to exactly one finaliser, and the store changes only a record
// still "processing", so every finaliser is idempotent. Changes are announced
// as "transcription-updated"; failures of the store are logged, never
// returned. Runs on the caller's task; each slot is locked only to read, take
// or set it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/history_records.hpp"
#include "config/store/app_state.hpp"
#include "recording/recording_context.hpp"

namespace post {

inline constexpr std::string_view kCancelledRecordText = "Cancelled";

void finalize_voice_input_record_as_empty(const recording::RecordingApp& app, const std::string& id,
                                          std::optional<std::string> asr_provider,
                                          std::optional<std::string> asr_model,
                                          std::optional<std::uint64_t> asr_duration_ms);
void finalize_voice_input_record_as_error(const recording::RecordingApp& app, const std::string& id,
                                          std::string_view message, std::optional<std::string> asr_provider,
                                          std::optional<std::string> asr_model,
                                          std::optional<std::uint64_t> asr_duration_ms);
void finalize_voice_assistant_record_as_error(const recording::RecordingApp& app, const std::string& id,
                                              std::string_view message);

// Take the id out of the current voice-input slot and close that record;
// false (and nothing written) when the slot was empty.
bool finalize_current_voice_input_record_as_empty(const recording::RecordingApp& app,
                                                  std::optional<std::string> asr_provider,
                                                  std::optional<std::string> asr_model,
                                                  std::optional<std::uint64_t> asr_duration_ms);
bool finalize_current_voice_input_record_as_error(const recording::RecordingApp& app, std::string_view message,
                                                  std::optional<std::string> asr_provider,
                                                  std::optional<std::string> asr_model,
                                                  std::optional<std::uint64_t> asr_duration_ms);
void finalize_current_voice_assistant_record_as_error(const recording::RecordingApp& app, std::string_view message);

// A dropped undo offer ends as one "cancelled" record with its audio: the
// recording's protected record when it has one, else a new one.
void persist_voice_input_undo_snapshot_as_cancelled(const recording::RecordingApp& app,
                                                    const recording::VoiceInputUndoSnapshot& snapshot);

// Empties the current voice-input slot only while it holds `id`, so that a
// newer recording's id stays.
void clear_current_voice_input_record_id(const recording::Session& session, const std::string& id);

// Creates `recordings/` (owner-only) in `config_dir` and returns `config_dir`,
// the folder to open; "Failed to create recordings directory: {}" otherwise.
Result<std::filesystem::path> prepare_recordings_parent_dir(const std::filesystem::path& config_dir);

}  // namespace post

namespace post_detail {

enum class Announce { ToAllWindows, OnlyWithMainWindow };
// "transcription-added" or "transcription-updated" with the record as the front end reads it.
void announce_record(const recording::RecordingApp& app, std::string_view event,
                     const config::TranscriptionRecord& record, Announce how = Announce::ToAllWindows);

}  // namespace post_detail
