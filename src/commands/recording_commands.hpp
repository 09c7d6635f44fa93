#pragma once
// Bodies of the recording and audio-device commands. Recordings the pages
// start go through the recording gateway like a hotkey's (debounce, device,
// speech-service and member gates, the five-minute limit), so a toggle's
// second call stops what its first started; they need the recording
// application, and answer kRecordingNotRunning without it.
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace recording_commands {

using commands::Answer;
using commands::Call;

// The trigger source of recordings started by a command.
inline constexpr std::string_view kCommandTriggerSource = "ui";
inline constexpr std::string_view kAlreadyRecording = "A recording is already running";
inline constexpr std::string_view kStartRefused =
    "The recording could not start. Check the microphone and the speech service settings, or wait until the "
    "current recording has been processed";
inline constexpr std::string_view kAudioNotRunning = "the audio system is not connected";

// The built-in test recording: a RIFF/WAVE file of 338,766 bytes (16-bit mono
// PCM at 48 kHz, 3.528 s, an INFO list naming the tool that made it).
std::span<const std::uint8_t> test_audio();

Result<Answer> start_recording(Call& call);
Result<Answer> start_test_recording(Call& call);
Result<Answer> toggle_recording(Call& call);
Result<Answer> toggle_test_recording(Call& call);
Result<Answer> stop_recording(Call& call);
Result<Answer> finish_recording(Call& call);
Result<Answer> cancel_recording(Call& call);
Result<Answer> undo_cancel_task(Call& call);
Result<Answer> cancel_agent(Call& call);
Result<Answer> get_recording_status(Call& call);
Result<Answer> get_current_recording_mode(Call& call);
Result<Answer> get_last_trigger_source(Call& call);
Result<Answer> get_test_audio(Call& call);
// The last microphone test's recording as WAV bytes; null before one was kept.
Result<Answer> get_test_recording(Call& call);

Result<Answer> list_audio_devices(Call& call);
Result<Answer> set_audio_device(Call& call);
Result<Answer> start_device_monitoring(Call& call);
Result<Answer> stop_device_monitoring(Call& call);
Result<Answer> start_volume_monitoring(Call& call);
Result<Answer> stop_volume_monitoring(Call& call);

}  // namespace recording_commands
