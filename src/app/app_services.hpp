#pragma once
// Plugs the subsystems that exist into the start-up sequence and into the
// command layer, and makes the program's invoke handler.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "base/result.hpp"
#include "config/store/commands.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"
#include "update/update_check.hpp"

namespace platform {
class AudioHost;
class Opener;
class OutputMute;
class ScreenCaptureBridge;
class SecretStore;
}
namespace asr::onnx_adapter {
class DownloadStateCell;
class OnnxAsrAdapter;
}  // namespace asr::onnx_adapter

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
};

// The running program as start-up assembles it: its start-up services, its
// invoke handler (the command layer's table, on the shell and the state that
// start-up handed over) and what a configuration save does to the running
// subsystems (the keyboard and mouse monitors, the proxy setting of the shared
// HTTP clients). All three share one wiring, which lives as long as any of
// them: the program's entry keeps it until the last task has ended.
//
// The application state it creates lives with it, and with it the recording
// application built on it when the state is handed to the shell. With a
// desktop that has global taps, the keyboard and mouse monitors run on them
// and call the recording flow; `input_unavailable` says why the desktop has
// none (logged once at start-up, the monitor commands' answer). `audio_host`
// is where recordings come from (none: the machine has no input device);
// `output_mute` is the sound server's output switch that "mute while
// recording" uses (none: the "pactl" command does it).
struct Program {
  startup::Services services;
  platform::InvokeHandler invoke;
  std::function<config::ConfigSideEffects()> config_side_effects;
};
Program make_program(platform::Desktop desktop = {}, std::optional<std::string> input_unavailable = std::nullopt,
                     DesktopCommands commands = {}, std::shared_ptr<platform::AudioHost> audio_host = nullptr,
                     std::shared_ptr<platform::OutputMute> output_mute = nullptr);

// Local recognition as start-up makes it with the application state: the
// adapter, whose model manager reports its downloads into `download_state`.
struct LocalRecognition {
  std::shared_ptr<asr::onnx_adapter::DownloadStateCell> download_state;
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> adapter;
};
LocalRecognition make_local_recognition();

}  // namespace app_services
