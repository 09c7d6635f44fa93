#pragma once
// Synthetic key events on X11 through the XTest extension.
//
// A shortcut's Command flag is the Control key here (Ctrl+V pastes). A
// terminal binds other keys: the paste of each known terminal is a row of
// one table (Ctrl+Shift+V, or the primary selection with Shift+Insert for
// xterm and its kind), and its copy takes Shift as well; xterm and its kind
// bind no copy key (Ctrl+Shift+C would interrupt their program), so a copy
// there takes the primary selection onto the clipboard instead.
//
// A typed character uses the key that types it in the active layout (XKB
// group) of the keyboard map as it is now, with Shift or the third level
// where its level needs them; the map is read again whenever it changes. A
// character the layout cannot type (accents missing from it, CJK, emoji) is
// typed through a spare key code, mapped to the character while it is needed.
// The spare codes this process binds are listed on the root window, given
// back when it ends (`give_back_spares`, called on every exit path the
// program controls), and taken back at the next start when an earlier run
// could not give them back.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/linux/x11_own_keys.hpp"
#include "platform/synthetic_input.hpp"

namespace platform::x11 {

class X11Clipboard;

// How a terminal takes a paste.
enum class TerminalPaste {
  ClipboardCtrlShiftV,  // the clipboard, with Ctrl+Shift+V
  PrimaryShiftInsert,   // the primary selection, with Shift+Insert
};

// Window classes (compared without case) that count as terminals. Users add
// theirs with PLINVA_TERMINAL_CLASSES, a comma-separated list of WM_CLASS
// names; they paste with Ctrl+Shift+V.
inline constexpr std::string_view kTerminalClassesVariable = "PLINVA_TERMINAL_CLASSES";
// The paste of a terminal's window; none for other windows.
std::optional<TerminalPaste> terminal_paste(const WindowClass& window_class);
bool is_terminal_class(const WindowClass& window_class);

// The root window property that lists the spare key codes a run bound, as
// pairs of key code and keysym.
inline constexpr std::string_view kSpareKeysProperty = "_PLINVA_SPARE_KEYS";

// Thread-safe.
class X11SyntheticInput final : public SyntheticInput {
 public:
  // `clipboard` (may be null) serves the primary selection for the
  // terminals that paste from it.
  explicit X11SyntheticInput(std::shared_ptr<X11Clipboard> clipboard = nullptr,
                             std::shared_ptr<OwnKeyEvents> own = own_key_events());
  ~X11SyntheticInput() override;
  bool open_source(EventSource source) override;
  bool post(const SyntheticKeyEvent& event) override;
  // Unmaps every spare key code this process bound; typing binds them again
  // when it needs them.
  void give_back_spares();

 private:
  struct Spare {
    unsigned x_keycode = 0;
    KeySym sym = 0;  // 0: free
    std::chrono::steady_clock::time_point used{};
  };
  bool connect_locked();
  // Takes in the keyboard map, layout and lock changes the server reported.
  void follow_changes_locked();
  void refresh_map_locked();
  void reclaim_left_over_locked();
  void mark_spares_locked();
  void give_back_spares_locked();
  bool post_text_locked(const SyntheticKeyEvent& event);
  bool post_key_locked(const SyntheticKeyEvent& event);
  std::optional<TypingMap::Stroke> stroke_for_locked(char32_t c);
  std::optional<TypingMap::Stroke> spare_for_locked(KeySym sym);
  void release_held_modifiers_locked();
  unsigned key_for_locked(KeySym sym);
  void fake(unsigned x_keycode, bool down);

  std::mutex mutex_;
  std::shared_ptr<X11Clipboard> clipboard_;
  std::shared_ptr<OwnKeyEvents> own_;
  std::unique_ptr<Connection> connection_;
  bool xtest_ = false;
  int xkb_event_ = -1;
  TypingMap map_;
  unsigned group_ = 0;
  unsigned locked_ = 0;
  std::vector<Spare> spares_;
  // What a key-down pressed, to be released by its key-up.
  std::map<std::u16string, std::vector<unsigned>> pressed_text_;
  std::map<std::uint16_t, std::vector<unsigned>> pressed_keys_;
};

}  // namespace platform::x11
