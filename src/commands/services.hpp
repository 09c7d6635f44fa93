#pragma once
// What the command bodies need of the running program that lives above this
// layer (the input monitors, the recording application, the audio host, the
// desktop's opener and permissions, the updater's installer). The program
// makes it once when it is assembled; a part left out means the part is not
// running, and the commands that need it answer so.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_settings.hpp"
#include "account/pending_sign_ins.hpp"
#include "account/secure_storage.hpp"
#include "agent/approval.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "audio/audio_device_monitor.hpp"
#include "chat/runner.hpp"
#include "base/result.hpp"
#include "config/store/commands.hpp"
#include "rt/mutex.hpp"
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
namespace model_commands {
class Downloads;
}
namespace ai::corrector {
class Corrector;
}
namespace total_recall::auto_learning {
class Segments;
}
namespace transcription_storage {
class History;
}
namespace agent::tool_calls {
class ToolPool;
}
namespace agent::codex_runtime {
class SignIns;
}
namespace memory::assets {
class Uploads;
}

namespace commands {

// The parts of the program that start-up makes; each is none before it is
// made. Thread-safe.
class ProgramParts {
 public:
  virtual ~ProgramParts() = default;
  virtual std::shared_ptr<const recording::RecordingApp> recording_app() const = 0;
  // The audio devices, the audio thread slot and their settings; none while
  // the program has no audio host.
  virtual std::optional<audio_device_monitor::Context> audio() const = 0;
  // Local recognition and its model manager.
  virtual std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter() const = 0;
};

// The keyboard and mouse monitors as the pages drive them. Thread-safe.
class Monitors {
 public:
  virtual ~Monitors() = default;
  // Starts the monitor of the input monitors' slot, making one when it is
  // empty; a running one keeps its hotkeys.
  virtual Status start_keyboard_monitoring(config::AppState& state) = 0;
  // A new monitor with the hotkeys in force.
  virtual Status restart_keyboard_monitor(config::AppState& state) = 0;
  // Stops the monitor of the slot and keeps it there; false when there is none.
  virtual bool pause_keyboard_monitor() = 0;
  virtual Status apply_desired_mouse_monitor_state(config::AppState& state,
                                                   const config::DesiredMouseMonitorState& desired) = 0;
  virtual Status stop_mouse_monitor(config::AppState& state) = 0;
  // The keyboard monitor's capture of a new hotkey for the settings page.
  virtual Status start_hotkey_recording() = 0;
  virtual Status stop_hotkey_recording() = 0;
  // The tray's pre-quit hook ("quit_app"), run before the program quits as the user does.
  virtual void before_quit(platform::Shell& shell) = 0;
};

struct Services {
  Services();
  ~Services();

  // The process was started at login ("--autostart"; "is_autostart").
  bool launched_from_autostart = false;

  // What a save must do to running subsystems ("save_config"); none: nothing.
  std::shared_ptr<config::ConfigSideEffects> config_side_effects;
  // The recording application, local recognition and the audio devices; none
  // while the program has none of them.
  std::shared_ptr<const ProgramParts> parts;

  // --- keyboard and mouse monitors; none while global input is unavailable ---
  std::shared_ptr<Monitors> monitors;
  std::string input_unavailable = "Global input is not available in this build";

  // --- recording and audio ---
  // The desktop's microphone decision; none: the desktop has no such permission.
  std::shared_ptr<platform::MicrophoneAuthority> microphone;
  std::chrono::milliseconds microphone_answer_limit{120000};
  // One microphone request at a time: each waits for its own answer.
  std::shared_ptr<rt::Mutex> microphone_requests = std::make_shared<rt::Mutex>();
  // Whether this process may watch input and read other applications; none:
  // the desktop asks no such permission.
  std::shared_ptr<platform::Accessibility> accessibility;
  // The running model downloads, one per model manager.
  std::shared_ptr<model_commands::Downloads> model_downloads;

  // --- history ---
  // The program's history: the history commands read and change it through
  // this; none: they answer that it is not running.
  std::shared_ptr<transcription_storage::History> history;

  // --- account ---
  // Where the account requests go; the build's addresses by default.
  std::shared_ptr<const account_settings::Account> account =
      std::make_shared<const account_settings::Account>(account_settings::from_build());
  // The session token's home in the desktop's secret store; the one by
  // default has no store and answers so.
  std::shared_ptr<secure_storage::TokenStore> tokens = std::make_shared<secure_storage::TokenStore>();
  // The browser sign-ins the sign-in commands started.
  std::shared_ptr<pending_sign_ins::PendingSignIns> sign_ins = std::make_shared<pending_sign_ins::PendingSignIns>();
  // The local Codex agent's device-code sign-ins, which "Cancel sign-in" ends;
  // made with the services; none: no sign-in starts.
  std::shared_ptr<agent::codex_runtime::SignIns> codex_sign_ins;

  // --- memory ---
  // The program's chunked attachment uploads; none: the upload commands
  // answer that they are not running.
  std::shared_ptr<memory::assets::Uploads> uploads;

  // --- AI correction ---
  // The program's correction core; none: no provider corrects a text.
  std::shared_ptr<const ai::corrector::Corrector> corrector;

  // --- network ---
  // The network the commands' requests go through, with the speech services'
  // addresses.
  asr::cloud::CloudServices cloud;

  // --- desktop ---
  // Opens folders and addresses; none: nothing can be opened.
  std::shared_ptr<platform::Opener> opener;
  // Windows, displays, frames and installed applications; none: the screen
  // cannot be captured.
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture;

  // --- screen recall ---
  // The segments the observer closes for automatic learning; none: recall
  // does not run, and clearing the store has nothing more to forget.
  std::shared_ptr<total_recall::auto_learning::Segments> recall_segments;

  // --- chat and the assistant's questions ---
  // The chat page's turns: one at a time, its Stop, its questions, its
  // conversation kept between turns.
  std::shared_ptr<chat::runner::ChatRunner> chat = std::make_shared<chat::runner::ChatRunner>();
  // The pool every run's tool calls run on; none: no tool runs.
  std::shared_ptr<agent::tool_calls::ToolPool> tool_pool;
  // Where the voice assistant's questions wait for the overlay's answer.
  std::shared_ptr<agent::approval::Desk> assistant_desk = std::make_shared<agent::approval::Desk>();

  // --- updates ---
  update_check::UpdateCheckSettings update_settings = update_check::default_update_check_settings();
  // Puts a verified package in place of the program; none: updates come
  // through the system's package manager (`update_unavailable` says so).
  updater::Installer installer;
  std::string update_unavailable = "Updates for this installation come through the system's package manager";
};

}  // namespace commands
