#include "platform/linux/input_order.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <utility>

#include "base/logging.hpp"

namespace platform::gtk {
namespace {

constexpr const char* kMarkerHandler = "plinvaKeysSeen";

// The marker is F24 with no hardware key code: the page sees key and code
// "Unidentified" with key code 135, which no real key press gives (a real
// F24 key has its code).
constexpr unsigned kMarkerKeyval = GDK_KEY_F24;

// The page's half: it swallows the marker before any handler of the page and
// says it has arrived, so every key queued before it has been handled.
constexpr const char* kMarkerScript = R"((function () {
  addEventListener('keydown', function (e) {
    if (e.keyCode !== 135 || e.key !== 'Unidentified' || e.code !== 'Unidentified') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    window.webkit.messageHandlers.plinvaKeysSeen.postMessage('');
  }, true);
})();)";

// A page that never answers (hung, stopped, or not ours) keeps a click no
// longer than this. A busy page on a loaded machine answers well within it.
constexpr unsigned kHoldBoundSeconds = 30;
// Clicks keep coming while one is held (motion is kept as its latest only).
constexpr std::size_t kMaxHeld = 512;

bool is_press(const GdkEvent* event) {
  return event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
}

}  // namespace

InputOrder::~InputOrder() { detach(); }

void InputOrder::attach(WebKitWebView* view, WebKitUserContentManager* manager) {
  view_ = view;
  manager_ = manager;
  WebKitUserScript* script = webkit_user_script_new(kMarkerScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-received::plinvaKeysSeen", G_CALLBACK(on_marker_seen), this);
  webkit_user_content_manager_register_script_message_handler(manager, kMarkerHandler);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_pointer), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_pointer), this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_pointer), this);
}

void InputOrder::detach() {
  if (bound_source_ != 0) g_source_remove(bound_source_);
  bound_source_ = 0;
  for (GdkEvent* event : held_) gdk_event_free(event);
  held_.clear();
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (manager_ != nullptr) g_signal_handlers_disconnect_by_data(manager_, this);
  view_ = nullptr;
  manager_ = nullptr;
}

void InputOrder::page_gone() {
  markers_seen_ = markers_sent_;
  keys_since_marker_ = false;
  if (!held_.empty()) release();
}

int InputOrder::on_key(GtkWidget*, GdkEvent*, InputOrder* self) {
  if (!self->sending_marker_) self->keys_since_marker_ = true;
  return FALSE;
}

int InputOrder::on_pointer(GtkWidget*, GdkEvent* event, InputOrder* self) {
  if (self->replaying_) return FALSE;
  if (!self->held_.empty()) {
    self->hold(event);
    return TRUE;
  }
  if (!is_press(event) || !self->keys_since_marker_) return FALSE;
  self->hold(event);
  self->send_marker();
  return TRUE;
}

void InputOrder::hold(GdkEvent* event) {
  // Only where the pointer ends up matters for a motion that a click follows.
  if (event->type == GDK_MOTION_NOTIFY && !held_.empty() && held_.back()->type == GDK_MOTION_NOTIFY) {
    gdk_event_free(held_.back());
    held_.back() = gdk_event_copy(event);
    return;
  }
  held_.push_back(gdk_event_copy(event));
  if (held_.size() > kMaxHeld) drop_held(fmt::format("for {} clicks", held_.size()));
}

void InputOrder::drop_held(const std::string& why) {
  if (bound_source_ != 0) g_source_remove(bound_source_);
  bound_source_ = 0;
  // Passing the clicks on would move the keys still queued into the field
  // they focus: they are dropped, and the next click is the user's again.
  logging::warn("[Shell] The page has not taken the keys typed before a click {}; the click is dropped so that "
                "they stay in the field they were typed for",
                why);
  for (GdkEvent* held : held_) gdk_event_free(held);
  held_.clear();
  // The markers still out count on: a click held later goes on only once
  // the page has caught up with them too.
}

void InputOrder::send_marker() {
  GtkWidget* widget = GTK_WIDGET(view_);
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* keyboard = seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr;
  if (window == nullptr || keyboard == nullptr) {
    // No way to queue the marker: the click goes on as it would have.
    keys_since_marker_ = false;
    markers_seen_ = markers_sent_;
    release();
    return;
  }
  GdkEvent* marker = gdk_event_new(GDK_KEY_PRESS);
  marker->key.window = GDK_WINDOW(g_object_ref(window));
  marker->key.send_event = TRUE;
  marker->key.time = GDK_CURRENT_TIME;
  marker->key.keyval = kMarkerKeyval;
  marker->key.hardware_keycode = 0;
  gdk_event_set_device(marker, keyboard);
  sending_marker_ = true;
  gtk_widget_event(widget, marker);
  sending_marker_ = false;
  gdk_event_free(marker);
  keys_since_marker_ = false;
  ++markers_sent_;
  if (bound_source_ != 0) g_source_remove(bound_source_);
  bound_source_ = g_timeout_add_seconds(kHoldBoundSeconds, reinterpret_cast<GSourceFunc>(on_bound), this);
}

void InputOrder::on_marker_seen(void*, void*, InputOrder* self) {
  ++self->markers_seen_;
  if (self->markers_seen_ >= self->markers_sent_ && !self->held_.empty()) self->release();
}

int InputOrder::on_bound(void* data) {
  auto* self = static_cast<InputOrder*>(data);
  self->bound_source_ = 0;
  self->drop_held(fmt::format("within {} s", kHoldBoundSeconds));
  return G_SOURCE_REMOVE;
}

void InputOrder::release() {
  if (bound_source_ != 0) g_source_remove(bound_source_);
  bound_source_ = 0;
  // The first press is the one the marker was for; keys typed since then
  // queue behind the marker and so follow it, but precede any later press.
  bool first = true;
  while (!held_.empty() && view_ != nullptr) {
    GdkEvent* event = held_.front();
    if (is_press(event) && !std::exchange(first, false) && keys_since_marker_) {
      send_marker();
      return;
    }
    held_.pop_front();
    replaying_ = true;
    gtk_widget_event(GTK_WIDGET(view_), event);
    replaying_ = false;
    gdk_event_free(event);
  }
}

}  // namespace platform::gtk
