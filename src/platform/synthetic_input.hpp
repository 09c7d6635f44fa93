#pragma once
// Posting synthetic key events to the focused application.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform {

// Which event source an event comes from: shortcuts use the combined session
// state, typed characters the hardware state, so that held keys do not leak in.
enum class EventSource { CombinedSession, HidSystem };

struct SyntheticKeyEvent {
  EventSource source = EventSource::CombinedSession;
  std::uint16_t keycode = 0;
  bool key_down = true;
  std::uint64_t flags = 0;
  // Text the event carries in place of its key's own character (UTF-16 units).
  std::optional<std::u16string> unicode;
  std::optional<std::int64_t> keyboard_type;
};

// A window that reads keys, as the desktop names it; 0 where the desktop
// cannot tell windows apart.
using KeyReader = std::uint64_t;

// What became of keys a window had not yet shown it read.
struct ReadOutcome {
  // The keyboard map changed before it had: it may have read them as other
  // characters.
  bool layout_changed = false;
  // It went first: it may have read fewer than were sent.
  bool reader_gone = false;
};

// The keys of a text that its window has still to show it read. Waiting
// for that holds up no other text: it is done after the text's turn in the
// insertion line is over. Dropped unwaited, it waits for nothing.
class UnreadKeys {
 public:
  virtual ~UnreadKeys() = default;
  // Waits (bounded) until the window showed it read them or went.
  virtual ReadOutcome wait(std::stop_token stop) = 0;
};

// How far a text went in as typed keys.
struct TypedText {
  enum class End : std::uint8_t {
    Whole,
    // An event could not be created or posted.
    Failed,
    // The next character needs a key this desktop cannot make type it
    // without risking what the application still has to read of the keys
    // before: it must go in another way, with the rest of the text.
    NeedsOtherWay,
    // The window the text was typed for is gone or no longer has the focus:
    // the rest would go to whatever has it now.
    ReaderLost,
    // No application window had the focus as the text began (none, the
    // window manager's own, or this program's own windows).
    NoReader,
    // Asked to stop (the program ends): stopped between two pieces.
    Stopped,
    // The rest has more characters outside the keyboard layout than one text
    // rebinds keys for (each rebinding makes every application on the
    // desktop read the keyboard map again): it goes in another way.
    OutsideLayout,
  };
  // The characters from the start of the text that were typed.
  std::size_t characters = 0;
  End end = End::Whole;
  // The window the text was typed into (what the rest's paste is for).
  KeyReader reader = 0;
  // The keyboard map changed after keys of the text were handed to the
  // server and before the window showed it had read them: it may have read
  // them as other characters.
  bool layout_changed = false;
  // The window went before it showed it had read every key sent to it: it
  // may have read fewer than `characters`.
  bool reader_gone = false;
  // Keys of the whole text the window has still to show it read.
  std::shared_ptr<UnreadKeys> unread;
};

// Whether a window can still be given a text.
enum class WindowState : std::uint8_t {
  Shown,
  // It exists but is not on the screen: unmapped, minimised, on another
  // workspace.
  Hidden,
  Gone,
  // The desktop cannot tell.
  Unknown,
};

// How keys meant for one window went.
enum class PostedFor : std::uint8_t { Posted, Failed, ReaderLost };

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // False when no event source of that kind can be made.
  virtual bool open_source(EventSource source) = 0;
  // False when the event cannot be created or posted.
  virtual bool post(const SyntheticKeyEvent& event) = 0;
  // Types `text`, each character a key-down and a key-up carrying it, in
  // order, from the hardware-state source. This default posts the events
  // one by one. `stop` ends it before the next character. Given `only` (not
  // 0), the text goes to that window alone: where another has the focus as
  // it begins, nothing is typed (`ReaderLost`).
  virtual TypedText type(std::u32string_view text, std::stop_token stop, KeyReader only = 0);
  // The window that has the input focus when it is another application's:
  // none when the focus is on no window, the window manager's own window, or
  // one of this program's. A desktop that cannot tell names window 0.
  virtual std::optional<KeyReader> application_reader() { return KeyReader{0}; }
  // Whether `reader` still exists and is on the screen.
  virtual WindowState window_state(KeyReader) { return WindowState::Unknown; }
  // Whether `reader` is a terminal, where a line break runs a command.
  virtual bool is_terminal(KeyReader) { return false; }
  // Posts `events` (shortcut keys, not text) in order, only while `reader`
  // still exists and has the focus, checked as they go out; `reader` 0 is
  // not checked. This default cannot check.
  virtual PostedFor post_for(KeyReader reader, std::span<const SyntheticKeyEvent> events);
};

}  // namespace platform
