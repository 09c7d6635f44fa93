#include "platform/linux/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/logging.hpp"
#include "platform/asset_uri.hpp"
#include "platform/bridge_message.hpp"

namespace platform::gtk {
namespace {

// A page that never finishes loading must not collect events without end.
constexpr std::size_t kMaxPendingScripts = 512;
constexpr const char* kProbeHandler = "plinvaProbe";

Status window_gone(const std::string& label) { return fail(fmt::format("Window {} no longer exists", label)); }

bool is_dark_theme_name(const char* name) {
  if (name == nullptr) return false;
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("dark") != std::string::npos;
}

void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

bool devtools_enabled() {
  const char* devtools = std::getenv("PLINVA_DEVTOOLS");
  return devtools != nullptr && devtools[0] == '1';
}

GdkRGBA to_gdk(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return GdkRGBA{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
}

// Pages nobody needs until their window first appears: their web view is made
// then, so a program that waits in the background carries none of them.
constexpr std::array kLoadedOnFirstShow = {app_context::kTrayMenuWindow, app_context::kNotificationWindow,
                                           app_context::kAgentLogWindow};

bool loads_on_first_show(std::string_view label) {
  return std::find(kLoadedOnFirstShow.begin(), kLoadedOnFirstShow.end(), label) != kLoadedOnFirstShow.end();
}

// Pages that must be there when their window first appears, which nothing
// shows before the program is ready: made just after ready, off the path to
// it. The overlay appears at a recording's start, which must not wait for a
// page to load.
constexpr std::array kLoadedAfterReady = {app_context::kOverlayWindow};

bool loads_after_ready(std::string_view label) {
  return std::find(kLoadedAfterReady.begin(), kLoadedAfterReady.end(), label) != kLoadedAfterReady.end();
}

// Windows whose native window is made just after ready, while their page
// loads: realising the main window styles its title bar, which loads fonts
// and icons (tens of milliseconds), and nothing needs it before it is shown.
// The HUD windows are realised as they are made: what start-up asked of them
// (their place, panel and floating) is set on the native window then.
constexpr std::array kRealizedAfterReady = {app_context::kMainWindow};

bool realized_after_ready(std::string_view label) {
  return std::find(kRealizedAfterReady.begin(), kRealizedAfterReady.end(), label) != kRealizedAfterReady.end();
}

// Windows that do not exist at all until just after ready, or until they are
// first used: nothing raises them on the way to ready, and every call made of
// them sooner makes them first. Until then their scripts wait with the page's.
// The overlay is one of them: a recording that starts sooner makes it as it
// shows it.
constexpr std::array kMadeAfterReady = {app_context::kOverlayWindow, app_context::kTrayMenuWindow,
                                        app_context::kNotificationWindow};

bool made_after_ready(std::string_view label) {
  return std::find(kMadeAfterReady.begin(), kMadeAfterReady.end(), label) != kMadeAfterReady.end();
}

// Web features these pages never use are off: each costs memory or start-up
// time in the web process.
constexpr std::array kFeaturesOff = {"SpeechSynthesisAPIEnabled", "SpeechRecognitionEnabled"};

WebKitSettings* make_settings(bool javascript, bool probed) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, javascript);
  webkit_settings_set_enable_developer_extras(settings, devtools_enabled());
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, probed);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Accelerated compositing would load a GL stack into the web process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(feature);
    if (std::find(kFeaturesOff.begin(), kFeaturesOff.end(), id) != kFeaturesOff.end()) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  return settings;
}

}  // namespace

WebWindow::WebWindow(WindowHost& shell, const app_context::WindowDefinition& d)
    : shell_(shell), label_(d.label), definition_(d) {
  if (!made_after_ready(label_)) make_native();
}

void WebWindow::ensure_native() {
  if (window_ == nullptr && !destroyed_) make_native();
}

