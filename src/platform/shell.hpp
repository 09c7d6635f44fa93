#pragma once
// The desktop shell as the core sees it: windows found by label, the screens and
// the pointer, events to the pages, the invoke bridge, the tray, the application
// lifecycle, single instance and the dock. One implementation drives a real
// desktop (GTK and WebKitGTK); the in-memory one in platform/fake drives tests.
//
// Positions and sizes are logical points with the origin at the top-left corner
// of the primary screen, y growing downward.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.hpp"
#include "platform/bridge_message.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace app_context {
struct ApplicationContext;
struct WindowDefinition;
}  // namespace app_context

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
};

struct Size {
  double width = 0;
  double height = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One screen; the first of a list is the primary screen.
struct Screen {
  Rect frame;
  // Without panels, docks and menu bars.
  Rect visible_frame;
  double scale_factor = 1.0;
};

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A window of the shell. Calls may come from any thread; the shell carries them
// out on its main thread. Every call may fail while the window is closing.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;

  virtual Result<PhysicalPosition> outer_position() = 0;
  // The scale factor of the monitor that holds the window; nullopt when the
  // window is on no monitor.
  virtual Result<std::optional<double>> current_monitor_scale() = 0;
  virtual Status set_size(Size size) = 0;
  virtual Status set_position(Point position) = 0;

  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_visible_on_all_workspaces(bool visible) = 0;
  virtual Status set_ignore_cursor_events(bool ignore) = 0;

  // Makes the window a panel that never takes keyboard focus nor activates the
  // application. Fails while the native window does not exist yet.
  virtual Status convert_to_hud_panel() = 0;
  // Floating level, non-activating, on every workspace and over full-screen
  // applications. False (nothing done) when there is no native window.
  virtual bool apply_floating_properties() = 0;
  virtual void set_accepts_mouse_moved(bool accepts) = 0;

  // nullopt follows the system.
  virtual Status set_theme(std::optional<Theme> theme) = 0;
  // The theme the window currently shows; an error when it cannot tell.
  virtual Result<Theme> theme() = 0;
  virtual Status set_background_color(Rgba colour) = 0;
};

// Application events the shell reports to the run-event handler.
enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  // For Reopen: whether any window is visible.
  bool has_visible_windows = false;
};

enum class WindowEventKind { CloseRequested, Focused, Blurred, Moved, Resized, Destroyed };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  // Set by the handler of a CloseRequested event to keep the window open.
  bool prevent_close = false;
};

// Where a page calling a command was loaded from.
struct Origin {
  bool local = true;  // the program's own front end, served from the asset set
  std::string url;    // the page's address for a remote page
};

// A call from a page: a program command ("get_config") or a module command of
// the shell ("window|show").
struct InvokeRequest {
  std::string command;
  std::string window_label;
  std::string webview_label;
  Origin origin;
  std::string args_json = "{}";
};

// Answers one call from a page: the result as JSON text, or an error. Called
// exactly once, from any thread.
using InvokeReply = std::function<void(Result<std::string>)>;
// The program's own command dispatcher: answers through the reply, before it
// returns or later from another thread.
using InvokeHandler = std::function<void(const InvokeRequest&, InvokeReply)>;

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayDefinition {
  std::string id;
  // The decoded icon: RGBA pixels, row by row.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  bool icon_is_template = false;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
};

class Shell;

