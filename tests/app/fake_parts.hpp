#pragma once
// Start-up's parts as a test arranges them: every call that acts is recorded
// by its name, in order (queries are not), and what a test varies is a field:
// the failure a named call answers, the settings, the sign-in left behind.
#include <fmt/core.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "app/startup.hpp"
#include "commands/services.hpp"
#include "config/store/app_state.hpp"

namespace app_test {

class FakeParts final : public startup::Repairs,
                        public startup::Migrations,
                        public startup::State,
                        public startup::SessionRecovery,
                        public startup::Background,
                        public startup::Monitors,
                        public commands::Monitors {
 public:
  startup::Parts parts() { return {*this, *this, *this, *this, *this, *this}; }

  // --- what a test varies ---
  // Set before the run starts.
  std::map<std::string, std::string> failures;  // a call's name -> the error it answers
  startup::ShellSettings settings;
  startup::AuthSnapshot snapshot{true, true};
  std::optional<std::string> token = "tok";
  // Whether the secret store has answered the lookup begun at the start.
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(true);
  // What the store knows of config.json whenever a step asks, and what it
  // knows from a named call on (the file read or cut meanwhile).
  startup::SettingsRead settings_read_now = startup::SettingsRead::Read;
  std::map<std::string, startup::SettingsRead> settings_after;
  std::optional<startup::MouseMonitorState> mouse = startup::MouseMonitorState{true};
  // Handed to the shell by manage_app_state when set.
  std::shared_ptr<config::AppState> managed;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The recorded calls among `names`, in order.
  std::vector<std::string> calls_of(const std::set<std::string>& names) const {
    std::vector<std::string> out;
    for (auto& call : calls()) {
      if (names.contains(call)) out.push_back(call);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::size_t count(const std::string& name) const {
    auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
  }

  // --- startup::Repairs ---
  Status reconcile_stale_learning_runs(const std::filesystem::path&) override { return act("learning_runs"); }
  Status reconcile_stale_voice_assistant_records() override { return act("assistant_records"); }
  Status reconcile_stale_voice_input_records() override { return act("voice_input_records"); }
  Status reconcile_transcription_outputs() override { return act("outputs"); }
  Status remove_leftovers(const std::filesystem::path&) override { return act("leftovers"); }

  // --- startup::Migrations ---
  void run_skills_migration() override { (void)act("skills_migration"); }
  void run_memory_migration() override { (void)act("memory_migration"); }

  // --- startup::State ---
  Status create_app_state() override { return act("create_app_state"); }
  startup::ConfigLoader* config_loader() override { return &loader_; }
  startup::ShellSettings shell_settings() override { return settings; }
  startup::SettingsRead settings_read() override {
    std::lock_guard lock(mutex_);
    return settings_read_now;
  }
  Status apply_proxy_settings() override { return act("apply_proxy"); }
  Status reset_proxy_settings() override { return act("reset_proxy"); }
  void manage_app_state(platform::Shell& shell) override {
    (void)act("manage_app_state");
    if (managed) shell.manage(managed);
  }

  // --- startup::SessionRecovery ---
  Result<std::optional<std::string>> retrieve_token() override {
    if (auto failed = act("retrieve_token"); !failed) return fail(failed.error());
    return token;
  }
  bool token_answered() override { return answered->load(); }
  void set_waiting(bool waiting) override { (void)act(waiting ? "waiting" : "done_waiting"); }
  startup::AuthSnapshot auth_snapshot() override { return snapshot; }
  void delete_token() override { (void)act("delete_token"); }
  void clear_stale_auth() override { (void)act("clear_stale_auth"); }
  void restore_session(std::string) override { (void)act("restore_session"); }
  void spawn_identity_link(platform::Shell&, std::string t) override { (void)act(t == "tok" ? "identity_link" : "?"); }
  void register_url_scheme(platform::Shell&) override { (void)act("url_scheme"); }

  // --- startup::Background ---
  void start_observer_loop(platform::Shell&) override { (void)act("observer_loop"); }
  void start_auto_learning_loop(platform::Shell&) override { (void)act("auto_learning_loop"); }
  Status start_memory_maintenance(platform::Shell&) override { return act("memory_maintenance"); }
  Status spawn_topology_watcher(platform::Shell&) override { return act("topology_watcher"); }
  void snapshot_for_warmup() override { (void)act("warmup_snapshot"); }
  void spawn_model_warmup(platform::Shell&) override { (void)act("model_warmup"); }

  // --- startup::Monitors ---
  Status start_keyboard_monitoring(platform::Shell&) override { return act("keyboard"); }
  void stop_keyboard_monitor(platform::Shell&) override { (void)act("stop_keyboard_monitor"); }
  std::optional<startup::MouseMonitorState> desired_mouse_monitor_state() override {
    (void)act("mouse_state");
    return mouse;
  }
  void start_mouse_monitor(platform::Shell&, startup::MouseMonitorState) override { (void)act("mouse_monitor"); }

  // --- commands::Monitors ---
  Status start_keyboard_monitoring(config::AppState&) override { return act("keyboard"); }
  Status restart_keyboard_monitor(config::AppState&) override { return act("restart_keyboard"); }
  bool pause_keyboard_monitor() override { return act("pause_keyboard").has_value(); }
  Status apply_desired_mouse_monitor_state(config::AppState&, const config::DesiredMouseMonitorState&) override {
    return act("mouse_monitor");
  }
  Status stop_mouse_monitor(config::AppState&) override { return act("stop_mouse_monitor"); }
  Status start_hotkey_recording() override { return act("start_hotkey_recording"); }
  Status stop_hotkey_recording() override { return act("stop_hotkey_recording"); }
  void before_quit(platform::Shell&) override { (void)act("stop_keyboard_monitor"); }

 private:
  // The configuration store's side of the load: "load_configuration" when
  // start-up reads or writes config.json.
  class Loader final : public startup::ConfigLoader {
   public:
    explicit Loader(FakeParts& parts) : parts_(parts) {}
    void log_missing(std::string_view, std::string_view) override {}
    Status write_default() override { return parts_.act("load_configuration"); }
    void log_parse_failed(std::string_view, std::string_view, const std::string&) override {}
    Result<std::uint32_t> parse(const std::string&) override {
      if (auto done = parts_.act("load_configuration"); !done) return fail(done.error());
      return 3u;
    }
    std::pair<std::uint32_t, startup::PersistChecks> merge(const std::filesystem::path&) override { return {3u, {}}; }
    Status backup(const std::string&, std::uint32_t) override { return {}; }
    Status save_merged() override { return {}; }
    void install_merged() override {}
    startup::SettingsRead settings_read() const override { return parts_.settings_read(); }

   private:
    FakeParts& parts_;
  };

  Status act(const std::string& name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    if (auto turned = settings_after.find(name); turned != settings_after.end()) settings_read_now = turned->second;
    if (auto failure = failures.find(name); failure != failures.end()) return fail(failure->second);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  Loader loader_{*this};
};

// A program of such parts, with the commands a test gives it.
class FakeProgram final : public lib::Program {
 public:
  explicit FakeProgram(FakeParts& parts, platform::InvokeHandler invoke = {})
      : parts_(parts), invoke_(std::move(invoke)) {}
  startup::Parts startup_parts() override { return parts_.parts(); }
  void invoke(const platform::InvokeRequest& request, platform::InvokeReply reply) override {
    if (invoke_) return invoke_(request, std::move(reply));
    reply(fail(fmt::format("Command {} not found", request.command)));
  }

 private:
  FakeParts& parts_;
  platform::InvokeHandler invoke_;
};

// A program's answer to one command, waited for.
inline Result<std::string> ask(lib::Program& program, const platform::InvokeRequest& request) {
  return platform::wait_for_answer(
      [&program](const platform::InvokeRequest& r, platform::InvokeReply reply) { program.invoke(r, std::move(reply)); },
      request);
}

}  // namespace app_test
