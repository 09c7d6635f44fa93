#pragma once
// Keys on X11 in the system's own terms: keysyms mapped onto the virtual key
// codes of the hotkey table (Super is the Command key, Alt the Option key),
// modifier keys onto the flag bits of key events, and the server's keyboard
// map read into a table from X key codes; and the whole XKB map, which says
// what a key types in each layout (group) and level.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/x11_connection.hpp"

struct _XkbDesc;

namespace platform::x11 {

std::optional<std::uint16_t> system_keycode(KeySym sym);
std::optional<KeySym> keysym_of(std::uint16_t system_keycode);
// The flag bit a modifier key sets (platform::key_flags); 0 for other keys.
std::uint64_t modifier_flag(KeySym sym);
// The flag bit of the key itself, left or right (platform::key_flags'
// device bits); 0 for other keys.
std::uint64_t device_flag(KeySym sym);
// The X modifier mask that stands for Shift, Control, Alternate and Command.
unsigned modifier_mask(std::uint64_t flags, const ModifierMasks& masks);

// The keyboard map as the server has it now: each X key code's keysyms of
// the first group without and with Shift. Used on one thread.
class KeyTable {
 public:
  void refresh(Display* display);
  KeySym keysym(unsigned x_keycode) const;
  // The X key code that types `sym` in the first group without Shift; 0 when none.
  unsigned x_keycode(KeySym sym) const;
  // The key code that types `sym` in the first group, and whether it takes Shift.
  struct Typing {
    unsigned x_keycode = 0;
    bool shift = false;
  };
  std::optional<Typing> typing(KeySym sym) const;
  // Key codes that carry no keysym at all.
  std::vector<unsigned> unused() const;

 private:
  std::array<KeySym, 256> first_{};
  std::array<KeySym, 256> shifted_{};
  std::array<bool, 256> present_{};
  unsigned min_code_ = 8;
  unsigned max_code_ = 7;
};

// The server's XKB keyboard map, for typing in whatever layout is active:
// every group (layout) and level of every key, the key types that say which
// modifiers select a level, and the keys that set those modifiers. Used on
// one thread.
class TypingMap {
 public:
  TypingMap() = default;
  ~TypingMap();
  TypingMap(const TypingMap&) = delete;
  TypingMap& operator=(const TypingMap&) = delete;

  // Reads the map as the server has it now; false without XKB.
  bool refresh(Display* display);

  // A key to press, with the modifiers (real mask) to hold while it goes down.
  struct Stroke {
    unsigned x_keycode = 0;
    unsigned modifiers = 0;
  };
  // How `sym` is typed in `group` while `locked` modifiers (Caps Lock, Num
  // Lock) are in force: the key, and the Shift and third-level modifiers its
  // level needs; the fewest modifiers win. None when the group cannot type it.
  std::optional<Stroke> stroke(KeySym sym, unsigned group, unsigned locked) const;
  // The keys that set `modifiers` (Shift, the third level) in `group`; none
  // when one of them has no key.
  std::optional<std::vector<unsigned>> modifier_keys(unsigned modifiers, unsigned group) const;
  // The key whose first level in `group` is `sym`; 0 when none.
  unsigned key_of(KeySym sym, unsigned group) const;
  // What `x_keycode` types in `group` without modifiers.
  KeySym keysym(unsigned x_keycode, unsigned group) const;
  // Every keysym a key carries, in all groups and levels.
  std::vector<KeySym> keysyms(unsigned x_keycode) const;
  // Key codes that carry no keysym at all.
  std::vector<unsigned> unbound() const;

 private:
  unsigned effective_group(unsigned x_keycode, unsigned group) const;
  int level_for(unsigned x_keycode, unsigned group, unsigned modifiers) const;

  ::_XkbDesc* xkb_ = nullptr;
  unsigned level3_ = 0;  // the real modifiers of the third level
};

}  // namespace platform::x11