using SetupHook = std::function<Status(Shell&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using TrayMenuHandler = std::function<void(Shell&, const std::string& item_id)>;
// What runs before the program ends on the user's request (Quit, a restart,
// a termination signal): it is given the end and calls it (from any thread)
// once the program may go.
using EndHook = std::function<void(std::function<void()> end)>;
// The arguments of another launch (program name first) and its working directory.
using SecondInstanceHandler =
    std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>;

enum class InstanceRole {
  Primary,    // this process runs the application
  Secondary,  // another process runs it; our arguments went to it, we must exit
};

// A plug-in of the shell by role, with the settings the application chose.
struct PluginSpec {
  std::string name;
  std::string settings_json = "null";
};

// The desktop shell. Window and event calls are thread-safe; `run` owns the
// calling (main) thread until the application exits.
class Shell {
 public:
  virtual ~Shell() = default;

  // What short work beside the windows runs on (cards, account calls, page
  // commands): the program's end shuts it down, with a bound, before the
  // shell goes.
  virtual rt::Runtime& runtime() = 0;

  // --- assembly (before run) ---
  virtual void register_plugin(PluginSpec plugin) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  // Without one, a quit or a restart ends the program at once.
  virtual void set_end_hook(EndHook hook) = 0;
  // Runs the event loop: creates the context's windows (hidden), calls the setup
  // hook, reports Ready, then events until exit. Returns the exit code; a failed
  // setup hook ends the loop with an error "Failed to setup app: ...".
  virtual Result<int> run(std::shared_ptr<const app_context::ApplicationContext> context,
                          RunEventHandler on_run_event) = 0;

  // --- windows ---
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Creates a window hidden; fails when the label is taken.
  virtual Result<std::shared_ptr<Window>> create_window(const app_context::WindowDefinition& definition) = 0;

  // --- screens ---
  virtual std::vector<Screen> screens() = 0;
  virtual Result<Point> cursor_position() = 0;

  // --- events to the pages ---
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // A payload our own writer made, to every window as it is: not read or
  // written again on its way (a streamed reply's events carry all its text).
  virtual Status emit_page_json(std::string_view event, bridge_message::PageJson payload) = 0;

  // --- application ---
  // Brings the application to the front, taking focus from other applications.
  virtual void activate() = 0;
  virtual Status set_dock_visibility(bool visible) = 0;
  // Ends the event loop with `code`; `run` then returns it.
  virtual void exit(int code) = 0;
  // The user's end of the program: through the end hook, then exit(0). A
  // second request while the first is under way joins it.
  virtual void quit() = 0;
  // Runs `fn` on the main thread (soon, not now).
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread once the ready event has been handled:
  // start-up work nothing needs before then stays off the path to ready.
  // Once ready, as `post`.
  virtual void after_ready(std::function<void()> fn) = 0;

  // --- tray ---
  virtual Status create_tray(TrayDefinition tray, TrayMenuHandler handler) = 0;

  // --- single instance ---
  // Primary: `handler` will receive later launches. Secondary: our own
  // arguments were handed to the running process.
  virtual Result<InstanceRole> register_single_instance(SecondInstanceHandler handler) = 0;

  // --- managed state, looked up by type from commands and tasks ---
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

 protected:
  virtual void manage_any(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> state_any(std::type_index type) = 0;
};

// What every shell keeps the same way: the plug-ins and handlers handed over
// while the application is assembled, and the managed state. Thread-safe;
// `mutex_` also guards the members a derived shell adds.
class ShellBase : public Shell {
 public:
  void register_plugin(PluginSpec plugin) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_setup_hook(SetupHook hook) override;
  void set_end_hook(EndHook hook) override;
  void quit() override;
  void after_ready(std::function<void()> fn) override;

 protected:
  // On the main thread, once the ready event has been handled: runs what
  // waited for it, in the order it came.
  void run_after_ready();

  void manage_any(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> state_any(std::type_index type) override;

  mutable rt::Mutex mutex_;
  std::vector<PluginSpec> plugins_ GUARDED_BY(mutex_);
  InvokeHandler invoke_handler_ GUARDED_BY(mutex_);
  WindowEventHandler window_event_handler_ GUARDED_BY(mutex_);
  SetupHook setup_hook_ GUARDED_BY(mutex_);
  EndHook end_hook_ GUARDED_BY(mutex_);
  bool ending_ GUARDED_BY(mutex_) = false;
  std::map<std::type_index, std::shared_ptr<void>> managed_ GUARDED_BY(mutex_);
  bool readied_ GUARDED_BY(mutex_) = false;
  std::vector<std::function<void()>> after_ready_;
};

// Emits an event whose payload is already JSON text (as many subsystems build
// it); text that is not JSON is refused before anything is sent.
Status emit_json_text(Shell& shell, std::string_view event, std::string_view payload_json);

// Calls `handler` and waits for its answer: for tests, and a caller that is
// a job of its own.
Result<std::string> wait_for_answer(const InvokeHandler& handler, const InvokeRequest& request);

// A window's page may have this many calls waiting; past it, or once the
// runtime takes no more jobs, a call is answered at once as refused.
inline constexpr std::size_t kWindowCallQueue = 1024;

// The answer to a page call the program had no room to take up: that it is
// busy, in the user's language, so that the page can say so.
std::string page_call_refused_text(std::string_view command);

// Posts the job of page call `command` on its window's sequence. A refused
// job is answered through `reply` with page_call_refused_text; false then.
bool post_page_call_job(rt::Sequence& calls, const std::string& command, std::function<void()> job,
                        const InvokeReply& reply);

// Runs `fn` on `shell`'s runtime (the program's end waits for it), or at once
// on the caller where there is no shell, as in a test of the caller alone.
void spawn_beside(Shell* shell, std::string name, std::function<void(std::stop_token)> fn);

}  // namespace platform
