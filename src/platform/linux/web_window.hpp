#pragma once
// One shell window: a GTK window holding a WebKitGTK web view that shows an
// entry point of the embedded front end and talks to the core through the
// page bridge.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/input_order.hpp"
#include "platform/linux/window_host.hpp"
#include "platform/shell.hpp"
#include "shell/app_context.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::gtk {

// Window calls are thread-safe (carried out on the main thread); the other
// members are for the shell, on the main thread only.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // Builds the window, realised and hidden (or, for a window nothing needs
  // before ready, only once it is used or the program is ready); call `start`
  // once it is owned by a shared_ptr. `shell` outlives the window.
  WebWindow(WindowHost& shell, const app_context::WindowDefinition& definition);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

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
  // The page's own resize to fit its content: the bottom edge stays where
  // the window was put (a card placed above the overlay).
  Status set_size_keeping_bottom(Size size);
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

  // --- main thread ---
  // Connects the signals and starts loading the page (of a window that
  // loads it at once).
  void start();
  // Called once the program is ready: a page that waits for that loads now,
  // and a native window not made yet is made.
  void after_ready();
  // Runs a script in the page, once it has finished loading.
  void run_script(std::string script);
  // Puts the window in front and gives it the focus (unless it never takes focus).
  void present();
  // Asks the X server to move the window to its requested position.
  void move_to_requested();
  void resize_to(int width, int height);
  // Says so once the window stands where, and as large as, it was asked to.
  void confirm_geometry();
  void minimize();
  void maximize(bool on);
  void close();
  void center();
  bool is_hud_panel() const { return hud_panel_; }
  bool destroyed() const { return destroyed_; }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  std::string uri() const;
  void set_skip_taskbar(bool skip);

 private:
  // Runs `fn` on the main thread while the window still exists; with `make`
  // the native window is made first if it is not there yet.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> fn, bool make = true);
  // The GTK window itself: made at construction, or after ready or on first
  // use for the windows that wait.
  void ensure_native();
  void make_native();
  void connect_window_signals();
  Status apply_hud_panel();
  void apply_floating();
  void apply_input_shape();
  // The web view and its page: made at construction, after ready or on
  // first show, whichever comes first for the window.
  void ensure_view();
  // Makes the native window if it is not made yet.
  void realize();
  void make_view();
  void load_view();
  void page_loaded();
  void page_loading();
  void load_page();
  void load_page_again_if_lost();

  // GTK signal trampolines.
  static int on_delete(GtkWidget*, void*, WebWindow* self);
  static void on_destroy(GtkWidget*, WebWindow* self);
  static int on_focus_in(GtkWidget*, void*, WebWindow* self);
  static int on_focus_out(GtkWidget*, void*, WebWindow* self);
  static int on_map(GtkWidget*, void*, WebWindow* self);
  static int on_configure(GtkWidget*, void*, WebWindow* self);
  static int on_window_state(GtkWidget*, void*, WebWindow* self);
  static void on_load_changed(WebKitWebView*, int event, WebWindow* self);
  static int on_decide_policy(WebKitWebView*, void* decision, int type, WebWindow* self);
  static void* on_create(WebKitWebView*, void* action, WebWindow* self);
  static int on_load_failed(WebKitWebView*, int event, const char* uri, void* error, WebWindow* self);
  static void on_web_process_terminated(WebKitWebView*, int reason, WebWindow* self);
  static void on_responsive_changed(WebKitWebView*, void* spec, WebWindow* self);
  static void on_uri_changed(WebKitWebView*, void* spec, WebWindow* self);
  static int on_context_menu(WebKitWebView*, void*, void*, void*, WebWindow* self);
  static void on_script_message(void* manager, void* result, WebWindow* self);
  static void on_probe_message(void* manager, void* result, WebWindow* self);
  // The title bar in the page's colour.
  void paint_title_bar(Rgba colour);

  WindowHost& shell_;
  const std::string label_;
  app_context::WindowDefinition definition_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  void* content_manager_ = nullptr;
  void* bar_css_ = nullptr;  // the title bar's style (a GtkCssProvider), when it has one
  InputOrder input_order_;

  bool started_ = false;
  bool destroyed_ = false;
  bool floating_ = false;  // kept above and on every workspace
  bool transparent_ = false;
  std::optional<Rgba> background_;
  bool loaded_ = false;
  bool load_failed_ = false;      // WebKit shows its error page instead
  bool ended_on_request_ = false;  // the program ended the web process itself
  int drops_since_load_ = 0;
  std::deque<std::string> pending_scripts_;
  bool hud_panel_ = false;
  bool ignore_cursor_ = false;
  bool fullscreen_ = false;
  bool minimized_ = false;
  std::optional<Point> requested_position_;  // logical, relative to the primary monitor
  // The root position last asked of the X server that it has not yet been
  // seen to take: until it has, the window's place is the one asked for.
  std::optional<std::pair<int, int>> unconfirmed_place_;
  // Likewise the size last asked for: the toolkit's own idea stays the old
  // size until the server's answer comes.
  std::optional<std::pair<int, int>> unconfirmed_size_;
  std::optional<Theme> theme_;

  // Where the server last said the window stands (root position), and its
  // size; none while it is not mapped.
  std::optional<std::pair<int, int>> mapped_place() const;
  std::optional<std::pair<int, int>> mapped_size() const;
};

}  // namespace platform::gtk
