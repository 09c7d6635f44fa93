#pragma once
// The slow half of a recording: starting the capture (reuse, switch or
// recreate the audio thread, batch or streaming), stopping it and handing the
// audio to recognition, the five-minute limit and the processing timeout, the
// return to idle, cancel (Escape, overlay, commands) and the undo of a
// cancelled voice input. Runs on spawned tasks; each state cell is locked on
// its own and never across a wait, except the audio thread slot, which is held
// while the capture is started or stopped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "recording/recording_context.hpp"

namespace recording {

inline constexpr auto kRecordingLimit = std::chrono::seconds(300);
inline constexpr std::uint64_t kShortestKeptRecordingMs = 500;
inline constexpr std::size_t kProtectedRecordSamples = 240000;  // 5 s
inline constexpr auto kUndoWindow = std::chrono::seconds(3);
inline constexpr std::string_view kUndoExpired = "Undo has expired";
inline constexpr std::string_view kCancelSignal = "cancel";
inline constexpr std::string_view kErrorCleanupSignal = "error_cleanup";

// User-facing texts (the edition's language).
std::string_view assistant_timeout_text();
std::string_view voice_input_timeout_text();
std::string_view assistant_interrupted_text();
std::string_view assistant_cancelled_text();
// A recording held for `held_ms` whose capture holds only `captured_ms`.
std::string incomplete_capture_text(std::uint64_t captured_ms, std::uint64_t held_ms);

// 30 + max(2T, 30) seconds for T whole seconds of audio.
std::uint64_t processing_timeout_secs(std::uint64_t audio_secs);
// T of a streaming recording: the larger of the samples' whole seconds and the
// session's seconds rounded up.
std::uint64_t streaming_audio_secs(std::size_t samples, std::optional<std::uint64_t> session_ms);

// Whether this configuration records while it recognises (streaming).
bool is_streaming_provider(const config::AppConfig& config, const std::optional<std::string>& session_token);
// none without an ElevenLabs section key; else whether the model is the realtime one.
std::optional<bool> is_default_elevenlabs_realtime_model(const config::AppConfig& config);
StreamingAsrConfig build_streaming_asr_config(const RecordingApp& app, const config::AppConfig& config,
                                              const std::string& trigger_source);

// How the flow asks for a stop (the five-minute limit, a lost input device):
// through the stop gateway that whoever starts the recording hands it, so that
// the flow never calls back into the gateways.
using StopGateway = bool (*)(const AppHandle& app, trigger_host::RecordingRequestSource source);

// The environment of the application's audio thread, whoever makes it (a
// recording, the level meter): levels and device events go to the app's
// windows, a lost device stops the recording through `stop`, a vanished
// fixed device is stored as "system".
audio_thread::Environment audio_thread_environment(const AppHandle& app, StopGateway stop);

// --- start ---
// The gateway task's body: the start, and on failure the whole roll-back.
void run_recording_gateway_task(const AppHandle& app, bool test_mode, StopGateway stop);
Status start_recording_internal(const AppHandle& app, bool test_mode, StopGateway stop);

// --- timers and idle ---
void start_processing_timeout(const AppHandle& app, std::uint64_t seconds);
// The end of a processing run's handling: idle unless a newer recording or an
// undo offer has taken over (`recording::IdleReason::Finished`).
void set_idle_unless_new_recording(const AppHandle& app);
// After a streaming session ended or failed: the capture stopped, the output
// restored, a running recording over, the timers disarmed; the processing
// flags and the overlay are left to the caller.
void cleanup_streaming_resources(const RecordingApp& app, std::string_view tag);
void spawn_recording_limit_task(const AppHandle& app, StopGateway stop);

// --- stop ---
void run_stop_task(const AppHandle& app, std::string trigger, bool streaming, std::optional<std::uint64_t> session_ms);
Status stop_recording_internal(const AppHandle& app, const std::string& trigger, bool streaming,
                               std::optional<std::uint64_t> session_ms);

// --- cancel ---
bool request_cancel_recording_from_esc(const AppHandle& app);
Status cancel_recording_internal(const AppHandle& app);
void cancel_current_voice_assistant_record(const AppHandle& app);
Status cancel_recording_command(const AppHandle& app);
Status cancel_agent_command(const AppHandle& app);

// --- undo ---
bool schedule_pending_voice_input_undo(const AppHandle& app, std::vector<std::int16_t> samples,
                                       const std::string& trigger);
// "undo_cancel_task": fails with "Undo has expired".
Status undo_cancel_task(const AppHandle& app);

}  // namespace recording
