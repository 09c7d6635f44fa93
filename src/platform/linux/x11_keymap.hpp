#pragma once
// Keys on X11 in the system's own terms: keysyms mapped onto the virtual key
// codes of the hotkey table (Super is the Command key, Alt the Option key),
// modifier keys onto the flag bits of key events, and the server's keyboard
// map read into a table from X key codes.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/x11_connection.hpp"

namespace platform::x11 {

std::optional<std::uint16_t> system_keycode(KeySym sym);
std::optional<KeySym> keysym_of(std::uint16_t system_keycode);
// The flag bit a modifier key sets (platform::key_flags); 0 for other keys.
std::uint64_t modifier_flag(KeySym sym);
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

}  // namespace platform::x11
