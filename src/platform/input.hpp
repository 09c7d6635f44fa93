#pragma once
// Putting text into the focused application and the clipboard work around it:
// a simulated paste (text on the clipboard, then Cmd+V, optionally followed by
// putting the user's clipboard back), typing one Unicode key pair per
// character, clipboard snapshots, and key shortcuts given as text ("cmd+v").
//
// Every operation blocks its calling thread for its waits on the desktop's
// clock (until the clipboard serves the new text before the paste shortcut,
// at most 50 ms; 1.2 s before a clipboard restore, 10 ms inside a single key);
// run it on a blocking pool or a task, never on a thread that must stay
// responsive.
//
// Texts go into the focused application one at a time, in the order their
// places in the desktop's insertion line were taken: a text typed while
// another goes in would be mixed into it letter by letter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/desktop.hpp"

namespace platform {


struct ClipboardEntry {
  std::string type;
  std::string data;
  bool operator==(const ClipboardEntry&) const = default;
};

// A copy of the clipboard as a flat list of (type, bytes), item after item.
struct ClipboardSnapshot {
  std::vector<ClipboardEntry> entries;
  // Types that held data over the size limit: the snapshot cannot give them back.
  std::vector<std::string> unrestorable;
  bool empty() const { return entries.empty(); }
};

namespace input {

inline constexpr std::size_t kMaxSnapshotEntryBytes = 52'428'800;  // 50 MiB
inline constexpr std::uint16_t kKeycodeA = 0;
inline constexpr std::uint16_t kKeycodeC = 8;
inline constexpr std::uint16_t kKeycodeV = 9;
inline constexpr std::uint16_t kKeycodeTab = 48;
inline constexpr std::int64_t kShortcutKeyboardType = 42;
// The longest wait for the texts before to go in.
inline constexpr auto kInsertionLineBound = std::chrono::seconds(120);
inline constexpr std::string_view kInsertionLineBusy = "Another text is still being inserted";

inline constexpr std::string_view kLogRestoreFailed = "Failed to restore clipboard snapshot: {}";
inline constexpr std::string_view kLogClipboardChanged =
    "Skipped clipboard restore: clipboard changed";
inline constexpr std::string_view kLogSessionSuperseded =
    "Skipped clipboard restore: paste session superseded";

// The functions that insert text take a place in the desktop's insertion
// line and wait for their turn; given `place`, they wait for that one, which
// the caller took earlier (and gives up after).

// Pastes `text` with Cmd+V. With `restore`, the clipboard taken before is put
// back 1.2 s later, but only while this is still the newest paste and the
// clipboard still holds what it wrote (nobody copied anything since, not even
// the same text). A text that is only white space is a
// success that touches nothing. The shortcut goes only to the window in front
// as the paste began (checked as it goes out); else nothing is pasted and
// the paste fails with kPasteWindowLost. Given `reader` (the window a caller
// checked before its turn came), the shortcut goes only to that one.
Status paste_text(const Desktop& desktop, std::string_view text, bool restore,
                  const InsertionLine::Place* place = nullptr, std::optional<KeyReader> reader = std::nullopt);

// A paste whose clipboard restore is still due.
struct PendingRestore {
  std::string text;
  std::uint64_t paste_number = 0;
  std::optional<ClipboardSnapshot> snapshot;  // none: the clipboard was empty
  // The clipboard's token for the paste's write (none where it keeps none):
  // the restore goes ahead only while the clipboard holds that very write.
  std::optional<std::uint64_t> write;
};
// How a paste went.
struct Pasted {
  // The clipboard restore still due (none without `restore` or for a blank text).
  std::optional<PendingRestore> restore;
  // The window the paste was for went or lost the focus before its shortcut
  // went out: nothing was pasted, and the user's clipboard is back.
  bool window_lost = false;
};
inline constexpr std::string_view kPasteWindowLost =
    "The window the text was for closed or lost the focus before it was pasted";
// paste_text up to and including the shortcut; the restore it would wait for
// is handed back instead, so that a caller can run it where its 1.2 s wait
// holds nothing up. The shortcut goes only to `reader` (by default the
// application window in front as the paste begins).
Result<Pasted> paste_text_deferring_restore(const Desktop& desktop, std::string_view text, bool restore,
                                            const InsertionLine::Place* place = nullptr,
                                            std::optional<KeyReader> reader = std::nullopt);
// The rest of paste_text: waits 1.2 s, then puts the clipboard back under the
// same conditions.
void finish_paste_restore(const Desktop& desktop, const PendingRestore& pending);

// The paste shortcut alone, for what the clipboard holds already, sent only
// to `reader` (by default the application window in front now); fails with
// kPasteWindowLost when that window went or lost the focus first.
Status paste_shortcut_for(const Desktop& desktop, std::optional<KeyReader> reader = std::nullopt);
inline constexpr std::string_view kKeysWindowLost =
    "The window the keys were for closed or lost the focus before they went out";
// A shortcut's keys sent only to `reader`; fails with kKeysWindowLost when
// that window went or lost the focus first.
Status send_key_for(const Desktop& desktop, KeyReader reader, std::uint16_t keycode, std::uint64_t flags);

// How a typed text went in.
struct TypedInsertion {
  // From this character on (counted as Unicode scalars) the text was pasted,
  // the user's clipboard given back after: the desktop could not type it
  // without risking wrong characters. None: every character was typed.
  std::optional<std::size_t> pasted_from;
  // The text stopped short: why, and how many characters (from its start)
  // had gone in. None: it went in whole.
  enum class Short : std::uint8_t {
    // The window it was for went or lost the focus while it was typed.
    WindowLost,
    // No application window had the focus as it began.
    NoWindow,
    // The program ended meanwhile.
    Ended,
    // The window it was for went before it showed it had read the keys
    // sent to it (`arrived` counts those sent: it may have read fewer).
    WindowGone,
    // The window it was spoken into closed, or was hidden (unmapped,
    // minimised), before it went in: it went nowhere.
    SpokenWindowGone,
    SpokenWindowHidden,
    // The focus moved on to a terminal it was not spoken into, and it holds
    // a line break, which would run there as a command: it went nowhere.
    LineBreakIntoTerminal,
  };
  struct Stopped {
    Short why = Short::WindowLost;
    std::size_t arrived = 0;
    // Every character was sent (`WindowGone` after the last key).
    bool sent_all = false;
  };
  std::optional<Stopped> stopped;
  // The keyboard layout changed before the window had read the keys typed:
  // what arrived may be other characters.
  bool layout_changed = false;
  // Why the rest was pasted: the window could not show it read what was
  // typed, or the rest has too many characters outside the keyboard layout.
  enum class PastedWhy : std::uint8_t { Unconfirmed, OutsideLayout };
  PastedWhy pasted_why = PastedWhy::Unconfirmed;
  // The keys the window has still to show it read, where the caller asked
  // to wait for that itself (`await_reading`).
  std::shared_ptr<UnreadKeys> unread;
  // How many characters went out (Unicode scalars).
  std::size_t sent = 0;
};
// Waits until the window read what `typed` sent it, and takes in what became
// of it: a window that went first stops the text short, a keyboard map
// changed meanwhile marks it. Holds no place in the insertion line.
void await_reading(const Desktop& desktop, TypedInsertion& typed);
// Types `text` character by character, with no pause between characters,
// into the window that has the focus as it begins and nowhere else: the text
// stops short (`stopped`) where that window goes or loses the focus, or
// where the desktop's insertion line ends. Given `reader`, that window must
// be the one with the focus as it begins. With `read_later`, the wait for the
// window to read the keys is handed back in `unread`, for after the text's
// place in the line is given up.
Result<TypedInsertion> type_text(const Desktop& desktop, std::string_view text,
                                 const InsertionLine::Place* place = nullptr, KeyReader reader = 0,
                                 bool read_later = false);
// Paste or type. After a paste without restore it waits 1.2 s, so that a caller
// that touches the clipboard next does so after the target took the text.
// Given `reader`, a paste goes only to that window.
Status insert_text(const Desktop& desktop, std::string_view text, bool use_paste, bool restore_clipboard,
                   const InsertionLine::Place* place = nullptr, std::optional<KeyReader> reader = std::nullopt);

// Never fails; data of 0 bytes or over 50 MiB is left out (the latter listed
// as unrestorable).
ClipboardSnapshot backup_clipboard(const Desktop& desktop);
// Puts a snapshot back as one item holding all its types. Fails, after putting
// back what it can, when the snapshot left out data it cannot give back.
Status restore_clipboard(const Desktop& desktop, const ClipboardSnapshot& snapshot);
Status set_clipboard_text(const Desktop& desktop, std::string_view text);
// The clipboard's plain text (invalid UTF-8 replaced), if any.
std::optional<std::string> read_pasteboard_text(const Desktop& desktop);
// Replaces the clipboard with `text`. A text the clipboard cannot take is
// refused before anything is cleared.
Status write_pasteboard_text(const Desktop& desktop, std::string_view text);

Status send_key_with_flags(const Desktop& desktop, std::uint16_t keycode, std::uint64_t flags);
// One key without modifiers, whatever the user holds; 10 ms between down and up.
Status send_single_key(const Desktop& desktop, std::uint16_t keycode);
Result<std::uint16_t> resolve_key(std::string_view name);
Result<std::uint64_t> resolve_modifier(std::string_view name);
std::string normalize_modifier_name(std::string_view name);
// "cmd+v", "ctrl+shift+a", "tab": modifiers, then one key, joined by "+".
Status simulate_hotkey(const Desktop& desktop, std::string_view shortcut);

}  // namespace input
}  // namespace platform
