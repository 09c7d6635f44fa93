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
// An application reads a key code through its own copy of the map, which it
// fetches again only when it gets to the change in its queue: a spare code is
// bound to another character only once every window that was sent it has
// shown that it read those keys (it answered a ping sent after them), or is
// gone. Where no window can show it, the rest of the text is left for another
// way in (`TypedText::End::NeedsOtherWay`) rather than typed as the wrong
// characters. Every binding is a keyboard map change that each client on the
// desktop (the window manager first) takes in at some cost: a text binds at
// most `kBindingsPerText` codes, and its rest past them goes in another way
// (`TypedText::End::OutsideLayout`). The spare codes this process binds are listed on the root
// window, given back when it ends (`give_back_spares`, called on every exit
// path the program controls), and taken back at the next start when an
// earlier run could not give them back.
//
// A text goes to the server in pieces, each while the server serves only
// this process, so that nothing else acts between the check that the window
// the text is for still has the focus and the piece's last key: a window
// closed or a focus moved between two pieces ends the typing there
// (`TypedText::End::ReaderLost`), never a character or a line break typed
// into the next window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/linux/x11_own_keys.hpp"
#include "platform/synthetic_input.hpp"
#include "rt/mutex.hpp"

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
// The spare code bindings one typed text may make: more than there are
// spare codes on a common layout, so that a text of a few dozen characters
// outside it is still typed whole, and few enough that the window manager
// takes them all in within about a second.
inline constexpr std::size_t kBindingsPerText = 32;

// Thread-safe.
class X11SyntheticInput final : public SyntheticInput, public std::enable_shared_from_this<X11SyntheticInput> {
 public:
  // `own` is the record the process's key tap reads. `clipboard` (may be
  // null) serves the primary selection for the terminals that paste from it.
  explicit X11SyntheticInput(std::shared_ptr<OwnKeyEvents> own, std::shared_ptr<X11Clipboard> clipboard = nullptr,
                             ReadWaits waits = {});
  ~X11SyntheticInput() override;
  bool open_source(EventSource source) override;
  bool post(const SyntheticKeyEvent& event) override;
  TypedText type(std::u32string_view text, std::stop_token stop, KeyReader only = 0) override;
  std::optional<KeyReader> application_reader() override EXCLUDES(mutex_);
  WindowState window_state(KeyReader reader) override EXCLUDES(mutex_);
  bool is_terminal(KeyReader reader) override EXCLUDES(mutex_);
  PostedFor post_for(KeyReader reader, std::span<const SyntheticKeyEvent> events) override EXCLUDES(mutex_);
  // Unmaps every spare key code this process bound; typing binds them again
  // when it needs them.
  void give_back_spares() EXCLUDES(mutex_);

  // What a key typed: its keysyms, or the character a spare code was bound
  // to. A map loaded anew that binds it alike (the server's own copy as the
  // keyboard that types switches) changes nothing.
  struct TypedKey {
    std::vector<KeySym> syms;
    KeySym spare = 0;
  };
  // A whole text's keys its window has still to show it read, watched for
  // map changes meanwhile.
  struct Watch {
    WindowId reader = 0;
    std::size_t characters = 0;
    std::map<unsigned, TypedKey> typed;
    bool changed = false;
    // It answers pings; one that cannot is watched for a while instead.
    bool answers = true;
  };
  // Waits, holding nothing the next text needs, until the window read the
  // keys `watch` names or went.
  ReadOutcome await_read(const std::shared_ptr<Watch>& watch, std::stop_token stop) EXCLUDES(mutex_);
  void drop_watch(const std::shared_ptr<Watch>& watch) EXCLUDES(mutex_);

