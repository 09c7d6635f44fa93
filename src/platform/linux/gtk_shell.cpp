#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "platform/opener.hpp"
#include "config/dir.hpp"
#include "platform/asset_uri.hpp"
#include "platform/bridge_message.hpp"
#include "platform/linux/tray_indicator.hpp"
#include "platform/linux/web_window.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace platform::gtk {

using Json = nlohmann::json;

namespace {

void invoke_on_main(std::function<void()> fn) {
  // g_idle_add is safe from any thread and always queues, also on the main
  // thread itself ("soon, not now").
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GMainLoop* as_loop(void* loop) { return static_cast<GMainLoop*>(loop); }

// Inside the edition's data folder: the web views' website data and cache.
constexpr std::string_view kWebDataFolder = "webview";

// Serves the embedded front end; nothing is read from disk or the network.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto finish_error = [request](GIOErrorEnum code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  auto path = asset_uri::asset_path(uri ? uri : "");
  if (!path) {
    finish_error(G_IO_ERROR_INVALID_ARGUMENT, path.error());
    return;
  }
  const auto* context = shell->context();
  auto bytes = context ? context->assets.read("/" + *path) : Result<std::string>(fail("no assets"));
  if (!bytes) {
    logging::warn("[Shell] No front-end file for {}", uri ? uri : "");
    finish_error(G_IO_ERROR_NOT_FOUND, fmt::format("Not found: /{}", *path));
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  std::string mime(asset_uri::mime_type_for(*path));
  mime = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// The pages' website data and cache stay inside the edition's own private
// folder, never in folders named after the process that both editions share;
// without that folder they are kept in memory only.
WebKitWebContext* make_web_context() {
  WebKitWebsiteDataManager* manager = nullptr;
  if (auto dir = config::get_config_dir()) {
    std::filesystem::path data = *dir / kWebDataFolder / "data";
    std::filesystem::path cache = *dir / kWebDataFolder / "cache";
    Status made = fs_util::create_private_dir(*dir / kWebDataFolder);
    if (made) made = fs_util::create_private_dir(data);
    if (made) made = fs_util::create_private_dir(cache);
    if (made) {
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    } else {
      logging::warn("[Shell] Web data kept in memory: {}", made.error());
    }
  } else {
    logging::warn("[Shell] Web data kept in memory: {}", dir.error());
  }
  if (manager == nullptr) manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Every page comes from the program itself: nothing is worth a disk cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void register_scheme(WebKitWebContext* context, GtkShell* shell) {
  std::string scheme(asset_uri::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, shell, nullptr);
  // Tells a test whether the pages' web process was ever asked for.
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, GtkShell* self) { self->probe_record("web process starting"); }),
                   shell);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

Result<Json> parse_args(const std::string& args_json) {
  auto args = json_input::parse(args_json, json_input::kPageMessage);
  if (!args) return fail(fmt::format("Invalid arguments: {}", args.error()));
  return args;
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

// The shell's own module commands that pages use, by full name. The access
// table has already admitted the caller; these only do the work.
using ModuleCommand = std::function<Result<std::string>(GtkShell&, WebWindow&, const Json& args)>;

Result<std::string> done(const Status& status) {
  if (!status) return fail(status.error());
  return std::string("null");
}

// Runs a window action on the main thread; its answer is null.
Result<std::string> on_main_window(GtkShell& shell, std::function<void()> action) {
  return done(shell.call_on_main<Status>(
      [action = std::move(action)]() -> Status {
        action();
        return {};
      },
      fail("The shell has stopped")));
}

const std::map<std::string, ModuleCommand, std::less<>>& module_commands() {
  static const std::map<std::string, ModuleCommand, std::less<>> kCommands = {
      {"window|show", [](GtkShell&, WebWindow& w, const Json&) { return done(w.show()); }},
      {"window|hide", [](GtkShell&, WebWindow& w, const Json&) { return done(w.hide()); }},
      {"window|set_focus", [](GtkShell&, WebWindow& w, const Json&) { return done(w.set_focus()); }},
      {"window|is_visible",
       [](GtkShell&, WebWindow& w, const Json&) -> Result<std::string> {
         auto visible = w.is_visible();
         if (!visible) return fail(visible.error());
         return json_bool(*visible);
       }},
      {"window|is_fullscreen",
       [](GtkShell&, WebWindow& w, const Json&) -> Result<std::string> {
         auto full = w.is_fullscreen();
         if (!full) return fail(full.error());
         return json_bool(*full);
       }},
      {"window|scale_factor",
       [](GtkShell&, WebWindow& w, const Json&) -> Result<std::string> {
         auto scale = w.current_monitor_scale();
         if (!scale) return fail(scale.error());
         return Json(scale->value_or(1.0)).dump();
       }},
      {"window|set_position",
       [](GtkShell&, WebWindow& w, const Json& args) -> Result<std::string> {
         auto x = args.find("x");
         auto y = args.find("y");
         if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number()) {
           return fail("invalid args for command set_position: \"x\" and \"y\" must be numbers");
         }
         return done(w.set_position(Point{x->get<double>(), y->get<double>()}));
       }},
      {"window|set_size",
       [](GtkShell&, WebWindow& w, const Json& args) -> Result<std::string> {
         auto width = args.find("width");
         auto height = args.find("height");
         if (width == args.end() || height == args.end() || !width->is_number() || !height->is_number()) {
           return fail("invalid args for command set_size: \"width\" and \"height\" must be numbers");
         }
         return done(w.set_size_keeping_bottom(Size{width->get<double>(), height->get<double>()}));
       }},
      {"window|center", [](GtkShell& s, WebWindow& w, const Json&) { return on_main_window(s, [&w] { w.center(); }); }},
      {"window|close", [](GtkShell& s, WebWindow& w, const Json&) { return on_main_window(s, [&w] { w.close(); }); }},
      {"window|minimize",
       [](GtkShell& s, WebWindow& w, const Json&) { return on_main_window(s, [&w] { w.minimize(); }); }},
      {"window|maximize",
       [](GtkShell& s, WebWindow& w, const Json&) { return on_main_window(s, [&w] { w.maximize(true); }); }},
      {"window|unmaximize",
       [](GtkShell& s, WebWindow& w, const Json&) { return on_main_window(s, [&w] { w.maximize(false); }); }},
      {"opener|open_url",
       [](GtkShell& s, WebWindow&, const Json& args) -> Result<std::string> {
         auto url = args.find("url");
         if (url == args.end() || !url->is_string()) return fail("invalid args for command open_url: \"url\" must be a string");
         std::optional<std::string> with;
         if (auto w = args.find("with"); w != args.end() && w->is_string()) with = w->get<std::string>();
         std::string target = url->get<std::string>();
         if (!app_context::opener_url_allowed(s.context()->access, target, with)) {
           return fail(fmt::format("Not allowed to open url {}", target));
         }
         return done(s.call_on_main<Status>(
             [target]() -> Status {
               GError* error = nullptr;
               if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
                 std::string message = error ? error->message : "unknown error";
                 if (error) g_error_free(error);
                 logging::warn("[Opener] Failed to open {}: {}", target, message);
                 return fail(platform::open_failed_text(target));
               }
               return {};
             },
             fail("The shell has stopped")));
       }},
      {"process|exit",
       [](GtkShell& s, WebWindow&, const Json& args) -> Result<std::string> {
         int code = 0;
         if (auto c = args.find("code"); c != args.end() && c->is_number_integer()) code = c->get<int>();
         s.exit(code);
         return std::string("null");
       }},
      {"app|name", [](GtkShell& s, WebWindow&, const Json&) -> Result<std::string> {
         return Json(s.context()->manifest.product_name).dump();
       }},
      {"app|version", [](GtkShell& s, WebWindow&, const Json&) -> Result<std::string> {
         return Json(s.context()->manifest.version).dump();
       }},
      {"app|identifier", [](GtkShell& s, WebWindow&, const Json&) -> Result<std::string> {
         return Json(s.context()->manifest.identifier).dump();
       }},
  };
  return kCommands;
}

}  // namespace

