#pragma once
// The desktop shell on a Linux X11 session: GTK 3 windows with WebKitGTK web
// views, the embedded front end served through a custom URI scheme, the page
// bridge with the command access table enforced, an AppIndicator tray and
// single instance over an owner-only Unix socket.
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_socket.hpp"
#include "platform/launch.hpp"
#include "platform/linux/shell_probe.hpp"
#include "platform/linux/window_host.hpp"
#include "platform/shell.hpp"
#include "rt/mutex.hpp"
#include "shell/app_context.hpp"

namespace platform::gtk {

class WebWindow;
class TrayIndicator;

// Window and event calls are thread-safe; `run` owns the thread that created
// the shell (the GTK main thread) until the application exits. Its windows
// reach it as their `WindowHost`.
class GtkShell final : public ShellBase, public WindowHost {
 public:
  // Initialises GTK; fails when no display can be opened. `runtime` (what
  // page commands and other short work run on) outlives the shell.
  static Result<std::unique_ptr<GtkShell>> create(int& argc, char**& argv, rt::Runtime& runtime);
  ~GtkShell() override;

  Result<int> run(std::shared_ptr<const app_context::ApplicationContext> context,
                  RunEventHandler on_run_event) override;

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> create_window(const app_context::WindowDefinition& definition) override;

  std::vector<Screen> screens() override;
  Result<Point> cursor_position() override;

  Status emit(std::string_view event, const nlohmann::json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  Status emit_page_json(std::string_view event, bridge_message::PageJson payload) override;

  void activate() override;
  Status set_dock_visibility(bool visible) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;
  rt::Runtime& runtime() override { return runtime_; }

  Status create_tray(TrayDefinition tray, TrayMenuHandler handler) override;
  Result<InstanceRole> register_single_instance(SecondInstanceHandler handler) override;

  // --- for the windows (WindowHost) ---
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool loop_ended() const override { return stopped_.load(); }
  void queue_on_main(std::function<void()> fn) override;
  const app_context::ApplicationContext* context() const override { return context_.get(); }
  void* web_context() const override { return web_context_; }
  void* related_web_view(const WebWindow* except) const override;
  Point origin() const override;
  void handle_page_call(const std::shared_ptr<WebWindow>& window, std::uint64_t id, std::string command,
                        std::string args_json, bool local_origin, std::string url) override;
  void dispatch_window_event(WebWindow& window, WindowEvent& event) override;
  void forget_window(const std::string& label) override;
  ShellProbe* probe() const override { return probe_.get(); }

  TrayIndicator* tray() const { return tray_.get(); }
  // Only a test build sets a probe, before `run`.
  void set_probe(std::unique_ptr<ShellProbe> probe) { probe_ = std::move(probe); }
  // Starting at login and starting again after the shell closed; before `run`.
  // Without them their commands are not available.
  void set_launch(std::shared_ptr<Autostart> autostart, std::shared_ptr<Relauncher> relauncher) {
    autostart_ = std::move(autostart);
    relauncher_ = std::move(relauncher);
  }

 private:
  void make_tray(const TrayDefinition& tray, const TrayMenuHandler& handler);
  GtkShell(std::vector<std::string> args, rt::Runtime& runtime);
  // A shell module command admitted by the access table.
  Result<std::string> run_module_command(const std::shared_ptr<WebWindow>& window, const std::string& command,
                                         const std::string& args_json);
  Status emit_script(std::optional<std::string> label, std::string_view event, const nlohmann::json& payload);
  void run_in_windows(std::optional<std::string> label, std::string script);
  void on_second_launch(instance_socket::Launch launch);

  std::vector<std::string> args_;
  rt::Runtime& runtime_;
  std::thread::id main_thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  void* loop_ = nullptr;         // GMainLoop
  void* web_context_ = nullptr;  // WebKitWebContext

  RunEventHandler run_event_handler_;
  std::shared_ptr<const app_context::ApplicationContext> context_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::unique_ptr<TrayIndicator> tray_;
  bool tray_asked_ = false;  // made just after ready
  std::unique_ptr<instance_socket::Listener> instance_listener_;
  // Each window's page calls, in order; used on the main thread only.
  std::map<std::string, rt::Sequence> window_calls_;
  rt::Mutex calls_mutex_;
  rt::CondVar calls_done_;
  int calls_in_flight_ GUARDED_BY(calls_mutex_) = 0;
  SecondInstanceHandler second_instance_handler_;
  std::unique_ptr<ShellProbe> probe_;
  std::shared_ptr<Autostart> autostart_;
  std::shared_ptr<Relauncher> relauncher_;
};

}  // namespace platform::gtk
