#pragma once
// A global keyboard tap: sees every key event of the user's session before the
// focused application does and may swallow it. Key codes and modifier flags use
// the system's own tables (virtual key codes as in hotkey::KeySpec, flag bits
// below); a platform implementation maps its native events onto them.
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "rt/change_signal.hpp"
#include "rt/clock.hpp"

namespace platform {

// Modifier flag bits carried by key events and posted by synthetic input.
namespace key_flags {
inline constexpr std::uint64_t kAlphaShift = 0x10000;  // Caps Lock
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kAlternate = 0x80000;  // Option / Alt
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;
inline constexpr std::uint64_t kNonCoalesced = 0x100;
// Which key of a left and right pair is down: the two share the bit above,
// so only these tell the release of one from the other still held.
inline constexpr std::uint64_t kLeftControl = 0x1;
inline constexpr std::uint64_t kLeftShift = 0x2;
inline constexpr std::uint64_t kRightShift = 0x4;
inline constexpr std::uint64_t kLeftCommand = 0x8;
inline constexpr std::uint64_t kRightCommand = 0x10;
inline constexpr std::uint64_t kLeftAlternate = 0x20;
inline constexpr std::uint64_t kRightAlternate = 0x40;
inline constexpr std::uint64_t kRightControl = 0x2000;
inline constexpr std::uint64_t kSides = kLeftControl | kLeftShift | kRightShift | kLeftCommand | kRightCommand |
                                        kLeftAlternate | kRightAlternate | kRightControl;
}  // namespace key_flags

enum class KeyEventType {
  KeyDown,
  KeyUp,
  FlagsChanged,  // a modifier key went down or up; its state is in `flags`
  TapDisabledByTimeout,
  TapDisabledByUserInput,
  Other,
};

// When the device made an event, on the device's own clock: only differences
// mean anything. A tap whose thread was held up still tells how long a key or
// button was down.
using DeviceTime = std::chrono::milliseconds;

struct KeyEvent {
  KeyEventType type = KeyEventType::KeyDown;
  std::uint16_t keycode = 0;
  std::uint64_t flags = 0;
  // A key-down the keyboard repeats while the key is held.
  bool autorepeat = false;
  std::optional<DeviceTime> time;  // absent where the desktop does not say
};

// How long a press lasted: by the device's times where both events carry one,
// else from when the program saw the press to `now`.
inline rt::Duration held_for(std::optional<DeviceTime> pressed, std::optional<DeviceTime> released,
                             rt::TimePoint seen_pressed, rt::TimePoint now) {
  if (pressed && released) return std::chrono::duration_cast<rt::Duration>(*released - *pressed);
  return now - seen_pressed;
}

enum class TapVerdict { Pass, Swallow };

// A key the handler may swallow, pressed while exactly these modifier flags
// (Shift, Control, Alternate, Command) are held, or, with `any_modifiers`,
// whatever modifiers are held.
struct KeyChord {
  std::uint16_t keycode = 0;
  std::uint64_t flags = 0;
  bool any_modifiers = false;
  // Wanted ahead of need: for a recording that a hotkey's release or long
  // press may start and that nobody has been told of yet. A desktop that asks
  // a server for the key may wait for the answer until the next key reaches
  // the handler, or until a long press's check, rather than at once. Not part
  // of which chord it is: the same chord wanted for need later stays taken.
  bool ahead = false;
  bool operator==(const KeyChord& other) const { return (*this <=> other) == 0; }
  std::strong_ordering operator<=>(const KeyChord& other) const {
    return std::tie(keycode, flags, any_modifiers) <=> std::tie(other.keycode, other.flags, other.any_modifiers);
  }
};

// What the handler may swallow next. A desktop that cannot withhold an event
// once it has been delivered takes exactly these keys ahead of time and gives
// them back when they drop out of the list; one that decides every event as
// it comes ignores the plan.
struct SwallowPlan {
  // Asked after every batch of events and after each change `watch` reports;
  // cheap and thread-safe.
  std::function<std::vector<KeyChord>()> wanted;
  // A chord another program holds: it cannot be taken, and the user has to
  // learn that the hotkey will not work. Called once each time it fails.
  std::function<void(const KeyChord&)> unavailable;
  // Reports, from any thread, that `wanted` may answer differently now (a
  // recording started elsewhere makes Escape swallowable): a running tap
  // subscribes for as long as it runs, and reads the plan again at once
  // rather than looking from time to time. Without it the plan is read only
  // after events.
  rt::Watch watch;
};

// One tap per monitor thread. `run` is called on that thread.
class KeyTap {
 public:
  using Handler = std::function<TapVerdict(const KeyEvent&)>;
  virtual ~KeyTap() = default;

  // Installs the tap and delivers every event to `handler` on the calling thread
  // until `stop` is requested. `on_ready` runs once the tap is active. Returns an
  // error when the tap cannot be installed or stops working while it runs.
  virtual Status run(const Handler& handler, const std::function<void()>& on_ready,
                     std::stop_token stop) = 0;
  // Turns a tap back on after the system disabled it; called from `handler`.
  virtual void reenable() = 0;
  // Set before `run`; kept for every later run.
  virtual void plan_swallowing(SwallowPlan plan) { (void)plan; }
  // Waits until no key is held as far as the running tap has seen, at most
  // `bound` on `clock`; returns at once when none is. A tap that does not
  // follow held keys, or is not running, waits the whole bound
  // (`rt::sleep_for`). False when `stop` asked first. No default: a tap that
  // wraps another must pass this on, or the wait loses what the inner one sees.
  virtual bool wait_keys_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) = 0;
  // Runs `then` on the tap's thread once every event the keyboard made before
  // this call has gone to the handler: a long-press timer that comes due must
  // not take a press for held whose release is already on its way. A tap
  // that hands each event over as it happens runs it at once; a stopped one
  // drops it. No default, for the same reason as wait_keys_up.
  virtual void after_pending(std::function<void()> then) = 0;
};

}  // namespace platform
