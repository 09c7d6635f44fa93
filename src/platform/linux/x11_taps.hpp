#pragma once
// The global keyboard and mouse taps on X11.
//
// Every key and button event of the session is seen through XInput 2 raw
// events on the root window, which the server sends whoever holds a grab.
// X11 cannot take an event back once it is delivered, so the keys and
// buttons the handler may swallow are taken ahead of time with passive grabs
// on the root window, for exactly the chords of the plan and only while the
// plan lists them. A grabbed press freezes the device until the handler has
// decided: swallowed, the press (and its release) stays with us; passed, the
// server delivers it again as if the grab had not been there. Every other
// event reaches the focused application untouched.
#include <functional>
#include <memory>
#include <vector>

#include "platform/held_keys.hpp"
#include "platform/key_tap.hpp"
#include "platform/linux/x11_own_keys.hpp"
#include "platform/mouse_tap.hpp"
#include "rt/mutex.hpp"

namespace platform::x11 {

class Connection;

// Thread-safe; `run` owns its own X connection for as long as it runs.
// Key events this process posted itself (`own`) are not reported.
class X11KeyTap final : public KeyTap {
 public:
  explicit X11KeyTap(std::shared_ptr<OwnKeyEvents> own) : own_(std::move(own)) {}
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) override;
  // The server never disables a tap.
  void reenable() override {}
  void plan_swallowing(SwallowPlan plan) override;
  // The user's keys, as the raw events of the running tap tell them.
  bool wait_keys_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) override {
    return held_.wait_all_up(bound, std::move(stop), clock);
  }
  // After a round trip to the server, so that the events it made before the
  // call are in hand.
  void after_pending(std::function<void()> then) override;

 private:
  std::shared_ptr<OwnKeyEvents> own_;
  HeldKeys held_;
  rt::Mutex mutex_;
  SwallowPlan plan_ GUARDED_BY(mutex_);
  Connection* running_ GUARDED_BY(mutex_) = nullptr;  // the running tap's, which a plan change wakes
  std::vector<std::function<void()>> after_ GUARDED_BY(mutex_);  // for the running tap's thread
  bool plan_changed_ GUARDED_BY(mutex_) = false;  // reported by the plan's watch, not yet read
};

// Thread-safe, as X11KeyTap.
class X11MouseTap final : public MouseTap {
 public:
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) override;
  void reenable() override {}
  void plan_swallowing(std::vector<std::int64_t> buttons,
                       std::function<void(std::int64_t)> unavailable) override;
  // As X11KeyTap's.
  void after_pending(std::function<void()> then) override;

 private:
  rt::Mutex mutex_;
  std::vector<std::int64_t> buttons_ GUARDED_BY(mutex_);
  std::function<void(std::int64_t)> unavailable_ GUARDED_BY(mutex_);
  Connection* running_ GUARDED_BY(mutex_) = nullptr;
  std::vector<std::function<void()>> after_ GUARDED_BY(mutex_);
};

}  // namespace platform::x11
