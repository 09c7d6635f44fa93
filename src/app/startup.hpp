#pragma once
// The setup hook: the ordered start-up steps that turn a fresh process into a
// working application. Each step calls one of the program's parts through a
// small interface below (the program implements them, a test stands in for
// them), so a reader finds the callee of every step by its name.
#include <chrono>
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
#include "rt/mutex.hpp"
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

// --- the program's parts, as start-up calls them ---
// A repair's error is logged and start-up goes on; errors of
// `State::create_app_state` and `Background::start_memory_maintenance` stop it.

// What a stopped run left in the data folder.
class Repairs {
 public:
  virtual ~Repairs() = default;
  virtual Status reconcile_stale_learning_runs(const std::filesystem::path& config_dir) = 0;
  virtual Status reconcile_stale_voice_assistant_records() = 0;
  virtual Status reconcile_stale_voice_input_records() = 0;
  virtual Status reconcile_transcription_outputs() = 0;
  // Temporary files, and recordings without a record.
  virtual Status remove_leftovers(const std::filesystem::path& config_dir) = 0;
};

// Older layouts of the skills and the memory tree, moved before the state reads them.
class Migrations {
 public:
  virtual ~Migrations() = default;
  virtual void run_skills_migration() = 0;
  virtual void run_memory_migration() = 0;
};

// The application state: made, loaded from config.json, read by the shell,
// and handed to it.
class State {
 public:
  virtual ~State() = default;
  // `config::AppState::create`; an error stops start-up.
  virtual Status create_app_state() = 0;
  // The store's part of loading config.json into the state just made; none
  // when no state was made.
  virtual ConfigLoader* config_loader() = 0;
  virtual ShellSettings shell_settings() = 0;
  // Whether the settings in memory are the file's, as the store knows it now;
  // NotYet when no state was made.
  virtual SettingsRead settings_read() = 0;
  // Proxy repair: applies the stored network settings; on failure start-up
  // removes them and saves the configuration.
  virtual Status apply_proxy_settings() = 0;
  virtual Status reset_proxy_settings() = 0;
  // Hands `config::AppState` to the shell as managed state.
  virtual void manage_app_state(platform::Shell& shell) = 0;
};

// The sign-in a previous run left: the token in the secret store and the
// configuration's snapshot of the account.
class SessionRecovery {
 public:
  virtual ~SessionRecovery() = default;
  // The token; an error when the secret store did not answer.
  virtual Result<std::optional<std::string>> retrieve_token() = 0;
  // False while the lookup begun at the program's start has not answered
  // (a hung keyring): the sign-in then waits for it beside the windows
  // instead of in their way.
  virtual bool token_answered() { return true; }
  // Whether the Account page says the sign-in waits for the secret store.
  virtual void set_waiting(bool waiting) { (void)waiting; }
  virtual AuthSnapshot auth_snapshot() = 0;
  virtual void delete_token() = 0;
  virtual void clear_stale_auth() = 0;
  virtual void restore_session(std::string token) = 0;
  virtual void spawn_identity_link(platform::Shell& shell, std::string token) = 0;
  // Makes the desktop open sign-in callback links with this program.
  virtual void register_url_scheme(platform::Shell& shell) = 0;
};

// Work that runs beside the windows; each guards itself against a second start.
class Background {
 public:
  virtual ~Background() = default;
  virtual void start_observer_loop(platform::Shell& shell) = 0;
  virtual void start_auto_learning_loop(platform::Shell& shell) = 0;
  // The memory tree's maintenance; an error stops start-up.
  virtual Status start_memory_maintenance(platform::Shell& shell) = 0;
  // A failure to start the watcher is logged; start-up goes on.
  virtual Status spawn_topology_watcher(platform::Shell& shell) = 0;
  // The local model's warm-up: its settings taken after the session step,
  // the warm-up spawned at the end.
  virtual void snapshot_for_warmup() = 0;
  virtual void spawn_model_warmup(platform::Shell& shell) = 0;
};

// The keyboard and mouse monitors on the desktop's global taps.
class Monitors {
 public:
  virtual ~Monitors() = default;
  virtual Status start_keyboard_monitoring(platform::Shell& shell) = 0;
  // The tray's pre-quit hook: the monitors let go of every key and button they took.
  virtual void stop_keyboard_monitor(platform::Shell& shell) = 0;
  virtual std::optional<MouseMonitorState> desired_mouse_monitor_state() = 0;
  virtual void start_mouse_monitor(platform::Shell& shell, MouseMonitorState state) = 0;
};

// The parts start-up brings up; they outlive the run.
struct Parts {
  Repairs& repairs;
  Migrations& migrations;
  State& state;
  SessionRecovery& session;
  Background& background;
  Monitors& monitors;
};

// The application handle of one run, set once by the setup hook. Thread-safe.
class AppHandleCell {
 public:
  // False when it was already set.
  bool set(platform::Shell* shell);
  platform::Shell* get() const;

 private:
  mutable rt::Mutex mutex_;
  platform::Shell* shell_ GUARDED_BY(mutex_) = nullptr;
};

struct Environment {
  std::vector<std::string> args;  // program name first
  Result<std::filesystem::path> config_dir = fail(std::string("no configuration directory"));
  AppHandleCell* app_handle = nullptr;  // required
  // Set by the single-instance step when another process runs the application.
  bool* secondary_instance = nullptr;
  // What a later launch's hand-over does in this process (`lib::on_second_instance`
  // in the program); nothing when empty.
  platform::SecondInstanceHandler on_second_instance;
  // Holds the data folder's lock for as long as it lives; required.
  std::shared_ptr<fs_util::UniqueFd> data_folder_lock;
};

struct Context {
  platform::Shell& shell;
  const Parts& parts;
  const Environment& env;
  std::optional<std::string> restored_token;
  bool stop = false;  // the remaining steps are skipped (a second launch)
};

struct Step {
  std::string_view name;
  Status (*run)(Context&);
};

// The steps in their order.
const std::vector<Step>& steps();

// Runs every step in order; the first error stops start-up with it.
Status setup_app(platform::Shell& shell, const Parts& parts, const Environment& env);

// The argument the desktop's autostart entry launches the program with.
inline constexpr std::string_view kAutostartArg = "--autostart";
// How long the sign-in of a previous run waits, beside the running program,
// for a secret store that has not answered (a keyring whose bus hangs):
// longer than the store's own time-outs, so that a slow answer still counts.
inline constexpr std::chrono::seconds kSecretStoreBound{90};
// How often that wait looks for the answer.
inline constexpr std::chrono::milliseconds kSecretStorePoll{250};
// In the data folder; held locked by the program that uses the folder.
inline constexpr std::string_view kDataFolderLockFile = ".instance.lock";
// Filled with the product name and the folder.
inline constexpr std::string_view kDataFolderTaken =
    edition::kChinese ? "另一个{}正在使用数据文件夹 {}，本次启动已退出。请先关闭正在运行的程序。"
                      : "Another {} is already using the data folder {}, so this launch ends. Close the running one "
                        "first.";
// True when an argument (the program name included) is exactly kAutostartArg.
bool launched_from_autostart(const std::vector<std::string>& args);

}  // namespace startup
