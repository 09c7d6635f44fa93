#pragma once
// Posting synthetic key events to the focused application.
#include <cstddef>
#include <cstdint>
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
  // one by one. `stop` ends it before the next character.
  virtual TypedText type(std::u32string_view text, std::stop_token stop);
  // The window that has the input focus when it is another application's:
  // none when the focus is on no window, the window manager's own window, or
  // one of this program's. A desktop that cannot tell names window 0.
  virtual std::optional<KeyReader> application_reader() { return KeyReader{0}; }
  // Posts `events` (shortcut keys, not text) in order, only while `reader`
  // still exists and has the focus, checked as they go out; `reader` 0 is
  // not checked. This default cannot check.
  virtual PostedFor post_for(KeyReader reader, std::span<const SyntheticKeyEvent> events);
};

}  // namespace platform
