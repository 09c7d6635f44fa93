#pragma once
// The two synchronous gateways every trigger passes: `request_start_recording`
// decides at once whether a recording may start (debounce, busy, input device,
// speech-service credentials, the is-recording flag, member requirement, a
// language model for the assistant), shows the overlay and spawns the slow
// start; `request_stop_recording` lets exactly one stop through and spawns the
// stop task. Both are callable from any thread, including a monitor's tap
// thread that holds its own state lock: they only take short cell locks,
// log, emit and spawn.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_thread.hpp"
#include "base/result.hpp"
#include "config/recording_mode.hpp"
#include "input/trigger_host.hpp"
#include "recording/gate_cards.hpp"
#include "recording/recording_context.hpp"
#include "recording/recording_events.hpp"

namespace config::asr_catalog {
struct Problem;
}

namespace recording {

// Start and stop attempts closer than this to the last one are refused.
inline constexpr auto kGatewayDebounce = std::chrono::milliseconds(300);

// The text of "recording-error" when the machine has no input device.
std::string_view no_input_device_text();
// The same when the sound server cannot be reached.
std::string_view sound_server_unreachable_text();

// True when a recording was started, or a toggle re-press stopped the running
// toggle recording; false for every refusal. A recording in `test_mode` (the
// microphone test) captures as any other (the device gate, stop, cancel and
// limit) but needs no speech service and passes no member gate; its stop
// keeps the audio for playback (`Session::test_recording`) and nothing else.
bool request_start_recording(const AppHandle& app, config::RecordingMode mode,
                             trigger_host::RecordingRequestSource source, bool test_mode = false);
// True when the stop was accepted and the stop task spawned.
bool request_stop_recording(const AppHandle& app, trigger_host::RecordingRequestSource source);

// The environment of an audio thread made outside a recording (the level
// meter): the recordings that later use it stop through request_stop_recording.
audio_thread::Environment audio_thread_environment(const AppHandle& app);

// The focus now, else the snapshot the keyboard monitor took at key-down.
std::optional<config::FocusInfo> capture_session_focus_info(const RecordingApp& app);

// Whether the selected speech service can be used now (credentials, sign-in,
// a ready custom provider or an installed local model).
bool asr_service_usable(const RecordingApp& app, const config::AppConfig& config);
// The card that says what keeps the selected service from being used: the
// sign-in for the member service, the model name for a service that has only
// that missing, else the general set-up card; none when it can be used.
std::optional<std::string_view> asr_unusable_card(const RecordingApp& app, const config::AppConfig& config);
// The same card for a problem the catalogue found with service `provider_id`,
// wherever it was found (at the press or before a recording is sent).
std::string_view asr_problem_card(std::string_view provider_id, const config::asr_catalog::Problem& problem);

// Command bodies; both always succeed.
Status stop_recording_command(const AppHandle& app);
Status finish_recording_command(const AppHandle& app);

// How long, on the program's clock, the end still waits for a recognition
// that was stopped but has not returned: one stuck in a library call does not
// hold the program open.
inline constexpr auto kEndRecognitionLimit = std::chrono::seconds(10);
// How long the end waits for the application's own tasks (a card being shown,
// a report being sent) once the session is idle.
inline constexpr auto kEndTasksLimit = std::chrono::seconds(10);

// Before the program ends on the user's request (Quit, a restart, a
// termination signal): a recording under way is stopped as the user's own
// stop is (recognised and kept in the history like any other), and `then`
// runs once the session is idle again and its processing has ended; at once
// when nothing records or processes. The processing's own timeout bounds the
// wait (on a time-out the record keeps the audio for a retry), and a stopped
// recognition gets kEndRecognitionLimit more to return. The application's
// tasks (the last recording's cards use the windows, which go with the
// program) end before `then` too, within kEndTasksLimit. A recording started
// meanwhile is kept the same way. The wait runs on a task of its own.
void settle_before_ending(const AppHandle& app, std::function<void()> then);

// The recording flow as the keyboard and mouse monitors drive it: the
// gateways with the source Hook, the session's state, the application's
// windows, hotkey settings and cards. Thread-safe.
//
// The application is held weakly: it holds the keyboard and mouse hooks that
// hold this host, so a strong hold would keep the application, and all it
// holds, for ever. Once the application is gone, starts and stops are
// refused and nothing is shown.
class RecordingTriggers final : public trigger_host::TriggerHost {
 public:
  explicit RecordingTriggers(const AppHandle& app);

  bool request_start_recording(config::RecordingMode mode) const override;
  bool request_stop_recording() const override;
  bool request_cancel_recording_from_esc() const override;
  bool try_trigger_agent_cancel_from_esc() const override;
  bool is_agent_running() const override;
  bool is_recording() const override;
  bool is_processing() const override;
  config::RecordingMode recording_mode() const override;
  void set_current_trigger_source(std::string source) const override;
  bool is_injecting() const override;
  rt::Subscription watch(std::function<void()> listener) const override;
  void emit(std::string_view event, std::optional<std::vector<std::string>> keys) const override;
  keyboard::HotkeySettings current_hotkey_settings() const override;
  void report_monitor_failure(std::string text) const override;
  void report_hotkey_unavailable(std::string text) const override;
  rt::Runtime* runtime() const override;

 private:
  std::weak_ptr<const RecordingApp> app_;
  // The application's own session and settings cells, which do not hold it.
  std::shared_ptr<Session> session_;
  config::AppState state_;
  rt::Watch watch_;
};

}  // namespace recording
