#include "platform/input.hpp"

#include <chrono>
#include <utility>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "platform/key_tap.hpp"

namespace platform::input {

namespace {

using namespace std::chrono_literals;

constexpr auto kBeforePasteShortcut = 50ms;
constexpr auto kBeforeRestore = 1200ms;
constexpr auto kInsideSingleKey = 10ms;

void block_for(const Desktop& desktop, rt::Duration d) {
  rt::sleep_for(d, std::stop_token{}, *desktop.clock);
}

// The clipboard takes text only as a C string.
Status check_clipboard_text(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  return {};
}

bool blank(std::string_view text) { return unicode_text::trim(text).empty(); }

void give_back_clipboard(const Desktop& desktop, const ClipboardSnapshot& snapshot);

// Whether the clipboard still holds what a paste wrote there: by the
// clipboard's own token for that write where it keeps one (a user who copied
// the very same text meanwhile has a clipboard of their own), else by the text.
bool still_ours(const Desktop& desktop, std::string_view text, std::optional<std::uint64_t> write) {
  if (write) return desktop.clipboard->own_write() == write;
  return read_pasteboard_text(desktop) == std::optional<std::string>(std::string(text));
}

SyntheticKeyEvent shortcut_event(std::uint16_t keycode, bool down, std::uint64_t flags) {
  SyntheticKeyEvent e;
  e.source = EventSource::CombinedSession;
  e.keycode = keycode;
  e.key_down = down;
  e.flags = flags;
  e.keyboard_type = kShortcutKeyboardType;
  return e;
}

}  // namespace

namespace {

// Waits for the caller's place in the insertion line, or for one taken here
// and kept in `own`.
Status wait_turn(const Desktop& desktop, const InsertionLine::Place* place, InsertionLine::Place& own) {
  if (place == nullptr) {
    own = InsertionLine::take(desktop.insertions);
    place = &own;
  }
  if (!place->wait(kInsertionLineBound)) return fail(std::string(kInsertionLineBusy));
  return {};
}

// The shortcut's keys, only while `reader` has the focus.
Result<PostedFor> send_shortcut_for(const Desktop& desktop, KeyReader reader, std::uint16_t keycode,
                                    std::uint64_t flags) {
  if (!desktop.input->open_source(EventSource::CombinedSession)) return fail("Failed to create event source");
  const std::uint64_t all = flags | key_flags::kNonCoalesced;
  const SyntheticKeyEvent keys[] = {shortcut_event(keycode, true, all), shortcut_event(keycode, false, all)};
  const PostedFor posted = desktop.input->post_for(reader, keys);
  if (posted == PostedFor::Failed) return fail(fmt::format("Failed to create key event (keycode={})", keycode));
  return posted;
}

Result<Pasted> paste_now(const Desktop& desktop, std::string_view text, bool restore,
                         std::optional<KeyReader> reader = std::nullopt) {
  if (auto valid = check_clipboard_text(text); !valid) return fail(valid.error());
  // The window the paste is for; a focus on none of the applications is
  // the caller's to refuse.
  const KeyReader window = reader ? *reader : desktop.input->application_reader().value_or(0);
  const std::uint64_t paste_number = desktop.paste_session->fetch_add(1);

  std::optional<ClipboardSnapshot> snapshot;
  if (restore) {
    auto taken = backup_clipboard(desktop);
    if (!taken.unrestorable.empty()) {
      logging::warn("[Clipboard] {} clipboard format(s) are too large to keep and will not be restored",
                    taken.unrestorable.size());
    }
    if (!taken.empty()) snapshot = std::move(taken);
  }
  if (auto written = write_pasteboard_text(desktop, text); !written) {
    if (snapshot) give_back_clipboard(desktop, *snapshot);
    return fail(written.error());
  }
  const std::optional<std::uint64_t> write = desktop.clipboard->own_write();
  // Every failure from here on puts the user's clipboard back, unless they
  // copied something meanwhile: the caller offers the text on the clipboard
  // itself when it wants to.
  auto give_back = [&] {
    if (!snapshot) return;
    if (still_ours(desktop, text, write)) {
      give_back_clipboard(desktop, *snapshot);
    } else {
      logging::debug("Skipped clipboard restore: clipboard changed");
    }
  };
  // The shortcut goes out once the target will be served the new text; the
  // fixed time is only the bound for a clipboard that cannot tell.
  if (!desktop.clipboard->wait_served(kBeforePasteShortcut, *desktop.clock)) {
    logging::debug("[Clipboard] The clipboard was not confirmed ours before the paste");
  }
  // Checked where the paste takes effect: the focus may have moved while
  // the clipboard was written.
  auto sent = send_shortcut_for(desktop, window, kKeycodeV, key_flags::kCommand);
  if (!sent) {
    give_back();
    return fail(sent.error());
  }
  if (*sent == PostedFor::ReaderLost) {
    logging::warn("[Clipboard] The window went or lost the focus before the paste: nothing was pasted");
    desktop.clipboard->give_back_other_selections(text);
    give_back();
    return Pasted{std::nullopt, true};
  }
  if (!restore) return Pasted{};
  return Pasted{PendingRestore{std::string(text), paste_number, std::move(snapshot), write}};
}

Result<TypedInsertion> type_now(const Desktop& desktop, std::string_view text, KeyReader reader = 0,
                                bool read_later = false) {
  if (!desktop.input->open_source(EventSource::HidSystem)) return fail("Failed to create event source");
  const std::u32string characters = unicode_text::decode_utf8(text);
  logging::info("[Input] Typing {} characters", characters.size());
  const TypedText typed =
      desktop.input->type(characters, desktop.insertions ? desktop.insertions->ending() : std::stop_token{}, reader);
  auto short_of = [&](TypedInsertion::Short why) {
    logging::warn("[Input] {} of {} characters typed; the rest is not typed ({})", typed.characters,
                  characters.size(),
                  why == TypedInsertion::Short::Ended        ? "the program ends"
                  : why == TypedInsertion::Short::NoWindow   ? "no application window has the focus"
                  : why == TypedInsertion::Short::WindowGone ? "the window went before it had read them"
                                                             : "the window went or lost the focus");
    return TypedInsertion{std::nullopt,
                          TypedInsertion::Stopped{why, typed.characters, typed.characters == characters.size()},
                          typed.layout_changed};
  };
  switch (typed.end) {
    case TypedText::End::Whole: {
      if (typed.reader_gone) return short_of(TypedInsertion::Short::WindowGone);
      TypedInsertion whole{std::nullopt, std::nullopt, typed.layout_changed};
      whole.unread = typed.unread;
      whole.sent = typed.characters;
      if (!read_later) await_reading(desktop, whole);
      return whole;
    }
    case TypedText::End::Failed:
      return fail("Failed to create key event");
    case TypedText::End::ReaderLost:
      return short_of(typed.reader_gone ? TypedInsertion::Short::WindowGone : TypedInsertion::Short::WindowLost);
    case TypedText::End::NoReader:
      return short_of(TypedInsertion::Short::NoWindow);
    case TypedText::End::Stopped:
      return short_of(TypedInsertion::Short::Ended);
    case TypedText::End::NeedsOtherWay:
    case TypedText::End::OutsideLayout:
      break;
  }
  // Wrong characters are worse than a paste: the rest goes in whole, and the
  // user's clipboard comes back after.
  if (!desktop.clipboard) return fail("Failed to type the text: the rest cannot be typed and there is no clipboard");
  logging::info("[Input] {} of {} characters typed; the rest goes in by paste", typed.characters,
                characters.size());
  auto rest = unicode_text::encode_utf8(std::u32string_view(characters).substr(typed.characters));
  // Only into the window the text was typed into.
  auto pasted = paste_now(desktop, rest, true, typed.reader);
  if (!pasted) return fail(pasted.error());
  if (pasted->window_lost) return short_of(TypedInsertion::Short::WindowLost);
  if (pasted->restore) finish_paste_restore(desktop, *pasted->restore);
  return TypedInsertion{typed.characters, std::nullopt, typed.layout_changed,
                        typed.end == TypedText::End::OutsideLayout ? TypedInsertion::PastedWhy::OutsideLayout
                                                                   : TypedInsertion::PastedWhy::Unconfirmed};
}

}  // namespace

Status paste_text(const Desktop& desktop, std::string_view text, bool restore, const InsertionLine::Place* place,
                  std::optional<KeyReader> reader) {
  auto pasted = paste_text_deferring_restore(desktop, text, restore, place, reader);
  if (!pasted) return fail(pasted.error());
  if (pasted->window_lost) return fail(std::string(kPasteWindowLost));
  if (pasted->restore) finish_paste_restore(desktop, *pasted->restore);
  return {};
}

Result<Pasted> paste_text_deferring_restore(const Desktop& desktop, std::string_view text, bool restore,
                                            const InsertionLine::Place* place, std::optional<KeyReader> reader) {
  if (blank(text)) return Pasted{};
  InsertionLine::Place own;
  if (auto turn = wait_turn(desktop, place, own); !turn) return fail(turn.error());
  return paste_now(desktop, text, restore, reader);
}

Status paste_shortcut_for(const Desktop& desktop, std::optional<KeyReader> reader) {
  const KeyReader window = reader ? *reader : desktop.input->application_reader().value_or(0);
  auto sent = send_shortcut_for(desktop, window, kKeycodeV, key_flags::kCommand);
  if (!sent) return fail(sent.error());
  if (*sent == PostedFor::ReaderLost) return fail(std::string(kPasteWindowLost));
  return {};
}

Status send_key_for(const Desktop& desktop, KeyReader reader, std::uint16_t keycode, std::uint64_t flags) {
  auto sent = send_shortcut_for(desktop, reader, keycode, flags);
  if (!sent) return fail(sent.error());
  if (*sent == PostedFor::ReaderLost) return fail(std::string(kKeysWindowLost));
  return {};
}

void finish_paste_restore(const Desktop& desktop, const PendingRestore& pending) {
  // Give the target application time to read the clipboard.
  block_for(desktop, kBeforeRestore);
  const bool newest = desktop.paste_session->load() == pending.paste_number + 1;
  if (!newest) {
    logging::debug("Skipped clipboard restore: paste session superseded");
    return;
  }
  // A selection the paste was also offered on comes back as the clipboard does.
  desktop.clipboard->give_back_other_selections(pending.text);
  if (!pending.snapshot) return;
  if (!still_ours(desktop, pending.text, pending.write)) {
    logging::debug("Skipped clipboard restore: clipboard changed");
  } else {
    give_back_clipboard(desktop, *pending.snapshot);
  }
}

Result<TypedInsertion> type_text(const Desktop& desktop, std::string_view text, const InsertionLine::Place* place,
                                 KeyReader reader, bool read_later) {
  InsertionLine::Place own;
  if (auto turn = wait_turn(desktop, place, own); !turn) return fail(turn.error());
  return type_now(desktop, text, reader, read_later);
}

void await_reading(const Desktop& desktop, TypedInsertion& typed) {
  if (!typed.unread) return;
  auto unread = std::move(typed.unread);
  const ReadOutcome read = unread->wait(desktop.insertions ? desktop.insertions->ending() : std::stop_token{});
  if (read.layout_changed) typed.layout_changed = true;
  if (read.reader_gone && !typed.stopped) {
    logging::warn("[Input] The window went before it had read the {} characters typed", typed.sent);
    typed.stopped = TypedInsertion::Stopped{TypedInsertion::Short::WindowGone, typed.sent, true};
  }
}

Status insert_text(const Desktop& desktop, std::string_view text, bool use_paste, bool restore_clipboard,
                   const InsertionLine::Place* place, std::optional<KeyReader> reader) {
  InsertionLine::Place own;
  if (auto turn = wait_turn(desktop, place, own); !turn) return fail(turn.error());
  if (!use_paste) {
    if (auto typed = type_now(desktop, text); !typed) return fail(typed.error());
    return {};
  }
  if (!blank(text)) {
    auto pasted = paste_now(desktop, text, restore_clipboard, reader);
    if (!pasted) return fail(pasted.error());
    if (pasted->window_lost) return fail(std::string(kPasteWindowLost));
    if (pasted->restore) finish_paste_restore(desktop, *pasted->restore);
  }
  if (!restore_clipboard) block_for(desktop, kBeforeRestore);
  return {};
}

ClipboardSnapshot backup_clipboard(const Desktop& desktop) {
  ClipboardSnapshot snapshot;
  auto& clipboard = *desktop.clipboard;
  const auto items = clipboard.item_types();
  for (std::size_t item = 0; item < items.size(); ++item) {
    for (const auto& raw_type : items[item]) {
      auto size = clipboard.item_data_size(item, raw_type);
      if (!size || *size == 0) continue;
      std::string type = unicode_text::sanitize_utf8(raw_type);
      if (*size > kMaxSnapshotEntryBytes) {
        snapshot.unrestorable.push_back(std::move(type));
        continue;
      }
      auto data = clipboard.item_data(item, raw_type);
      if (!data || data->empty() || data->size() > kMaxSnapshotEntryBytes) continue;
      snapshot.entries.push_back(ClipboardEntry{std::move(type), std::move(*data)});
    }
  }
  return snapshot;
}

Status restore_clipboard(const Desktop& desktop, const ClipboardSnapshot& snapshot) {
  auto report_unrestorable = [&]() -> Status {
    if (snapshot.unrestorable.empty()) return {};
    return fail(fmt::format("{} clipboard format(s) were too large to keep and could not be restored",
                            snapshot.unrestorable.size()));
  };
  if (snapshot.empty()) return report_unrestorable();

  std::vector<const ClipboardEntry*> kept;
  for (const auto& entry : snapshot.entries) {
    if (entry.type.find('\0') == std::string::npos) kept.push_back(&entry);
  }
  if (kept.empty()) return fail("No valid clipboard formats to restore");
  std::vector<std::string> types;
  for (const auto* entry : kept) types.push_back(entry->type);
  if (types.empty()) return fail("No valid clipboard types to restore");

  if (!desktop.clipboard->declare_types(types)) return fail("Failed to restore clipboard snapshot");
  int failures = 0;
  int successes = 0;
  for (const auto* entry : kept) {
    (desktop.clipboard->set_data(entry->type, entry->data) ? successes : failures)++;
  }
  if (failures > 0) logging::warn("Failed to restore {} clipboard format(s)", failures);
  if (successes == 0) return fail("Failed to restore clipboard snapshot");
  return report_unrestorable();
}

Status set_clipboard_text(const Desktop& desktop, std::string_view text) {
  return write_pasteboard_text(desktop, text);
}

std::optional<std::string> read_pasteboard_text(const Desktop& desktop) {
  auto text = desktop.clipboard->read_text();
  if (!text) return std::nullopt;
  return unicode_text::sanitize_utf8(*text);
}

Status write_pasteboard_text(const Desktop& desktop, std::string_view text) {
  // Checked before clearing, so a refused text leaves the user's clipboard alone.
  if (auto valid = check_clipboard_text(text); !valid) return valid;
  desktop.clipboard->clear();
  if (!desktop.clipboard->write_text(text)) return fail("Failed to write text to clipboard");
  return {};
}

Status send_key_with_flags(const Desktop& desktop, std::uint16_t keycode, std::uint64_t flags) {
  if (!desktop.input->open_source(EventSource::CombinedSession)) return fail("Failed to create event source");
  const std::uint64_t all = flags | key_flags::kNonCoalesced;
  if (!desktop.input->post(shortcut_event(keycode, true, all)) ||
      !desktop.input->post(shortcut_event(keycode, false, all))) {
    return fail(fmt::format("Failed to create key event (keycode={})", keycode));
  }
  return {};
}

Status send_single_key(const Desktop& desktop, std::uint16_t keycode) {
  if (!desktop.input->open_source(EventSource::CombinedSession)) return fail("Failed to create event source");
  auto down = shortcut_event(keycode, true, key_flags::kNonCoalesced);
  auto up = shortcut_event(keycode, false, key_flags::kNonCoalesced);
  if (keycode == kKeycodeTab) down.unicode = up.unicode = u"\t";
  if (!desktop.input->post(down)) return fail(fmt::format("Failed to create key down event (keycode={})", keycode));
  block_for(desktop, kInsideSingleKey);
  if (!desktop.input->post(up)) return fail(fmt::format("Failed to create key up event (keycode={})", keycode));
  return {};
}

Result<std::uint16_t> resolve_key(std::string_view name) {
  struct Row {
    std::string_view name;
    std::uint16_t code;
  };
  static constexpr Row kKeys[] = {
      {"a", 0},       {"b", 11},      {"c", 8},        {"d", 2},        {"e", 14},      {"f", 3},
      {"g", 5},       {"h", 4},       {"i", 34},       {"j", 38},       {"k", 40},      {"l", 37},
      {"m", 46},      {"n", 45},      {"o", 31},       {"p", 35},       {"q", 12},      {"r", 15},
      {"s", 1},       {"t", 17},      {"u", 32},       {"v", 9},        {"w", 13},      {"x", 7},
      {"y", 16},      {"z", 6},       {"f1", 122},     {"f2", 120},     {"f3", 99},     {"f4", 118},
      {"f5", 96},     {"f6", 97},     {"f7", 98},      {"f8", 100},     {"f9", 101},    {"f10", 109},
      {"f11", 103},   {"f12", 111},   {"enter", 36},   {"return", 36},  {"esc", 53},    {"escape", 53},
      {"tab", 48},    {"space", 49},  {"backspace", 51}, {"del", 117},  {"delete", 117}, {"up", 126},
      {"down", 125},  {"left", 123},  {"right", 124},  {"home", 115},   {"end", 119},   {"pageup", 116},
      {"pagedown", 121},
  };
  for (const auto& row : kKeys) {
    if (row.name == name) return row.code;
  }
  return fail(fmt::format("Unsupported key: '{}'", name));
}

Result<std::uint64_t> resolve_modifier(std::string_view name) {
  // "ctrl" is the Command key here: shortcuts are written the Windows way.
  if (name == "ctrl" || name == "cmd" || name == "win") return key_flags::kCommand;
  if (name == "alt") return key_flags::kAlternate;
  if (name == "shift") return key_flags::kShift;
  return fail(fmt::format("Unknown modifier: '{}'", name));
}

std::string normalize_modifier_name(std::string_view name) {
  if (name == "opt" || name == "option") return "alt";
  if (name == "meta" || name == "command") return "cmd";
  if (name == "control") return "ctrl";
  if (name == "super") return "win";
  return std::string(name);
}

Status simulate_hotkey(const Desktop& desktop, std::string_view shortcut) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto plus = shortcut.find('+', start);
    parts.push_back(shortcut.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() == 1) {
    auto code = resolve_key(parts.front());
    if (!code) return fail(code.error());
    return send_single_key(desktop, *code);
  }
  std::uint64_t flags = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto flag = resolve_modifier(normalize_modifier_name(parts[i]));
    if (!flag) return fail(flag.error());
    flags |= *flag;
  }
  auto code = resolve_key(parts.back());
  if (!code) return fail(code.error());
  return send_key_with_flags(desktop, *code, flags);
}

namespace {

void give_back_clipboard(const Desktop& desktop, const ClipboardSnapshot& snapshot) {
  if (auto restored = restore_clipboard(desktop, snapshot); !restored) {
    logging::warn("Failed to restore clipboard snapshot: {}", restored.error());
  }
}

}  // namespace

}  // namespace platform::input
