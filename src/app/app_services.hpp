#pragma once
// The running program: every part the subsystems meet through, made in
// dependency order by `Program`'s constructor, and handed to start-up and to
// the command layer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_settings.hpp"
#include "app/account_services.hpp"
#include "app/lib.hpp"
#include "app/running.hpp"
#include "app/startup.hpp"
#include "app/stored_data.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "base/result.hpp"
#include "config/store/commands.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"
#include "post/post_context.hpp"
#include "update/update_check.hpp"

namespace platform {
class AudioHost;
class Opener;
class OutputMute;
class ScreenCaptureBridge;
class SecretStore;
}  // namespace platform
namespace audio_thread {
class AudioThreadSlot;
}
namespace audio_devices {
class AutoSelect;
}
namespace system_mute {
class SystemMute;
}
namespace input_monitors {
class InputMonitors;
class MonitorControl;
}  // namespace input_monitors
namespace commands {
struct Services;
}
namespace ai::corrector {
class Corrector;
}
namespace secure_storage {
class TokenStore;
}
namespace transcription_storage {
class History;
}
namespace recall_services {
class Recall;
}
namespace agent::tool_calls {
class ToolPool;
}
namespace agent::approval {
class Desk;
}
namespace agent::read_policy {
class Keeper;
}
namespace chat::runner {
class ChatRunner;
}

namespace app_services {

// What the desktop program hands the commands besides its input facilities.
struct DesktopCommands {
  std::vector<std::string> args;  // the process's arguments, program name first
  // Opens folders in the file manager; none: nothing can be opened.
  std::shared_ptr<platform::Opener> opener;
  // The desktop's windows, displays and installed applications; none: the
  // screen cannot be captured.
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture;
  // Puts a verified update in place of the program; none: updates come
  // through the system's package manager.
  updater::Installer update_installer;
  // Where the session token lives between runs; none: it lives for one run only.
  std::shared_ptr<platform::SecretStore> secret_store;
  std::optional<update_check::UpdateCheckSettings> update_settings;  // the build's own when unset
  // The assistant's shell limit, when the program sets one (the test build's
  // program does, from its environment); none keeps the tool's own.
  std::optional<std::chrono::seconds> agent_shell_limit;
  // Where the account side talks to; the build's addresses when unset. The
  // account service's address the configuration names applies either way.
  std::optional<account_settings::Settings> account;
};

// The recording application as the program builds it on the state, when the
// state is handed to the shell: the shell, the audio host, the monitors'
// hooks and the services of the subsystems that exist; and the trigger host
// the monitors call it through.
struct RecordingAssembly {
  platform::Desktop desktop;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::AudioHost> audio_host;
  std::shared_ptr<system_mute::SystemMute> output_mute;
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture;
  std::optional<std::chrono::seconds> agent_shell_limit;
  std::shared_ptr<input_monitors::InputMonitors> monitors;  // none without global input
  std::shared_ptr<audio_thread::AudioThreadSlot> audio_slot;
  std::shared_ptr<audio_devices::AutoSelect> auto_select;
  std::shared_ptr<const ai::corrector::Corrector> corrector;
  std::shared_ptr<transcription_storage::History> history;
  asr::cloud::CloudServices cloud;
  std::shared_ptr<const Running> running;
  // The assistant's capture after a paste, while recall runs; the pool its
  // tool calls run on; where its questions wait for the overlay's answer;
  // the places it keeps for its reads.
  std::weak_ptr<recall_services::Recall> recall;
  std::weak_ptr<agent::tool_calls::ToolPool> tool_pool;
  std::shared_ptr<agent::approval::Desk> assistant_desk;
  std::shared_ptr<agent::read_policy::Keeper> assistant_places;
  // Where the recording's account requests go.
  std::shared_ptr<const account_settings::Account> account;

