#pragma once
// What the command bodies need of the running program that lives above this
// layer (the input monitors, the recording application, the audio host, the
// desktop's opener and permissions, the updater's installer). The program
// fills it once when it is assembled; a member left empty means the part is
// not running, and the commands that need it answer so.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/secure_storage.hpp"
#include "agent/url_provenance.hpp"
#include "audio/audio_device_monitor.hpp"
#include "base/result.hpp"
#include "config/store/commands.hpp"
#include "update/update_check.hpp"

namespace recording {
struct RecordingApp;
}
namespace platform {
class Accessibility;
class MicrophoneAuthority;
class Opener;
class ScreenCaptureBridge;
class Shell;
}  // namespace platform
namespace config {
struct AppState;
}
namespace asr::onnx_adapter {
class OnnxAsrAdapter;
}
namespace ai::corrector {
class Corrector;
}
namespace transcription_storage {
class History;
}

namespace commands {

struct Services {
  // The process was started at login ("--autostart"; "is_autostart").
  bool launched_from_autostart = false;

  // --- configuration ---
  // What a save must do to running subsystems ("save_config").
  std::function<config::ConfigSideEffects()> config_side_effects;
  // Whether the test plan (the beta channel) is chosen ("check_for_update").
  std::function<bool()> test_plan;

  // --- keyboard and mouse monitors; unset while global input is unavailable ---
  std::string input_unavailable = "Global input is not available in this build";
  // Starts the monitor of the input monitors' slot, making one when it is
  // empty; a running one keeps its hotkeys.
  std::function<Status(config::AppState&)> start_keyboard_monitoring;
  // A new monitor with the hotkeys in force.
  std::function<Status(config::AppState&)> restart_keyboard_monitor;
  // Stops the monitor of the slot and keeps it there; false when there is none.
  std::function<bool(config::AppState&)> pause_keyboard_monitor;
  std::function<Status(config::AppState&, const config::DesiredMouseMonitorState&)> apply_desired_mouse_monitor_state;
  std::function<Status(config::AppState&)> stop_mouse_monitor;
  // The keyboard monitor's capture of a new hotkey for the settings page.
  std::function<Status()> start_hotkey_recording;
  std::function<Status()> stop_hotkey_recording;
  // The tray's pre-quit hook ("quit_app"), run before the program quits as the user does.
  std::function<void(platform::Shell&)> before_quit;

  // --- recording and audio ---
  // The recording application once it is assembled; null before.
  std::function<std::shared_ptr<const recording::RecordingApp>()> recording_app;
  // The audio devices, the audio thread slot and their settings; none while
  // the program has no audio host.
  std::function<std::optional<audio_device_monitor::Context>()> audio;
  // Local recognition and its model manager; none before the application
  // state is made.
  std::function<std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter>()> onnx_adapter;
  // The desktop's microphone decision; none: the desktop has no such permission.
  std::shared_ptr<platform::MicrophoneAuthority> microphone;
  std::chrono::milliseconds microphone_answer_limit{120000};
  // Whether this process may watch input and read other applications; none:
  // the desktop asks no such permission.
  std::shared_ptr<platform::Accessibility> accessibility;

  // --- history ---
  // The program's history: the history commands read and change it through
  // this; none: they answer that it is not running.
  std::shared_ptr<transcription_storage::History> history;

  // --- account ---
  // The session token's home in the desktop's secret store; the one by
  // default has no store and answers so.
  std::shared_ptr<secure_storage::TokenStore> tokens = std::make_shared<secure_storage::TokenStore>();

  // --- AI correction ---
  // The program's correction core; none: no provider corrects a text.
  std::shared_ptr<const ai::corrector::Corrector> corrector;

  // --- desktop ---
  // Opens folders and addresses; none: nothing can be opened.
  std::shared_ptr<platform::Opener> opener;
  // Windows, displays, frames and installed applications; none: the screen
  // cannot be captured.
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture;

  // --- chat ---
  struct Chat {
    // Retry waits of a turn's model call; empty: a random draw.
    std::function<std::uint64_t(std::uint64_t max)> jitter;
    // Where the conversation's addresses came from, kept from turn to turn
    // (one turn runs at a time); it starts afresh with a new conversation.
    std::shared_ptr<agent::url_provenance::Sources> addresses = std::make_shared<agent::url_provenance::Sources>();
  } chat;

  // --- updates ---
  update_check::UpdateCheckSettings update_settings = update_check::default_update_check_settings();
  // Puts a verified package in place of the program; none: updates come
  // through the system's package manager (`update_unavailable` says so).
  updater::Installer installer;
  std::string update_unavailable = "Updates for this installation come through the system's package manager";
};

}  // namespace commands
