#pragma once
// Synthetic key events on X11 through the XTest extension.
//
// A shortcut's Command flag is the Control key here (Ctrl+V pastes); in a
// terminal, whose Ctrl+V and Ctrl+C mean something else, the paste and copy
// shortcuts take Shift as well. A typed character uses the key that types it
// in the keyboard map; a character the map cannot type (accents missing from
// the layout, CJK, emoji) is typed through a spare key code, mapped to the
// character for as long as the program runs and given back when it ends.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/synthetic_input.hpp"

namespace platform::x11 {

// Window classes (compared without case) that count as terminals. Users add
// theirs with PLINVA_TERMINAL_CLASSES, a comma-separated list of WM_CLASS names.
inline constexpr std::string_view kTerminalClassesVariable = "PLINVA_TERMINAL_CLASSES";
bool is_terminal_class(const WindowClass& window_class);

// Thread-safe.
class X11SyntheticInput final : public SyntheticInput {
 public:
  X11SyntheticInput() = default;
  ~X11SyntheticInput() override;
  bool open_source(EventSource source) override;
  bool post(const SyntheticKeyEvent& event) override;

 private:
  struct Spare {
    unsigned x_keycode = 0;
    KeySym sym = 0;
    std::chrono::steady_clock::time_point used{};
  };
  bool connect_locked();
  bool post_text_locked(const SyntheticKeyEvent& event);
  bool post_key_locked(const SyntheticKeyEvent& event);
  std::optional<KeyTable::Typing> typing_for_locked(char32_t c);
  void release_held_modifiers_locked();
  void fake(unsigned x_keycode, bool down);

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  bool xtest_ = false;
  KeyTable table_;
  std::vector<Spare> spares_;
  // What a key-down pressed, to be released by its key-up.
  std::map<std::u16string, std::vector<unsigned>> pressed_text_;
  std::map<std::uint16_t, std::vector<unsigned>> pressed_keys_;
};

}  // namespace platform::x11