  // The handling after recognition lives as long as the returned application.
  struct Built {
    recording::AppHandle app;
    post::PostHandle post;
  };
  Built build(config::AppState& state, platform::Shell& shell) const;
};

// What the program's agent runs and screen recall share: recall (the taps'
// inbox, the observer, send detection, the segments automatic learning
// reads), the pool every run's tool calls run on, the chat page's turns,
// where the assistant's questions wait for the overlay's answer, and the read
// policy's places the assistant keeps between its runs (first worked out by
// the warm-up after ready, where the assistant is set up).
struct AgentParts {
  std::shared_ptr<recall_services::Recall> recall;
  std::shared_ptr<agent::tool_calls::ToolPool> tool_pool;
  std::shared_ptr<chat::runner::ChatRunner> chat;
  std::shared_ptr<agent::approval::Desk> assistant_desk;
  std::shared_ptr<agent::read_policy::Keeper> assistant_places;
};

class AudioDevices;
class BackgroundWork;
class SaveEffects;
class StateSetup;

// The running program. With a desktop that has global taps, the keyboard and
// mouse monitors run on them and call the recording flow; `input_unavailable`
// says why the desktop has none (logged once at start-up, the monitor
// commands' answer). `audio_host` is where recordings come from (none: the
// machine has no input device); `output_mute` is the sound server's output
// switch that "mute while recording" uses (none: the "pactl" command does it).
//
// Start-up's parts, the invoke handler and the configuration-save effects are
// its members; work that may outlive the run (the observer, the topology
// watcher, a command's task) holds what it uses, never the program. The
// program's entry keeps it until the last task has ended.
class Program final : public lib::Program {
 public:
  explicit Program(platform::Desktop desktop = {}, std::optional<std::string> input_unavailable = std::nullopt,
                   DesktopCommands commands = {}, std::shared_ptr<platform::AudioHost> audio_host = nullptr,
                   std::shared_ptr<platform::OutputMute> output_mute = nullptr);
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  startup::Parts startup_parts() override;
  // The command layer's table, on the shell and the state that start-up handed over.
  void invoke(const platform::InvokeRequest& request, platform::InvokeReply reply) override;
  // What a configuration save does to the running subsystems (the keyboard
  // and mouse monitors, the proxy setting of the shared HTTP clients).
  config::ConfigSideEffects& config_side_effects();

 private:
  const platform::Desktop desktop_;  // as it came, its taps unwrapped
  std::shared_ptr<Running> running_;
  std::shared_ptr<audio_thread::AudioThreadSlot> audio_slot_;
  // The automatic choice of the device the recordings, the device commands
  // and the assistant's device list share.
  std::shared_ptr<audio_devices::AutoSelect> auto_select_;
  // The network every request goes through, with the speech services' addresses.
  asr::cloud::CloudServices cloud_;
  // Where every account request goes: the build's addresses, the account
  // service's as the configuration names it.
  std::shared_ptr<const account_settings::Account> account_settings_;
  // "Mute while recording", on the sound server's output switch.
  std::shared_ptr<system_mute::SystemMute> output_mute_;
  // The correction core the handling after recognition and the commands share.
  std::shared_ptr<const ai::corrector::Corrector> corrector_;
  // The one history every reader and writer of it shares: its lock
  // serialises the recording's records, the commands and start-up's repair.
  std::shared_ptr<transcription_storage::History> history_;
  // Where the session token lives between runs.
  std::shared_ptr<secure_storage::TokenStore> tokens_;
  // The monitors, for the hotkey's focus recall reads; set once they are made.
  std::shared_ptr<std::weak_ptr<input_monitors::InputMonitors>> hotkey_monitors_;
  AgentParts agent_;
  std::shared_ptr<input_monitors::InputMonitors> input_;
  std::shared_ptr<input_monitors::MonitorControl> monitors_;
  std::shared_ptr<SaveEffects> save_effects_;
  std::shared_ptr<AudioDevices> audio_devices_;
  StoredData stored_data_{history_};
  std::unique_ptr<StateSetup> state_;
  account_services::AccountStartup account_;
  std::unique_ptr<BackgroundWork> background_;
  std::shared_ptr<const commands::Services> commands_;
};

std::unique_ptr<Program> make_program(platform::Desktop desktop = {},
                                      std::optional<std::string> input_unavailable = std::nullopt,
                                      DesktopCommands commands = {},
                                      std::shared_ptr<platform::AudioHost> audio_host = nullptr,
                                      std::shared_ptr<platform::OutputMute> output_mute = nullptr);

}  // namespace app_services
