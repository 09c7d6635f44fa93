#pragma once
// Keeps a web view's clicks behind the keys typed before them.
//
// WebKit hands the page one key at a time, the next only once the page has
// answered, but passes a click on at once: when the page is slow (a render
// after each key, a loaded machine) a click overtakes the keys typed before
// it, and they land in the field the click focuses. A click that comes while
// keys may still be on their way is therefore held, a marker key is queued
// behind those keys, and the click goes on once the page has seen the marker
// or its web process is gone. However loaded the machine, no fixed time lets
// it go early. Only a page that hangs reaches the bound: the held clicks are
// then dropped, so that the keys still queued stay in the field they were
// typed for, and the pointer is free again. Keys typed after the click queue
// behind the marker and so still follow the click.
#include <deque>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef union _GdkEvent GdkEvent;
typedef struct _GtkWidget GtkWidget;

namespace platform::gtk {

// Used only on the main thread.
class InputOrder {
 public:
  InputOrder() = default;
  ~InputOrder();
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // Adds the page's half to `manager` (before the page loads) and watches
  // the view's keys and pointer.
  void attach(WebKitWebView* view, WebKitUserContentManager* manager);
  // Lets held events go and stops watching; before the view is destroyed.
  void detach();
  // The page that would answer the marker is gone: what is held goes on.
  void page_gone();

 private:
  static int on_key(GtkWidget*, GdkEvent* event, InputOrder* self);
  static int on_pointer(GtkWidget*, GdkEvent* event, InputOrder* self);
  static void on_marker_seen(void* manager, void* result, InputOrder* self);
  static int on_bound(void* self);

  void hold(GdkEvent* event);
  // The page has not answered: what is held is dropped.
  void drop_held(const std::string& why);
  void send_marker();
  // Hands the held events to the view in order, holding again at a press
  // that keys typed since the marker must precede.
  void release();

  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  bool keys_since_marker_ = false;  // a key went to the page since the last marker
  bool sending_marker_ = false;
  bool replaying_ = false;
  unsigned markers_sent_ = 0;
  unsigned markers_seen_ = 0;
  unsigned bound_source_ = 0;
  std::deque<GdkEvent*> held_;  // owned copies, oldest first
};

}  // namespace platform::gtk