GtkShell::GtkShell(std::vector<std::string> args, rt::Runtime& runtime)
    : args_(std::move(args)), runtime_(runtime), main_thread_(std::this_thread::get_id()) {}

Result<std::unique_ptr<GtkShell>> GtkShell::create(int& argc, char**& argv, rt::Runtime& runtime) {
  std::vector<std::string> args(argv, argv + argc);
  // Keep-above, input shapes and focus hints are X11 features; under a
  // Wayland session GTK runs through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    return fail("Failed to open the X11 display; is DISPLAY set?");
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(args), runtime));
}

GtkShell::~GtkShell() {
  // Calls still running reach back into the shell; a command that does not
  // end in time is left to the end of the process.
  {
    rt::UniqueLock lock(calls_mutex_);
    calls_done_.wait_for(lock, std::chrono::seconds(3),
                         [this]() REQUIRES(calls_mutex_) { return calls_in_flight_ == 0; });
  }
  instance_listener_.reset();
  tray_.reset();
  std::vector<std::shared_ptr<WebWindow>> windows;
  {
    rt::MutexLock lock(mutex_);
    windows.swap(windows_);
  }
  windows.clear();
  if (web_context_ != nullptr) g_object_unref(static_cast<WebKitWebContext*>(web_context_));
  if (loop_ != nullptr) g_main_loop_unref(as_loop(loop_));
}

