#pragma once
// What the X11 key tap keeps between events, apart from its X connection, so
// that it runs without an X server in tests: which chords of the swallow plan
// hold passive grabs (`KeyGrabPlanner`, which asks a `KeyGrabber` to grab),
// and which modifiers are down (`ModifierState`). Used only on the tap's
// thread.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/key_tap.hpp"
#include "platform/linux/x11_connection.hpp"

namespace platform::x11 {

// One passive grab: an X key code with the exact modifier mask it holds.
struct KeyCombo {
  unsigned x_keycode = 0;
  unsigned modifiers = 0;
  auto operator<=>(const KeyCombo&) const = default;
};
using KeyCombos = std::set<KeyCombo>;

// The grabs that hold a key with `modifiers` whatever the state of Caps Lock
// and Num Lock, which must not matter: one per combination of the two.
KeyCombos lock_variants(unsigned x_keycode, unsigned modifiers, const ModifierMasks& masks);

// What the planner asks of the X server.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // The grabs that hold `chord` on the keyboard map of now; none when this
  // keyboard has no such key.
  virtual KeyCombos combos_of(const KeyChord& chord) const = 0;
  // Takes `take` and gives back `give_back`, taking first so that a key that
  // stays grabbed is never free in between. False, with nothing of `take`
  // kept, when the server refused a grab (another program holds it).
  virtual bool regrab(const KeyCombos& take, const KeyCombos& give_back) = 0;
  // Takes `take` for a chord wanted ahead of need (KeyChord::ahead): a
  // grabber may leave the answer for later and count it taken meanwhile; a
  // refusal it finds then goes to `KeyGrabPlanner::lost`.
  virtual bool take_ahead(const KeyCombos& take) { return regrab(take, {}); }
};

// Which chords of the swallow plan hold grabs: exactly those the plan lists,
// less those that cannot be taken. A chord that cannot be taken is reported
// once, and tried again once it has left the plan and come back, or after the
// keyboard map changed.
class KeyGrabPlanner {
 public:
  explicit KeyGrabPlanner(KeyGrabber& grabber) : grabber_(grabber) {}

  // Lets go of what `wanted` no longer lists and grabs what it newly lists;
  // `unavailable` (may be empty) hears of each chord that cannot be grabbed.
  void sync(const std::vector<KeyChord>& wanted, const std::function<void(const KeyChord&)>& unavailable);
  // After a change of the keyboard map a chord may sit on other codes or
  // modifiers. Only what moved is grabbed anew, the new place before the old
  // is let go, so a hotkey pressed meanwhile never slips through to the
  // focused window; what cannot move is let go, for the next `sync` to try
  // and report.
  void follow_mapping();
  void release_all();
  // The server refused `combos` after the grabber counted them taken: the
  // chords they hold are reported as a refused take is, and not tried again
  // until they leave the plan and come back.
  void lost(const KeyCombos& combos, const std::function<void(const KeyChord&)>& unavailable);

  const std::map<KeyChord, KeyCombos>& grabbed() const { return grabbed_; }

 private:
  KeyGrabber& grabber_;
  std::map<KeyChord, KeyCombos> grabbed_;
  std::set<KeyChord> refused_;  // reported already
};

// The modifier keys held, by X key code, and the Caps Lock state: the flags
// every key event carries.
class ModifierState {
 public:
  ModifierState() = default;
  // The keys down when the tap starts (X key code, the flag it sets or 0)
  // and the lock state; a Caps Lock key that is down counts by its lock.
  ModifierState(const std::vector<std::pair<unsigned, std::uint64_t>>& keys_down, bool caps_locked);

  // Takes one key event (`modifier_flag` is the flag the key sets, with its
  // side's bit, 0 for an ordinary key) and says what it is reported as: a
  // modifier's press or release as FlagsChanged, an ordinary key as KeyDown
  // or KeyUp; nothing for a modifier's auto-repeat and the release of Caps
  // Lock, whose lock changes on the press.
  std::optional<KeyEventType> on_key(unsigned x_keycode, std::uint64_t modifier_flag, bool press, bool repeat);
  std::uint64_t flags() const;
  // Whether the last ordinary key-down repeated a key still held: the
  // keyboard's auto-repeat, flagged or not.
  bool autorepeat() const { return autorepeat_; }

 private:
  std::map<unsigned, std::uint64_t> held_;
  std::set<unsigned> keys_down_;  // ordinary keys
  bool caps_locked_ = false;
  bool autorepeat_ = false;
};

}  // namespace platform::x11
