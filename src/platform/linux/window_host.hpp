#pragma once
// What a shell window needs of the shell that made it: the main thread, the
// shared web context and application context, the origin of positions, the
// test probe, and where its page's calls and its window events go. The GTK
// shell implements it; a window knows its shell only by this, so the shell
// can make windows without the two including each other.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/shell_probe.hpp"
#include "platform/shell.hpp"
#include "shell/app_context.hpp"

namespace platform::gtk {

class WebWindow;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // --- the main thread ---
  virtual bool on_main_thread() const = 0;
  // True once the event loop has ended and will run nothing more.
  virtual bool loop_ended() const = 0;
  // Queues `fn` on the main loop ("soon, not now", also from the main thread).
  virtual void queue_on_main(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits for it; `stopped` when the event
  // loop has ended and will never run it.
  template <class R>
  R call_on_main(std::function<R()> fn, R stopped);

  // --- what every window shares (main thread) ---
  virtual const app_context::ApplicationContext* context() const = 0;
  // The web context every window's page runs in (WebKitWebContext*).
  virtual void* web_context() const = 0;
  // A live web view that a new one shares its web process with, or none.
  virtual void* related_web_view(const WebWindow* except) const = 0;
  // The top-left corner of the primary monitor in GDK's root coordinates: the
  // origin of every position the core sees.
  virtual Point origin() const = 0;

  // --- what a window hands back (main thread) ---
  // A page's call, from the window that received it.
  virtual void handle_page_call(const std::shared_ptr<WebWindow>& window, std::uint64_t id, std::string command,
                                std::string args_json, bool local_origin, std::string url) = 0;
  // Window events from GTK.
  virtual void dispatch_window_event(WebWindow& window, WindowEvent& event) = 0;
  // The window has been destroyed.
  virtual void forget_window(const std::string& label) = 0;

  // Only a test build has a probe.
  virtual ShellProbe* probe() const = 0;
  void probe_record(std::string_view line) const {
    if (ShellProbe* p = probe()) p->record(line);
  }
};

// --- implementation of the template ---

template <class R>
R WindowHost::call_on_main(std::function<R()> fn, R stopped) {
  if (on_main_thread()) return fn();
  if (loop_ended()) return stopped;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  queue_on_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  // The loop may end while we wait; then the call never runs.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (loop_ended()) return stopped;
  }
  return future.get();
}

}  // namespace platform::gtk
