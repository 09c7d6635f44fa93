#pragma once
// The in-memory desktop shell that tests drive: windows are records, events are
// kept in a list, the event loop is a queue of posted functions, and a second
// launch is another FakeShell on the same FakeInstanceBus.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/launch.hpp"
#include "platform/shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "shell/app_context.hpp"

namespace platform::fake {

// Thread-safe. State of one window; tests read and arrange it directly.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(const app_context::WindowDefinition& definition);

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_fullscreen() override;
  Status set_fullscreen(bool fullscreen) override;
  Result<PhysicalPosition> outer_position() override;
  Result<std::optional<double>> current_monitor_scale() override;
  Status set_size(Size size) override;
  Status set_position(Point position) override;
  Status set_always_on_top(bool on_top) override;
  Status set_visible_on_all_workspaces(bool visible) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status convert_to_hud_panel() override;
  bool apply_floating_properties() override;
  void set_accepts_mouse_moved(bool accepts) override;
  Status set_theme(std::optional<Theme> theme) override;
  Result<Theme> theme() override;
  Status set_background_color(Rgba colour) override;

  struct State {
    app_context::WindowDefinition definition;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool fullscreen = false;
    Point position;
    Size size;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool ignore_cursor = false;
    bool hud_panel = false;
    int hud_conversions = 0;
    bool floating = false;
    std::optional<bool> accepts_mouse_moved;
    std::optional<Theme> theme;
    std::optional<Rgba> background;
    // Arranged by tests:
    bool native_window = true;             // false: not realised yet
    std::optional<double> monitor_scale = 1.0;  // nullopt: on no monitor
    std::optional<Theme> system_theme;     // what "follow the system" shows; nullopt: cannot tell
    std::map<std::string, std::string> failures;  // operation name -> error text
    std::vector<std::string> calls;        // operation names, in order
  };
  State snapshot() const;
  // Lets a test arrange the state (failures, monitor, realisation).
  template <class F>
  void arrange(F&& f) {
    std::lock_guard lock(mutex_);
    f(state_);
  }

 private:
  Status op(const char* name);

  std::string label_;
  mutable std::mutex mutex_;
  State state_;
};

class FakeShell;

// Stands for the operating system's single-instance lock: the first shell that
// registers an identifier is the running process; later ones hand it their
// arguments. Thread-safe.
class FakeInstanceBus {
 public:
  // nullptr when this shell became the primary.
  FakeShell* claim(const std::string& identifier, FakeShell* shell);
  void release(FakeShell* shell);

 private:
  std::mutex mutex_;
  std::map<std::string, FakeShell*> primaries_;
};

struct EmittedEvent {
  std::optional<std::string> target;  // nullopt: every window
  std::string event;
  std::string payload_json;
};

struct FakeShellOptions {
  std::vector<std::string> args = {"plinva"};
  std::string cwd = "/";
  std::shared_ptr<FakeInstanceBus> instance_bus;
  std::string identifier = "test.identifier";
  // Starting at login and again after the loop ended; module calls on them
  // are answered by them (and still recorded).
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Relauncher> relauncher;
  // What short work runs on; without one the shell keeps its own on the
  // system clock, which its end shuts down first.
  rt::Runtime* runtime = nullptr;
};

// Thread-safe. `run` may be called on any thread, which then acts as the main thread.
class FakeShell final : public ShellBase {
 public:
  explicit FakeShell(FakeShellOptions options = {});
  ~FakeShell() override;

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
  rt::Runtime& runtime() override { return *runtime_; }
  // Test side: what `run` does once its ready event is handled, for a test
  // that drives the setup hook itself.
  void reach_ready() { run_after_ready(); }

  Status create_tray(TrayDefinition tray, TrayMenuHandler handler) override;
  Result<InstanceRole> register_single_instance(SecondInstanceHandler handler) override;

  // --- arranging ---
  // Creates the windows the context declares, as the shell does before setup.
  void create_startup_windows();
  static std::unique_ptr<FakeShell> with_startup_windows(FakeShellOptions options = {});
  void set_screens(std::vector<Screen> screens);
  void set_cursor(std::optional<Point> cursor);
  void fail_next(const std::string& operation, std::string error);  // "emit", "dock", "tray", "single_instance"
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  void remove_window(std::string_view label);

  // --- driving (each runs on the main thread of a running loop) ---
  // Another launch of the program: what the single-instance lock delivers.
  void deliver_second_instance(std::vector<std::string> args, std::string cwd);
  void click_tray_item(const std::string& id);
  // Returns whether the handler kept the window open.
  bool request_close(std::string_view label);
  void reopen(bool has_visible_windows);
  // A call from a page, admitted or refused by the context's access table.
  Result<std::string> invoke(const InvokeRequest& request);
  // The same call as the desktop's shell makes it: posted to its window's
  // sequence on the runtime and answered through `reply`, now or later from
  // another thread (refused with an error when the sequence is full).
  void post_page_call(InvokeRequest request, InvokeReply reply);
  // Runs `fn` on the main thread and waits for it.
  void run_on_main(std::function<void()> fn);

  // --- observing ---
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const;
  bool wait_until_running(std::chrono::milliseconds timeout) const;
  std::vector<std::string> plugins() const;
  std::optional<TrayDefinition> tray() const;
  std::vector<bool> dock_requests() const;
  int activations() const;
  std::vector<std::string> module_calls() const;
  const std::vector<std::string>& args() const { return options_.args; }

 private:
  std::optional<std::string> take_failure(const std::string& operation);
  // Admits `request` by the access table and hands it to the invoke handler,
  // which answers through `reply`.
  void dispatch(const InvokeRequest& request, const InvokeReply& reply);

  FakeShellOptions options_;
  std::unique_ptr<rt::SystemClock> own_clock_;
  std::unique_ptr<rt::Runtime> own_runtime_;
  rt::Runtime* runtime_ = nullptr;
  mutable std::condition_variable_any changed_;
  RunEventHandler run_event_handler_;
  std::shared_ptr<const app_context::ApplicationContext> context_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<Screen> screens_;
  std::optional<Point> cursor_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  std::optional<int> exit_code_;
  std::optional<TrayDefinition> tray_;
  TrayMenuHandler tray_handler_;
  SecondInstanceHandler second_instance_handler_;
  bool registered_primary_ = false;
  std::vector<bool> dock_requests_;
  int activations_ = 0;
  std::vector<std::string> module_calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, rt::Sequence> window_calls_;
};

}  // namespace platform::fake