void WebWindow::make_native() {
  const auto& d = definition_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, d.title.c_str());
  gtk_widget_set_name(window_, d.label.c_str());
  // GTK sizes a non-resizable window by its content and ignores later
  // resizes; a window whose smallest and largest sizes agree cannot be
  // resized by the user either, and the core can still change its size.
  gtk_window_set_resizable(w, TRUE);
  gtk_window_set_decorated(w, d.decorations);
  gtk_window_set_deletable(w, d.closable);
  gtk_window_set_skip_taskbar_hint(w, d.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, d.skip_taskbar);
  gtk_window_set_keep_above(w, d.always_on_top);
  gtk_window_set_keep_below(w, d.always_on_bottom);
  gtk_window_set_accept_focus(w, d.focusable);
  gtk_window_set_focus_on_map(w, d.focusable && d.focus);
  // Window managers neither focus nor list notification windows.
  if (!d.focusable) {
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  } else if (!d.decorations && d.always_on_top) {
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (d.visible_on_all_workspaces) gtk_window_stick(w);
  // Without a compositing manager X11 shows transparent pixels as black: such
  // a window stays opaque and its page is told so (class "no-compositor").
  GdkScreen* screen = gtk_widget_get_screen(window_);
  const bool transparent = d.transparent && gdk_screen_is_composited(screen);
  if (transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  gtk_window_set_default_size(w, static_cast<int>(d.width), static_cast<int>(d.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (d.min_width || d.min_height) {
    geometry.min_width = static_cast<int>(d.min_width.value_or(0));
    geometry.min_height = static_cast<int>(d.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (d.max_width || d.max_height) {
    geometry.max_width = static_cast<int>(d.max_width.value_or(G_MAXINT16));
    geometry.max_height = static_cast<int>(d.max_height.value_or(G_MAXINT16));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (!d.resizable) {
    fix_size(w, static_cast<int>(d.width), static_cast<int>(d.height));
  } else if (hints != 0) {
    gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (d.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);

  // A title bar without a title, in the window's own colour: the page starts below it.
  if (d.decorations && d.hidden_title && d.title_bar_style != app_context::TitleBarStyle::Standard) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // An empty custom title hides the text without clearing the window's name.
    GtkWidget* no_title = gtk_label_new(nullptr);
    gtk_widget_show(no_title);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), no_title);
    if (d.background_color) {
      // Kept: the bar takes the page's colour whenever the theme changes it.
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      bar_css_ = provider;
      auto c = *d.background_color;
      paint_title_bar(Rgba{c.r, c.g, c.b, c.a});
    }
    gtk_widget_show(bar);
    gtk_window_set_titlebar(w, bar);
    gtk_window_set_title(w, d.title.c_str());
  }

  transparent_ = transparent;
  if (transparent) {
    background_ = Rgba{0, 0, 0, 0};
  } else if (d.background_color) {
    auto c = *d.background_color;
    background_ = Rgba{c.r, c.g, c.b, c.a};
  }
  if (started_) connect_window_signals();
  if (!loads_on_first_show(label_) && !loads_after_ready(label_)) make_view();
  if (!realized_after_ready(label_)) gtk_widget_realize(window_);
  // What was asked of the window before it existed.
  if (hud_panel_) (void)apply_hud_panel();
  if (floating_) apply_floating();
  move_to_requested();
  shell_.probe_record(fmt::format("made {}", label_));
}

void WebWindow::realize() {
  if (window_ != nullptr && !gtk_widget_get_realized(window_)) gtk_widget_realize(window_);
}

void WebWindow::make_view() {
  const auto& d = definition_;
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  content_manager_ = manager;
  // The bridge is there before any page script runs, whatever the page includes.
  if (const auto* ctx = shell_.context()) {
    if (auto bridge = ctx->assets.read("/bridge.js")) {
      WebKitUserScript* script =
          webkit_user_script_new(bridge->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    }
  }
  if (d.transparent && !transparent_) {
    WebKitUserScript* script = webkit_user_script_new(
        "document.documentElement.classList.add('no-compositor');", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  if (ShellProbe* probe = shell_.probe()) {
    auto source = probe->page_script(label_);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = make_settings(d.javascript_enabled, shell_.probe() != nullptr);
  // Every window's page runs in one web process: the first view's.
  auto* related = static_cast<WebKitWebView*>(shell_.related_web_view(this));
  web_view_ = WEBKIT_WEB_VIEW(related != nullptr
                                  ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                 "user-content-manager", manager, "settings", settings, nullptr)
                                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(),
                                                 "user-content-manager", manager, "settings", settings, nullptr));
  g_object_unref(settings);
  if (background_) {
    GdkRGBA colour = to_gdk(background_->r, background_->g, background_->b, background_->a);
    webkit_web_view_set_background_color(web_view_, &colour);
  }
  input_order_.attach(web_view_, manager);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
}

WebWindow::~WebWindow() {
  input_order_.detach();
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(window_);
  }
  if (content_manager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_manager_, this);
    g_object_unref(content_manager_);
  }
  if (bar_css_ != nullptr) g_object_unref(bar_css_);
}

void WebWindow::paint_title_bar(Rgba c) {
  if (bar_css_ == nullptr) return;
  auto css = fmt::format("headerbar {{ background: rgba({},{},{},{:.3f}); border: none; box-shadow: none; }}", c.r, c.g,
                         c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(GTK_CSS_PROVIDER(bar_css_), css.c_str(), -1, nullptr);
}

void WebWindow::start() {
  started_ = true;
  if (window_ != nullptr) connect_window_signals();
  if (web_view_ != nullptr) load_view();
}

void WebWindow::connect_window_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  // A window manager that frames a window as it maps it may send no configure
  // event once the frame stands in its place: then the map is the last word.
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

void WebWindow::load_view() {
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(web_view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  if (shell_.probe() != nullptr) {
    g_signal_connect(web_view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  }

  auto* manager = static_cast<WebKitUserContentManager*>(content_manager_);
  std::string signal = fmt::format("script-message-received::{}", bridge_message::kHandlerName);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(manager, std::string(bridge_message::kHandlerName).c_str());
  if (shell_.probe() != nullptr) {
    std::string probe_signal = fmt::format("script-message-received::{}", kProbeHandler);
    g_signal_connect(manager, probe_signal.c_str(), G_CALLBACK(on_probe_message), this);
    webkit_user_content_manager_register_script_message_handler(manager, kProbeHandler);
  }

  load_page();
}

// --- main-thread plumbing ---

template <class T>
Result<T> WebWindow::on_main(std::function<Result<T>()> fn, bool make) {
  // The window may be gone by the time the main thread runs the call.
  auto weak = weak_from_this();
  return shell_.call_on_main<Result<T>>(
      [weak, fn = std::move(fn), label = label_, make]() -> Result<T> {
        auto self = weak.lock();
        if (!self || self->destroyed()) return fail(window_gone(label).error());
        if (make) self->ensure_native();
        return fn();
      },
      fail("The shell has stopped"));
}

std::string WebWindow::uri() const {
  if (web_view_ == nullptr) return {};
  const char* u = webkit_web_view_get_uri(web_view_);
  return u ? u : "";
}

void WebWindow::run_script(std::string script) {
  if (destroyed()) return;
  if (!loaded_) {
    pending_scripts_.push_back(std::move(script));
    while (pending_scripts_.size() > kMaxPendingScripts) pending_scripts_.pop_front();
    return;
  }
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::page_loading() { loaded_ = false; }

// Loads the window's page, first or again.
void WebWindow::load_page() {
  load_failed_ = false;
  ended_on_request_ = false;
  page_loading();
  webkit_web_view_load_uri(web_view_, asset_uri::page_url(definition_.url).c_str());
}

// WebKit also ends a page's web process without telling the page (when its
// network process asks it to), and loads such a page again only once it is
// shown. Ours stay hidden until their page has loaded, so a page left without
// an address would stay blank for good: it is loaded again here.
void WebWindow::load_page_again_if_lost() {
  if (window_ == nullptr || web_view_ == nullptr || load_failed_ || ended_on_request_ || !uri().empty()) return;
  shell_.probe_record(fmt::format("page dropped {}", label_));
  // A page that cannot keep a web process is not tried for ever.
  if (++drops_since_load_ > 3) {
    logging::error("[Shell] The page of {} keeps being dropped; leaving it blank", label_);
    return;
  }
  logging::warn("[Shell] The page of {} was dropped without a reported cause; loading it again", label_);
  load_page();
}

void WebWindow::page_loaded() {
  loaded_ = true;
  // A stopped load also ends here, with no page.
  if (!uri().empty()) drops_since_load_ = 0;
  auto pending = std::move(pending_scripts_);
  pending_scripts_.clear();
  for (auto& script : pending) run_script(std::move(script));
  shell_.probe_record(fmt::format("loaded {} {}", label_, uri()));
}

void WebWindow::ensure_view() {
  if (destroyed() || !started_ || web_view_ != nullptr) return;
  ensure_native();
  make_view();
  load_view();
}

void WebWindow::after_ready() {
  ensure_native();
  if (loads_after_ready(label_)) ensure_view();
  realize();
}

void WebWindow::present() {
  if (destroyed()) return;
  ensure_native();
  ensure_view();
  move_to_requested();
  // A panel that never takes focus is only mapped: presenting would ask the
  // window manager (or, without one, the X server) to focus it.
  if (hud_panel_ || !definition_.focusable) {
    gtk_widget_show(window_);
  } else {
    gtk_window_present(GTK_WINDOW(window_));
  }
  apply_input_shape();
  // The window is up and raised once this returns, not when the main loop
  // next flushes: a window another program maps right after stays above it.
  gdk_display_sync(gtk_widget_get_display(window_));
  shell_.probe_record(fmt::format("shown {}", label_));
  confirm_geometry();
}

void WebWindow::move_to_requested() {
  if (!requested_position_) return;
  Point o = shell_.origin();
  int x = static_cast<int>(std::lround(o.x + requested_position_->x));
  int y = static_cast<int>(std::lround(o.y + requested_position_->y));
  // A move to where the window already stands brings no answer to wait for.
  const bool there = !unconfirmed_place_ && mapped_place() == std::pair{x, y};
  gtk_window_move(GTK_WINDOW(window_), x, y);
  if (!there) unconfirmed_place_ = std::pair{x, y};
}

void WebWindow::resize_to(int width, int height) {
  if (!definition_.resizable) fix_size(GTK_WINDOW(window_), width, height);
  const bool there = !unconfirmed_size_ && mapped_size() == std::pair{width, height};
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  if (!there) unconfirmed_size_ = std::pair{width, height};
}

// The root position asks the server; none while the window is not mapped.
std::optional<std::pair<int, int>> WebWindow::mapped_place() const {
  if (window_ == nullptr || !gtk_widget_get_mapped(window_)) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return std::nullopt;
  std::pair<int, int> at;
  gdk_window_get_root_origin(gdk_window, &at.first, &at.second);
  return at;
}

// Once mapped, the toolkit's idea of the size is the one the server last
// reported (before, it is the size asked for, not yet sent).
std::optional<std::pair<int, int>> WebWindow::mapped_size() const {
  if (window_ == nullptr || !gtk_widget_get_mapped(window_)) return std::nullopt;
  std::pair<int, int> size;
  gtk_window_get_size(GTK_WINDOW(window_), &size.first, &size.second);
  return size;
}

// The server (or the window manager) moves and sizes a window some time after
// it was asked to, and may take the place and the size in separate steps; a
// reader in between would get the old ones. Says so once both stand.
void WebWindow::confirm_geometry() {
  if (!unconfirmed_place_ && !unconfirmed_size_) return;
  const auto place = mapped_place();
  const auto size = mapped_size();
  if (!place || !size) return;
  if (unconfirmed_place_ == place) unconfirmed_place_.reset();
  if (unconfirmed_size_ == size) unconfirmed_size_.reset();
  if (unconfirmed_place_ || unconfirmed_size_) {
    const auto asked_place = unconfirmed_place_.value_or(*place);
    const auto asked_size = unconfirmed_size_.value_or(*size);
    shell_.probe_record(fmt::format("unplaced {} {} {} {}x{}, asked {} {} {}x{}", label_, place->first,
                                    place->second, size->first, size->second, asked_place.first,
                                    asked_place.second, asked_size.first, asked_size.second));
    return;
  }
  shell_.probe_record(fmt::format("placed {} {} {} {}x{}", label_, place->first, place->second, size->first,
                                  size->second));
}

void WebWindow::minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void WebWindow::maximize(bool on) {
  if (window_ == nullptr) return;
  if (on) gtk_window_maximize(GTK_WINDOW(window_));
  else gtk_window_unmaximize(GTK_WINDOW(window_));
}

void WebWindow::close() {
  if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
}

void WebWindow::center() {
  if (window_ == nullptr) return;
  realize();
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  Point o = shell_.origin();
  requested_position_ = Point{area.x + (area.width - width) / 2.0 - o.x, area.y + (area.height - height) / 2.0 - o.y};
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void WebWindow::set_skip_taskbar(bool skip) {
  if (window_ == nullptr) return;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
}

void WebWindow::apply_input_shape() {
  if (window_ == nullptr) return;
  if (ignore_cursor_) {
    // An empty input region: every click goes to whatever lies beneath.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
}

// --- Window ---

Status WebWindow::show() {
  return on_main<void>([this]() -> Status {
    present();
    return {};
  });
}

Status WebWindow::hide() {
  return on_main<void>(
      [this]() -> Status {
        if (window_ != nullptr) gtk_widget_hide(window_);
        return {};
      },
      false);
}

Status WebWindow::unminimize() {
  return on_main<void>([this]() -> Status {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

Status WebWindow::set_focus() {
  return on_main<void>([this]() -> Status {
    if (hud_panel_ || !definition_.focusable) return {};
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  });
}

Result<bool> WebWindow::is_visible() {
  return on_main<bool>(
      [this]() -> Result<bool> { return window_ != nullptr && gtk_widget_get_visible(window_) == TRUE; }, false);
}

Result<bool> WebWindow::is_fullscreen() {
  return on_main<bool>([this]() -> Result<bool> { return fullscreen_; });
}

Status WebWindow::set_fullscreen(bool fullscreen) {
  return on_main<void>([this, fullscreen]() -> Status {
    if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
    return {};
  });
}

Result<PhysicalPosition> WebWindow::outer_position() {
  return on_main<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    // Where the window was last asked to stand until the server has moved it
    // there: the toolkit's own idea would still be the place it left.
    Point logical = requested_position_.value_or(Point{});
    if (gtk_widget_get_mapped(window_) && !unconfirmed_place_) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      Point o = shell_.origin();
      logical = Point{x - o.x, y - o.y};
    }
    double scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(logical.x * scale)),
                            static_cast<std::int32_t>(std::lround(logical.y * scale))};
  });
}

Result<std::optional<double>> WebWindow::current_monitor_scale() {
  return on_main<std::optional<double>>([this]() -> Result<std::optional<double>> {
    // The monitor is the native window's, even when asked before ready.
    realize();
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    if (monitor == nullptr) return std::optional<double>{};
    return std::optional<double>{static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
  });
}

Status WebWindow::set_size(Size size) {
  return on_main<void>([this, size]() -> Status {
    int width = static_cast<int>(std::lround(size.width));
    int height = static_cast<int>(std::lround(size.height));
    if (width <= 0 || height <= 0) return fail(fmt::format("Invalid window size {}x{}", size.width, size.height));
    resize_to(width, height);
    return {};
  });
}

Status WebWindow::set_size_keeping_bottom(Size size) {
  return on_main<void>([this, size]() -> Status {
    int width = static_cast<int>(std::lround(size.width));
    int height = static_cast<int>(std::lround(size.height));
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
      return fail(fmt::format("Invalid window size {}x{}", size.width, size.height));
    }
    // The foot is where the size last asked for puts it, even while the
    // server has yet to take that size.
    int old_width = 0, old_height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &old_width, &old_height);
    if (unconfirmed_size_) old_height = unconfirmed_size_->second;
    resize_to(width, height);
    if (requested_position_) {
      requested_position_->y += old_height - height;
      move_to_requested();
    }
    return {};
  });
}

// A window not made yet takes its place and level as it is made.
Status WebWindow::set_position(Point position) {
  return on_main<void>(
      [this, position]() -> Status {
        if (!std::isfinite(position.x) || !std::isfinite(position.y)) return fail("Invalid window position");
        requested_position_ = position;
        if (window_ != nullptr) move_to_requested();
        return {};
      },
      false);
}

Status WebWindow::set_always_on_top(bool on_top) {
  return on_main<void>(
      [this, on_top]() -> Status {
        definition_.always_on_top = on_top;
        if (window_ != nullptr) gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
        return {};
      },
      false);
}

Status WebWindow::set_visible_on_all_workspaces(bool visible) {
  return on_main<void>(
      [this, visible]() -> Status {
        definition_.visible_on_all_workspaces = visible;
        if (window_ == nullptr) return {};  // made so later
        if (visible) gtk_window_stick(GTK_WINDOW(window_));
        else gtk_window_unstick(GTK_WINDOW(window_));
        return {};
      },
      false);
}

Status WebWindow::set_ignore_cursor_events(bool ignore) {
  return on_main<void>([this, ignore]() -> Status {
    ignore_cursor_ = ignore;
    apply_input_shape();
    // The new region is in force once this returns: a click that follows
    // must not still meet the old one in the X request queue.
    gdk_display_sync(gtk_widget_get_display(window_));
    return {};
  });
}

Status WebWindow::convert_to_hud_panel() {
  return on_main<void>(
      [this]() -> Status {
        // Made later as a panel.
        if (window_ == nullptr) {
          hud_panel_ = true;
          return {};
        }
        if (!gtk_widget_get_realized(window_)) {
          return fail(fmt::format("Failed to get native window: {} is not realised", label_));
        }
        return apply_hud_panel();
      },
      false);
}

Status WebWindow::apply_hud_panel() {
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  // The type can change only before the window manager has seen the window.
  if (!gtk_widget_get_mapped(window_)) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_keep_above(w, TRUE);
  hud_panel_ = true;
  if (gtk_window_get_accept_focus(w)) return fail(fmt::format("Failed to make {} a panel without focus", label_));
  return {};
}

bool WebWindow::apply_floating_properties() {
  auto weak = weak_from_this();
  return shell_.call_on_main<bool>([weak]() -> bool {
    auto self = weak.lock();
    if (!self || self->destroyed()) return false;
    self->floating_ = true;
    if (self->window_ == nullptr) return true;  // made later floating
    if (!gtk_widget_get_realized(self->window_)) return false;
    self->apply_floating();
    return true;
  }, false);
}

void WebWindow::apply_floating() {
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_stick(GTK_WINDOW(window_));
  if (hud_panel_) gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
}

// Pointer-motion delivery needs no switch on X11: the page receives it when
// the pointer is over the window.
void WebWindow::set_accepts_mouse_moved(bool) {}

Status WebWindow::set_theme(std::optional<Theme> theme) {
  return on_main<void>([this, theme]() -> Status {
    theme_ = theme;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return fail("No GTK settings");
    if (theme) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == Theme::Dark, nullptr);
    } else {
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    }
    return {};
  });
}

Result<Theme> WebWindow::theme() {
  return on_main<Theme>([this]() -> Result<Theme> {
    if (theme_) return *theme_;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return fail("No GTK settings");
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    bool dark = prefer_dark || is_dark_theme_name(name);
    g_free(name);
    return dark ? Theme::Dark : Theme::Light;
  });
}

Status WebWindow::set_background_color(Rgba colour) {
  return on_main<void>([this, colour]() -> Status {
    background_ = colour;
    GdkRGBA c = to_gdk(colour.r, colour.g, colour.b, colour.a);
    if (web_view_ != nullptr) webkit_web_view_set_background_color(web_view_, &c);
    // The title bar shows the page's colour, so a dark page has no light strip above it.
    paint_title_bar(colour);
    return {};
  });
}

// --- signals ---

int WebWindow::on_delete(GtkWidget*, void*, WebWindow* self) {
  WindowEvent event{WindowEventKind::CloseRequested};
  self->shell_.dispatch_window_event(*self, event);
  return event.prevent_close ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, WebWindow* self) {
  auto keep = self->shared_from_this();
  WindowEvent event{WindowEventKind::Destroyed};
  self->shell_.dispatch_window_event(*self, event);
  self->destroyed_ = true;
  self->window_ = nullptr;
  self->web_view_ = nullptr;
  self->pending_scripts_.clear();
  self->shell_.forget_window(self->label_);
}

int WebWindow::on_focus_in(GtkWidget*, void*, WebWindow* self) {
  WindowEvent event{WindowEventKind::Focused};
  self->shell_.dispatch_window_event(*self, event);
  return FALSE;
}

int WebWindow::on_focus_out(GtkWidget*, void*, WebWindow* self) {
  WindowEvent event{WindowEventKind::Blurred};
  self->shell_.dispatch_window_event(*self, event);
  return FALSE;
}

int WebWindow::on_map(GtkWidget*, void*, WebWindow* self) {
  self->confirm_geometry();
  return FALSE;
}

int WebWindow::on_configure(GtkWidget*, void*, WebWindow* self) {
  self->confirm_geometry();
  WindowEvent event{WindowEventKind::Moved};
  self->shell_.dispatch_window_event(*self, event);
  event = WindowEvent{WindowEventKind::Resized};
  self->shell_.dispatch_window_event(*self, event);
  return FALSE;
}

int WebWindow::on_window_state(GtkWidget*, void* event, WebWindow* self) {
  auto* state = static_cast<GdkEventWindowState*>(event);
  self->fullscreen_ = (state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->minimized_ = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView*, int event, WebWindow* self) {
  if (event == WEBKIT_LOAD_STARTED) {
    self->page_loading();
    self->shell_.probe_record(fmt::format("load started {}", self->label_));
  }
  if (event == WEBKIT_LOAD_COMMITTED) self->shell_.probe_record(fmt::format("load committed {}", self->label_));
  if (event == WEBKIT_LOAD_FINISHED) self->page_loaded();
}

// Only the embedded front end is ever shown: any other address is refused,
// so no remote page can reach the bridge.
int WebWindow::on_decide_policy(WebKitWebView*, void* decision, int type, WebWindow* self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = webkit_uri_request_get_uri(request);
  std::string uri = target ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (asset_uri::is_local_page(uri) || uri == "about:blank")) {
    return FALSE;
  }
  logging::warn("[Shell] Blocked navigation of {} to {}", self->label_, uri);
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

void* WebWindow::on_create(WebKitWebView*, void*, WebWindow*) { return nullptr; }

// WebKit then shows its own error page; the log says why the window is not the app.
// A load cancelled by the next one (a reload) is no failure.
int WebWindow::on_load_failed(WebKitWebView*, int, const char* uri, void* error, WebWindow* self) {
  const auto* failure = static_cast<const GError*>(error);
  std::string message = failure != nullptr && failure->message != nullptr ? failure->message : "unknown error";
  self->shell_.probe_record(fmt::format("load failed {} {} {}", self->label_, uri ? uri : "", message));
  if (!g_error_matches(failure, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    self->load_failed_ = true;
    logging::warn("[Shell] The page of {} failed to load: {}", self->label_, message);
  }
  return FALSE;
}

// Every window's page shares one web process: when it ends, each page is
// loaded again (in a new one) rather than left blank.
void WebWindow::on_web_process_terminated(WebKitWebView*, int reason, WebWindow* self) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended by the program";
  self->shell_.probe_record(fmt::format("web process ended {} {}", self->label_, why));
  if (self->destroyed()) return;
  self->input_order_.page_gone();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    self->ended_on_request_ = true;
    return;
  }
  logging::warn("[Shell] The page of {} ended ({}); loading it again", self->label_, why);
  self->load_page();
}

// A page is left without an address when its web process has ended (or its
// first load was stopped). A reported end has been handled by then; the check
// waits for the main loop so that WebKit has finished with the page.
void WebWindow::on_uri_changed(WebKitWebView* view, void*, WebWindow* self) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && *uri != '\0') return;
  self->shell_.queue_on_main([weak = self->weak_from_this()] {
    if (auto window = weak.lock()) window->load_page_again_if_lost();
  });
}

void WebWindow::on_responsive_changed(WebKitWebView* view, void*, WebWindow* self) {
  bool responsive = webkit_web_view_get_is_web_process_responsive(view) != FALSE;
  self->shell_.probe_record(fmt::format("web process {} {}", responsive ? "responsive" : "unresponsive", self->label_));
}

int WebWindow::on_context_menu(WebKitWebView*, void*, void*, void*, WebWindow*) {
  return devtools_enabled() ? FALSE : TRUE;
}

void WebWindow::on_script_message(void*, void* result, WebWindow* self) {
  JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(result));
  if (!jsc_value_is_string(value)) {
    logging::warn("[Bridge] Ignored a message from {} that is not text", self->label_);
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string_view message = text ? text : "";
  auto request = bridge_message::parse_request(message);
  if (!request) {
    logging::warn("[Bridge] Ignored a message from {}: {}", self->label_, request.error());
    // The page's call is answered with the refusal rather than left waiting.
    if (auto id = bridge_message::refused_request_id(message)) {
      self->run_script(bridge_message::resolve_error_script(*id, request.error()));
    }
    g_free(text);
    return;
  }
  g_free(text);
  std::string url = self->uri();
  bool local = asset_uri::is_local_page(url);
  self->shell_.handle_page_call(self->shared_from_this(), request->id, std::move(request->cmd),
                                std::move(request->args_json), local, std::move(url));
}

void WebWindow::on_probe_message(void*, void* result, WebWindow* self) {
  JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(result));
  gchar* text = jsc_value_to_string(value);
  self->shell_.probe_record(text ? text : "");
  g_free(text);
}

}  // namespace platform::gtk
