#pragma once
// The front-end events of the recording flow and the recording statuses that
// "recording-status-changed" carries.
#include <string_view>

#include "audio/audio_thread.hpp"

namespace recording_events {
inline constexpr std::string_view kStatusChanged = "recording-status-changed";
inline constexpr std::string_view kModeChanged = "recording-mode-changed";
inline constexpr std::string_view kActiveFunctionChanged = "active-function-changed";
inline constexpr std::string_view kError = "recording-error";
inline constexpr std::string_view kLimitReached = audio_thread::events::kRecordingLimitReached;
inline constexpr std::string_view kTranscriptionAdded = "transcription-added";
inline constexpr std::string_view kTranscriptionUpdated = "transcription-updated";
inline constexpr std::string_view kAsrError = "asr-error";
}  // namespace recording_events

namespace recording_status {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace recording_status
