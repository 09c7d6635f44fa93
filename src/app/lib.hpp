#pragma once
// Where the process begins: `run` decides how to log, installs the logger,
// assembles the shell with its plug-ins and handlers, builds the application
// context on its own thread and hands the main thread to the shell's loop.
// Also the handlers of main-window events, application events and of a second
// launch of the program.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace config {
struct AppConfig;
}
namespace app_context {
struct ApplicationContext;
}

namespace lib {

inline constexpr std::string_view kBackendReadyEvent = "backend-ready";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// --- logging decision ---

// Whether log lines also go to a daily file: false only when config.json was
// read, parsed as the whole configuration and says "enable_logging": false.
bool file_logging_enabled(const Result<std::filesystem::path>& config_dir);

inline constexpr std::size_t kKeptLogFiles = 14;

// Installs the process-wide logger for `run` (console, plus the daily file in
// <config dir>/logs when enabled, keeping the newest 14 files).
Status setup_logging(const Result<std::filesystem::path>& config_dir);

// The settings of a loaded configuration that the shell acts on.
startup::ShellSettings shell_settings_from(const config::AppConfig& config);

// --- plug-ins ---

// The shell's plug-ins in registration order, with the settings we choose.
std::vector<platform::PluginSpec> shell_plugins();

// --- handlers ---

void on_main_window_event(platform::Window& window, platform::WindowEvent& event);

// Acts on Ready (dock, "backend-ready") and Reopen; `secondary` marks a second
// launch that is handing over and ending.
void on_run_event(platform::Shell& shell, platform::RunEvent& event, const startup::ShellSettings& settings,
                  const std::vector<std::string>& args, bool secondary = false);

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string& cwd,
                        const startup::ShellSettings& settings);

// Every argument that begins with "<scheme>://auth/callback", in order.
std::vector<std::string> extract_auth_callback_urls(const std::vector<std::string>& args,
                                                    std::string_view scheme);

Status set_dock_visibility(platform::Shell& shell, bool visible);

// --- the program ---

// The program `run` drives: its parts of start-up and its command dispatcher.
class Program {
 public:
  virtual ~Program() = default;
  virtual startup::Parts startup_parts() = 0;
  // The program's own commands, answered through `reply` (now or later, from
  // any thread); "Command {} not found" for a name it has not.
  virtual void invoke(const platform::InvokeRequest& request, platform::InvokeReply reply) = 0;
};

struct RunOptions {
  std::vector<std::string> args;  // program name first
  std::unique_ptr<platform::Shell> shell;
  Program* program = nullptr;  // required; outlives the run
  // config::get_config_dir() when unset.
  std::optional<Result<std::filesystem::path>> config_dir;
  bool install_logger = true;
  // Builds the application context (on the 8 MiB thread); the embedded one when unset.
  Result<app_context::ApplicationContext> (*build_context)() = nullptr;
};
// Runs the application; returns the process's exit status (0 after Quit, 101
// when the application context cannot be built, 1 for other start-up failures).
int run(RunOptions options);

}  // namespace lib
