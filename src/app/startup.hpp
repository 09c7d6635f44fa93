#pragma once
// The setup hook: the ordered start-up steps that turn a fresh process into a
// working application. The subsystems it starts are reached through `Services`,
// one callback each, so each subsystem plugs in its own part; a callback left
// empty is skipped.
#include <array>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/result.hpp"
#include "config/store/startup_load.hpp"
#include "platform/shell.hpp"

namespace startup {

// The settings of config.json that the shell itself acts on.
struct ShellSettings {
  std::optional<bool> silent_start;
  std::optional<bool> show_in_dock;
  std::optional<bool> test_plan;
  std::optional<std::string> theme;
  std::optional<std::string> audio_device;
};

// What the configuration's sign-in snapshot (`auth`) holds.
struct AuthSnapshot {
  bool present = false;
  bool has_user = false;
};

enum class SessionPlan {
  Nothing,
  DeleteOrphanToken,        // a keychain token without a snapshot
  ClearStaleSnapshot,       // a snapshot without a token
  ClearIncompleteAndToken,  // both, but the snapshot has no user
  Restore,                  // both, with a user
};
SessionPlan plan_session_recovery(const AuthSnapshot& snapshot, bool token_present);

struct MouseMonitorState {
  bool trigger_actions_enabled = false;
};

// The subsystems' parts of start-up. Every callback may be empty (skipped).
// Errors returned by repairs are logged and start-up goes on; errors of
// `create_app_state` and `start_memory_maintenance` stop start-up.
struct Services {
  // Unclean-exit repairs (given the configuration directory where needed).
  std::function<Status(const std::filesystem::path&)> reconcile_stale_learning_runs;
  std::function<Status()> reconcile_stale_voice_assistant_records;
  std::function<Status()> reconcile_stale_voice_input_records;
  std::function<Status()> reconcile_transcription_outputs;
  // What a stopped run left in the data folder: temporary files, and
  // recordings without a record.
  std::function<Status(const std::filesystem::path&)> remove_leftovers;
  // Background loops; each guards itself against a second start.
  std::function<void(platform::Shell&)> start_observer_loop;
  std::function<void(platform::Shell&)> start_auto_learning_loop;
  std::function<void()> run_skills_migration;
  std::function<void()> run_memory_migration;
  // `config::AppState::new`; then the configuration load into it when the
  // configuration directory is available.
  std::function<Status()> create_app_state;
  ConfigLoader config_loader;
  std::function<ShellSettings()> shell_settings;
  // Session recovery.
  std::function<std::optional<std::string>()> retrieve_token;
  std::function<AuthSnapshot()> auth_snapshot;
  std::function<void()> delete_token;
  std::function<void()> clear_stale_auth;
  std::function<void(std::string)> restore_session;
  // Proxy repair: apply the stored network settings; on failure remove them
  // and save the configuration.
  std::function<Status()> apply_proxy_settings;
  std::function<Status()> reset_proxy_settings;
  // Hands `config::AppState` to the shell as managed state.
  std::function<void(platform::Shell&)> manage_app_state;
  std::function<void(platform::Shell&, std::string token)> spawn_identity_link;
  // Makes the desktop open sign-in callback links with this program.
  std::function<void(platform::Shell&)> register_url_scheme;
  // Starts the memory tree's maintenance thread; an error stops start-up.
  std::function<Status(platform::Shell&)> start_memory_maintenance;
  // A failure to start the watcher is logged; start-up goes on.
  std::function<Status(platform::Shell&)> spawn_topology_watcher;
  std::function<Status(platform::Shell&)> start_keyboard_monitoring;
  std::function<void(platform::Shell&)> stop_keyboard_monitor;
  std::function<std::optional<MouseMonitorState>()> desired_mouse_monitor_state;
  std::function<void(platform::Shell&, MouseMonitorState)> start_mouse_monitor;
  // Snapshot taken after the session step, warm-up spawned at the end.
  std::function<void()> snapshot_for_warmup;
  std::function<void(platform::Shell&)> spawn_model_warmup;
};

// The start-up services whose subsystem has not landed in this program, each
// with the subsystem it waits for. The program leaves exactly these empty, so
// their steps are skipped; the list shrinks as the subsystems arrive.
struct PendingService {
  std::string_view service;
  std::string_view waits_for;
};
inline constexpr std::array<PendingService, 0> kPendingServices{};

// The names of the members of `services` that are empty, in declaration order.
std::vector<std::string_view> empty_services(const Services& services);

// The process-wide application handle, set once by the setup hook. Thread-safe.
class AppHandleCell {
 public:
  // False when it was already set.
  bool set(platform::Shell* shell);
  platform::Shell* get() const;

 private:
  mutable std::mutex mutex_;
  platform::Shell* shell_ = nullptr;
};
AppHandleCell& APP_HANDLE();

struct Environment {
  std::vector<std::string> args;  // program name first
  std::function<Result<std::filesystem::path>()> config_dir;
  AppHandleCell* app_handle = nullptr;  // the process-wide cell when null
  // Set by the single-instance step when another process runs the application.
  bool* secondary_instance = nullptr;
  // What a later launch's hand-over does in this process (`lib::on_second_instance`
  // in the program); nothing when empty.
  platform::SecondInstanceHandler on_second_instance;
  // Holds the data folder's lock for as long as it lives; a process-wide
  // holder when null.
  std::shared_ptr<fs_util::UniqueFd> data_folder_lock;
};

struct Context {
  platform::Shell& shell;
  const Services& services;
  const Environment& env;
  std::optional<std::string> restored_token;
  bool stop = false;  // the remaining steps are skipped (a second launch)
};

struct Step {
  std::string_view name;
  std::function<Status(Context&)> run;
};

// The steps in their order.
const std::vector<Step>& steps();

// Runs every step in order; the first error stops start-up with it.
Status setup_app(platform::Shell& shell, const Services& services, const Environment& env);

// The argument the desktop's autostart entry launches the program with.
inline constexpr std::string_view kAutostartArg = "--autostart";
// In the data folder; held locked by the program that uses the folder.
inline constexpr std::string_view kDataFolderLockFile = ".instance.lock";
// Filled with the product name and the folder.
inline constexpr std::string_view kDataFolderTaken =
    edition::kChinese ? "另一个{}正在使用数据文件夹 {}，本次启动已退出。请先关闭正在运行的程序。"
                      : "Another {} is already using the data folder {}, so this launch ends. Close the running one "
                        "first.";
// True when an argument (the program name included) is exactly kAutostartArg.
bool launched_from_autostart(const std::vector<std::string>& args);

// The tray's pre-quit hook: stops a running keyboard monitor.
void stop_keyboard_monitor_before_quit(platform::Shell& shell, const Services& services);

}  // namespace startup