Result<int> GtkShell::run(std::shared_ptr<const app_context::ApplicationContext> context,
                          RunEventHandler on_run_event) {
  if (!on_main_thread()) return fail("The shell must run on the thread that created it");
  context_ = std::move(context);
  run_event_handler_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Start-up time is measured from outside; these tell where the shell's part goes.
  auto began = std::chrono::steady_clock::now();
  auto took = [&began](std::string_view what) {
    auto now = std::chrono::steady_clock::now();
    logging::debug("[Startup] {} took {} ms", what,
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count());
    began = now;
  };
  if (web_context_ == nullptr) {
    auto* context = make_web_context();
    register_scheme(context, this);
    web_context_ = context;
  }
  took("web_context");

  // Windows exist, hidden, before the setup hook; their pages load only once
  // the hook has decided that this process runs the application.
  for (const auto& definition : context_->manifest.windows) {
    if (!definition.create) continue;
    auto window = std::make_shared<WebWindow>(*this, definition);
    rt::MutexLock lock(mutex_);
    windows_.push_back(std::move(window));
  }
  took("windows");

  SetupHook hook;
  {
    rt::MutexLock lock(mutex_);
    hook = setup_hook_;
  }
  if (hook) {
    if (auto set_up = hook(*this); !set_up) {
      stopped_ = true;
      return fail(fmt::format("Failed to setup app: {}", set_up.error()));
    }
  }
  if (exit_requested_) {
    stopped_ = true;
    return exit_code_.load();
  }

  began = std::chrono::steady_clock::now();
  for (const auto& window : windows()) std::static_pointer_cast<WebWindow>(window)->start();
  took("page_start");
  // A test's actions on the program's own command line run first on the
  // loop, before ready.
  if (probe_) (void)probe_->handle_launch(*this, args_);
  post([this] {
    RunEvent ready{RunEventKind::Ready};
    if (run_event_handler_) run_event_handler_(*this, ready);
    probe_record("ready");
  });
  // Queued behind the ready event: what waits for it comes after it.
  post([this] {
    for (const auto& window : windows()) std::static_pointer_cast<WebWindow>(window)->after_ready();
    run_after_ready();
  });

  // Ended from outside (a logout, kill, Ctrl+C), the program leaves as it
  // does through Quit: a recording under way is kept, and what it borrowed
  // of the desktop goes back. The source runs on this loop, not in the handler.
  std::vector<guint> signal_sources;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer self) -> gboolean {
          logging::info("[App] Quitting on a termination signal");
          static_cast<GtkShell*>(self)->quit();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  if (!exit_requested_) g_main_loop_run(as_loop(loop_));
  for (guint source : signal_sources) g_source_remove(source);
  stopped_ = true;
  RunEvent exit_event{RunEventKind::Exit};
  if (run_event_handler_) run_event_handler_(*this, exit_event);
  instance_listener_.reset();
  return exit_code_.load();
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  rt::MutexLock lock(mutex_);
  for (const auto& window : windows_) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkShell::windows() {
  rt::MutexLock lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

Result<std::shared_ptr<Window>> GtkShell::create_window(const app_context::WindowDefinition& definition) {
  return call_on_main<Result<std::shared_ptr<Window>>>(
      [this, definition]() -> Result<std::shared_ptr<Window>> {
        if (get_window(definition.label)) {
          return fail(fmt::format("a window with label `{}` already exists", definition.label));
        }
        auto window = std::make_shared<WebWindow>(*this, definition);
        {
          rt::MutexLock lock(mutex_);
          windows_.push_back(window);
        }
        window->start();
        return std::shared_ptr<Window>(window);
      },
      fail("The shell has stopped"));
}

void* GtkShell::related_web_view(const WebWindow* except) const {
  rt::MutexLock lock(mutex_);
  for (const auto& window : windows_) {
    if (window.get() != except && window->web_view() != nullptr) return window->web_view();
  }
  return nullptr;
}

void GtkShell::forget_window(const std::string& label) {
  // Calls still queued keep their sequence and answer nobody.
  window_calls_.erase(label);
  rt::MutexLock lock(mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

Point GtkShell::origin() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (primary == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    primary = gdk_display_get_monitor(display, 0);
  }
  if (primary == nullptr) return {};
  GdkRectangle geometry;
  gdk_monitor_get_geometry(primary, &geometry);
  return Point{static_cast<double>(geometry.x), static_cast<double>(geometry.y)};
}

std::vector<Screen> GtkShell::screens() {
  return call_on_main<std::vector<Screen>>(
      [this]() -> std::vector<Screen> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return {};
        int count = gdk_display_get_n_monitors(display);
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        if (primary == nullptr && count > 0) primary = gdk_display_get_monitor(display, 0);
        std::vector<GdkMonitor*> monitors;
        if (primary != nullptr) monitors.push_back(primary);
        for (int i = 0; i < count; ++i) {
          GdkMonitor* m = gdk_display_get_monitor(display, i);
          if (m != primary) monitors.push_back(m);
        }
        Point o = origin();
        std::vector<Screen> screens;
        for (GdkMonitor* m : monitors) {
          GdkRectangle frame, work;
          gdk_monitor_get_geometry(m, &frame);
          gdk_monitor_get_workarea(m, &work);
          screens.push_back(Screen{Rect{frame.x - o.x, frame.y - o.y, double(frame.width), double(frame.height)},
                                   Rect{work.x - o.x, work.y - o.y, double(work.width), double(work.height)},
                                   static_cast<double>(gdk_monitor_get_scale_factor(m))});
        }
        return screens;
      },
      {});
}

Result<Point> GtkShell::cursor_position() {
  return call_on_main<Result<Point>>(
      [this]() -> Result<Point> {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return fail("No pointer device");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        Point o = origin();
        return Point{x - o.x, y - o.y};
      },
      fail("The shell has stopped"));
}

Status GtkShell::emit_script(std::optional<std::string> label, std::string_view event, const Json& payload) {
  auto script = bridge_message::emit_script(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!script) return fail(script.error());
  run_in_windows(std::move(label), std::move(*script));
  return {};
}

Status GtkShell::emit_page_json(std::string_view event, bridge_message::PageJson payload) {
  run_in_windows(std::nullopt, bridge_message::emit_script(event, payload));
  return {};
}

void GtkShell::run_in_windows(std::optional<std::string> label, std::string script) {
  post([this, label = std::move(label), script = std::move(script)] {
    for (const auto& window : windows()) {
      if (label && window->label() != *label) continue;
      std::static_pointer_cast<WebWindow>(window)->run_script(script);
    }
  });
}

Status GtkShell::emit(std::string_view event, const Json& payload) { return emit_script(std::nullopt, event, payload); }

Status GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  return emit_script(std::string(label), event, payload);
}

void GtkShell::activate() {
  post([this] {
    auto main = std::static_pointer_cast<WebWindow>(get_window(app_context::kMainWindow));
    if (main && !main->destroyed() && gtk_widget_get_visible(main->widget())) main->present();
  });
}

// Linux has no dock: the main window is shown in or left out of the task bar.
Status GtkShell::set_dock_visibility(bool visible) {
  return call_on_main<Status>(
      [this, visible]() -> Status {
        auto main = std::static_pointer_cast<WebWindow>(get_window(app_context::kMainWindow));
        if (!main || main->destroyed()) return fail("Main window not found");
        main->set_skip_taskbar(!visible);
        return {};
      },
      fail("The shell has stopped"));
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  if (loop_ != nullptr) g_main_loop_quit(as_loop(loop_));
}

void GtkShell::post(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

void GtkShell::queue_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

Status GtkShell::create_tray(TrayDefinition tray, TrayMenuHandler handler) {
  return call_on_main<Status>(
      [this, tray = std::move(tray), handler = std::move(handler)]() mutable -> Status {
        if (tray_ || tray_asked_) return fail(fmt::format("Tray {} already exists", tray.id));
        if (auto checked = check_tray_definition(tray); !checked) return checked;
        tray_asked_ = true;
        // The icon's file, the menu and the panel's item cost milliseconds
        // that nothing needs before ready; the icon appears just after.
        after_ready([this, tray = std::move(tray), handler = std::move(handler)] { make_tray(tray, handler); });
        return {};
      },
      fail("The shell has stopped"));
}

void GtkShell::make_tray(const TrayDefinition& tray, const TrayMenuHandler& handler) {
  auto created = TrayIndicator::create(tray, [this, handler](const std::string& id) {
    if (handler) handler(*this, id);
  });
  if (!created) {
    // The program runs on without it: the hotkey works, and a second launch shows the window.
    logging::error("[Tray] Failed to create the tray icon: {}", created.error());
    probe_record(fmt::format("tray {} error {}", tray.id, created.error()));
    return;
  }
  tray_ = std::move(*created);
  std::string items;
  for (const auto& item : tray.menu) items += (items.empty() ? "" : ",") + item.id;
  probe_record(fmt::format("tray {} {} items={}", tray.id, tray.tooltip, items));
}

Result<InstanceRole> GtkShell::register_single_instance(SecondInstanceHandler handler) {
  {
    rt::MutexLock lock(mutex_);
    second_instance_handler_ = std::move(handler);
  }
  auto path = instance_socket::default_socket_path(instance_socket::default_socket_name());
  if (!path) {
    logging::warn("[Single Instance] Running without single instance: {}", path.error());
    return InstanceRole::Primary;
  }
  char cwd[4096];
  instance_socket::Launch launch{args_, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
  auto claimed = instance_socket::claim(
      *path, launch, [this](instance_socket::Launch l) { on_second_launch(std::move(l)); }, runtime_);
  if (!claimed) {
    // The running process cannot be reached: this launch starts normally.
    logging::warn("[Single Instance] Running without single instance: {}", claimed.error());
    return InstanceRole::Primary;
  }
  if (std::holds_alternative<instance_socket::Forwarded>(*claimed)) return InstanceRole::Secondary;
  instance_listener_ = std::move(std::get<std::unique_ptr<instance_socket::Listener>>(*claimed));
  return InstanceRole::Primary;
}

void GtkShell::on_second_launch(instance_socket::Launch launch) {
  if (probe_ && probe_->handle_launch(*this, launch.args)) return;
  post([this, launch = std::move(launch)] {
    SecondInstanceHandler handler;
    {
      rt::MutexLock lock(mutex_);
      handler = second_instance_handler_;
    }
    if (handler) handler(*this, launch.args, launch.cwd);
  });
}

void GtkShell::dispatch_window_event(WebWindow& window, WindowEvent& event) {
  WindowEventHandler handler;
  {
    rt::MutexLock lock(mutex_);
    handler = window_event_handler_;
  }
  if (handler) handler(window, event);
}

namespace {

// Settles one page call's promise, once. A call that ends unanswered (the
// runtime's end dropped it, its window's queue was full) is answered with an
// error as its reply goes, so that no page waits forever.
class PageReply {
 public:
  // `host` outlives the reply's delivery, which runs on its main loop.
  PageReply(const WindowHost& host, std::weak_ptr<WebWindow> window, std::uint64_t id, std::string command)
      : host_(host), window_(std::move(window)), id_(id), command_(std::move(command)) {}
  ~PageReply() { send(fail(fmt::format("Command {} ended without an answer", command_))); }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void send(Result<std::string> result) {
    if (sent_.exchange(true)) return;
    std::string script;
    bool answered_ok = false;
    if (result) {
      auto ok = bridge_message::resolve_ok_script(id_, *result);
      answered_ok = ok.has_value();
      script = ok ? *ok : bridge_message::resolve_error_script(id_, fmt::format("Invalid result of {}: {}", command_, ok.error()));
    } else {
      script = bridge_message::resolve_error_script(id_, result.error());
    }
    invoke_on_main([&host = host_, window = window_, script = std::move(script), command = command_, answered_ok] {
      auto self = window.lock();
      if (!self) return;
      self->run_script(script);
      // A page script the probe runs after this line sees the page as this answer left it.
      host.probe_record(fmt::format("answered {} {} {}", self->label(), command, answered_ok ? "ok" : "error"));
    });
  }

 private:
  const WindowHost& host_;
  std::weak_ptr<WebWindow> window_;
  std::uint64_t id_;
  std::string command_;
  std::atomic<bool> sent_{false};
};

}  // namespace

void GtkShell::handle_page_call(const std::shared_ptr<WebWindow>& window, std::uint64_t id, std::string command,
                                std::string args_json, bool local_origin, std::string url) {
  InvokeHandler handler;
  {
    rt::MutexLock lock(mutex_);
    handler = invoke_handler_;
  }
  std::weak_ptr<WebWindow> weak = window;
  std::string label = window->label();
  auto reply = std::make_shared<PageReply>(*this, weak, id, command);
  // A window's calls start in the order its page sent them, off the main
  // thread (bodies may block on files or the network): the synchronous ones
  // run and answer in that order, the others go on beside it.
  auto [calls, made] = window_calls_.try_emplace(label);
  if (made) calls->second = runtime_.sequence("window " + label, kWindowCallQueue);
  {
    rt::MutexLock lock(calls_mutex_);
    ++calls_in_flight_;
  }
  const std::string name = command;
  auto job = [this, weak, label, reply, command = std::move(command), args_json = std::move(args_json), local_origin,
              url = std::move(url), handler = std::move(handler)] {
    struct Done {
      GtkShell* shell;
      ~Done() {
        rt::MutexLock lock(shell->calls_mutex_);
        --shell->calls_in_flight_;
        shell->calls_done_.notify_all();
      }
    } done{this};
    Result<std::string> result = fail(fmt::format("Command {} not allowed by ACL", command));
    bool answered_later = false;
    // Only the embedded front end reaches the bridge: a page from anywhere
    // else can call nothing, not even the program's own commands.
    if (local_origin && context_) {
      app_context::CallerIdentity caller{label, label, local_origin, url};
      result = app_context::dispatch_invoke(
          context_->access, command, caller,
          [&]() -> Result<std::string> {
            if (!handler) return fail(fmt::format("Command {} not found", command));
            answered_later = true;
            handler(InvokeRequest{command, label, label, Origin{true, url}, args_json},
                    [reply](Result<std::string> r) { reply->send(std::move(r)); });
            return std::string();
          },
          [&](const std::vector<app_context::AccessEntry>&) -> Result<std::string> {
            auto self = weak.lock();
            if (!self) return fail(fmt::format("Window {} no longer exists", label));
            return run_module_command(self, command, args_json);
          });
    }
    if (!answered_later) reply->send(std::move(result));
  };
  // A call the runtime has no room for is answered that the program is
  // busy, not left to end without an answer.
  if (!post_page_call_job(calls->second, name, std::move(job), [reply](Result<std::string> r) { reply->send(std::move(r)); })) {
    rt::MutexLock lock(calls_mutex_);
    --calls_in_flight_;
    calls_done_.notify_all();
  }
}

Result<std::string> GtkShell::run_module_command(const std::shared_ptr<WebWindow>& window, const std::string& command,
                                                 const std::string& args_json) {
  if (auto launched = run_launch_command(command, autostart_.get(), relauncher_.get(), [this] { quit(); })) {
    return std::move(*launched);
  }
  const auto& commands = module_commands();
  auto found = commands.find(command);
  if (found == commands.end()) return fail(fmt::format("Command {} is not available on this platform", command));
  auto args = parse_args(args_json);
  if (!args) return fail(args.error());
  return found->second(*this, *window, *args);
}

}  // namespace platform::gtk