 private:
  struct Spare {
    unsigned x_keycode = 0;
    KeySym sym = 0;  // 0: free
    std::chrono::steady_clock::time_point used{};
    // The windows sent this code under its binding that have not shown
    // since that they read it.
    std::vector<WindowId> unread;
    // One of them cannot show it (it answers no ping): the code stays bound
    // until that window is gone.
    bool held = false;
  };
  // Why a character has no key.
  enum class NoKey {
    Unsafe,
    Missing,
    // It needs a spare code bound anew, and the text has had its share.
    Bounded,
  };
  bool connect_locked() REQUIRES(mutex_);
  // What the server reported changed of what a key types.
  struct Changes {
    // The keyboard map, by another client (a new layout loaded, a key or a
    // modifier remapped): not a spare code's binding of ours.
    bool map = false;
    // The layout (group) or a lock switched.
    bool state = false;
  };
  // Takes in the keyboard map, layout and lock changes the server reported.
  Changes follow_changes_locked() REQUIRES(mutex_);
  void refresh_map_locked() REQUIRES(mutex_);
  void reclaim_left_over_locked() REQUIRES(mutex_);
  void mark_spares_locked() REQUIRES(mutex_);
  void give_back_spares_locked() REQUIRES(mutex_);
  bool post_text_locked(const SyntheticKeyEvent& event, WindowId reader) REQUIRES(mutex_);
  bool post_key_locked(const SyntheticKeyEvent& event) REQUIRES(mutex_);
  // The keys a shortcut's key-down presses, after what it needs first (a
  // terminal's paste takes the primary selection); none when it cannot be
  // made, empty when it is done without keys.
  std::optional<std::vector<unsigned>> shortcut_keys_locked(const SyntheticKeyEvent& event) REQUIRES(mutex_);
  void press_locked(std::vector<unsigned> codes, std::uint16_t keycode) REQUIRES(mutex_);
  void release_locked(std::uint16_t keycode) REQUIRES(mutex_);
  // The key and modifiers that type `c` for `reader`; a spare code is bound
  // for it when needed and safe.
  // A reader that cannot show what it read binds at most a third of the
  // spare codes, so that the others stay free for windows that can.
  // Without `may_bind` no spare code is bound anew.
  std::expected<TypingMap::Stroke, NoKey> stroke_for_locked(char32_t c, WindowId reader, bool reader_answers,
                                                            bool may_bind = true) REQUIRES(mutex_);
  std::expected<TypingMap::Stroke, NoKey> spare_for_locked(KeySym sym, WindowId reader, bool reader_answers,
                                                           bool may_bind) REQUIRES(mutex_);
  // Whether `window` can show that it read its keys: it answers pings.
  bool answers_pings_locked(WindowId window) REQUIRES(mutex_);
  // Asks the windows that have not shown they read their spare codes; true
  // when some spare is free to bind again afterwards.
  // `confirmed` gets the windows that showed it.
  // Each window gets `bound` to answer; `stop` ends the wait.
  bool confirm_reads_locked(std::vector<WindowId>* confirmed = nullptr,
                            std::chrono::milliseconds bound = std::chrono::milliseconds(2000), std::stop_token stop = {})
      REQUIRES(mutex_);
  // Whether `window` has read every event sent to it so far: it answered a
  // ping within `bound` (Read); it is gone, and what it read before is not
  // known (Gone); or it cannot tell (no ping), does not answer, or `stop`
  // is asked first (Unknown).
  enum class ReadAnswer : std::uint8_t { Read, Gone, Unknown };
  ReadAnswer window_read_all_locked(WindowId window, std::chrono::milliseconds bound, std::stop_token stop = {})
      REQUIRES(mutex_);
  // The same through `pings`, a connection of the caller's own; `serial`
  // names the ping.
  static ReadAnswer read_all_on(Connection& pings, WindowId window, std::chrono::milliseconds bound,
                                std::stop_token stop, unsigned long serial);
  // For a window that cannot show what it read: Gone when it goes within
  // `bound`, else Unknown once that has passed.
  static ReadAnswer watch_on(Connection& watcher, WindowId window, std::chrono::milliseconds bound,
                             std::stop_token stop);
  bool window_exists_locked(WindowId window) REQUIRES(mutex_);
  // Whether a key of `typed` types something else under the map now.
  bool typed_other_locked(const std::map<unsigned, TypedKey>& typed) REQUIRES(mutex_);
  // Takes in that `window` read its keys (or went): its spare codes may be bound anew.
  void mark_read_locked(WindowId window) REQUIRES(mutex_);
  void release_held_modifiers_locked() REQUIRES(mutex_);
  // Whether the keys posted now go to `reader`: it still exists and the
  // server's input focus is in it (asked, not remembered).
  bool reader_has_focus_locked(WindowId reader) REQUIRES(mutex_);
  // The window that reads typed keys now: the active one, else the focus's top level.
  WindowId reader_locked() REQUIRES(mutex_);
  // The child of the root that holds the input focus; none when the focus
  // is on no window (none, the root, the pointer's).
  WindowId focus_top_level_locked() REQUIRES(mutex_);
  // Whether `window` is another application's: not none, not the window
  // manager's own, not one of this process's.
  bool is_application_window_locked(WindowId window) REQUIRES(mutex_);
  unsigned key_for_locked(KeySym sym) REQUIRES(mutex_);
  void fake(unsigned x_keycode, bool down) REQUIRES(mutex_);

  rt::Mutex mutex_;
  std::shared_ptr<X11Clipboard> clipboard_;
  std::shared_ptr<OwnKeyEvents> own_;
  const ReadWaits waits_;
  std::unique_ptr<Connection> connection_ GUARDED_BY(mutex_);
  // Sends pings and gets their answers, which come through the root window.
  std::unique_ptr<Connection> pings_ GUARDED_BY(mutex_);
  unsigned long ping_serial_ GUARDED_BY(mutex_) = 0;
  bool xtest_ GUARDED_BY(mutex_) = false;
  int xkb_event_ GUARDED_BY(mutex_) = -1;
  TypingMap map_ GUARDED_BY(mutex_);
  unsigned group_ GUARDED_BY(mutex_) = 0;
  unsigned locked_ GUARDED_BY(mutex_) = 0;
  std::vector<Spare> spares_ GUARDED_BY(mutex_);
  // Spare codes bound so far: each binding is a keyboard map change that
  // every client on the desktop takes in.
  std::size_t bindings_ GUARDED_BY(mutex_) = 0;
  // What a key-down pressed, to be released by its key-up.
  std::map<std::u16string, std::vector<unsigned>> pressed_text_ GUARDED_BY(mutex_);
  std::map<std::uint16_t, std::vector<unsigned>> pressed_keys_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Watch>> watches_ GUARDED_BY(mutex_);
};

}  // namespace platform::x11
