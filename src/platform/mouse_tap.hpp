#pragma once
// A global mouse tap at the input-device level: sees button and wheel events
// before any application and may swallow them.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "base/result.hpp"
#include "platform/key_tap.hpp"

namespace platform {

enum class MouseEventType {
  LeftDown,
  LeftUp,
  RightDown,
  RightUp,
  OtherDown,  // `button_number` says which (2 middle, 3 and 4 side buttons)
  OtherUp,
  ScrollWheel,
  TapDisabledByTimeout,
  TapDisabledByUserInput,
  Other,
};

struct MouseEvent {
  MouseEventType type = MouseEventType::LeftDown;
  std::int64_t button_number = 0;
  std::optional<DeviceTime> time;  // as KeyEvent::time
};

class MouseTap {
 public:
  using Handler = std::function<TapVerdict(const MouseEvent&)>;
  virtual ~MouseTap() = default;
  // As KeyTap::run.
  virtual Status run(const Handler& handler, const std::function<void()>& on_ready,
                     std::stop_token stop) = 0;
  virtual void reenable() = 0;
  // The buttons (by `button_number`) the handler may swallow, and where a
  // button that another program holds is reported; as KeyTap::plan_swallowing.
  // Set before `run`.
  virtual void plan_swallowing(std::vector<std::int64_t> buttons,
                               std::function<void(std::int64_t button_number)> unavailable) {
    (void)buttons;
    (void)unavailable;
  }
  // As KeyTap::after_pending.
  virtual void after_pending(std::function<void()> then) = 0;
};

}  // namespace platform
