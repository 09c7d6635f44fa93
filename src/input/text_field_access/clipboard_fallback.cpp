#include "input/text_field_access/clipboard_fallback.hpp"

#include <chrono>

#include "base/logging.hpp"
#include "platform/input.hpp"
#include "platform/key_tap.hpp"

namespace text_field_access::clipboard_fallback {

namespace {

using namespace std::chrono_literals;
namespace input = platform::input;

constexpr std::uint16_t kKeycodeRightArrow = 124;

void wait(const platform::Desktop& desktop, rt::Duration d) {
  rt::sleep_for(d, std::stop_token{}, *desktop.clock);
}

// Puts the user's clipboard back. A clipboard that was empty is not left
// holding the marker, which the user would paste as invisible characters.
void put_back(const platform::Desktop& desktop, const platform::ClipboardSnapshot& snapshot) {
  if (snapshot.empty() && snapshot.unrestorable.empty()) {
    if (input::read_pasteboard_text(desktop) == std::optional<std::string>(std::string(kClipboardMarker))) {
      desktop.clipboard->clear();
    }
    return;
  }
  if (auto restored = input::restore_clipboard(desktop, snapshot); !restored) {
    logging::warn("[TextFieldAccess/Fallback] Failed to restore clipboard: {}", restored.error());
  }
}

Status copy(const platform::Desktop& desktop) {
  if (auto sent = input::send_key_with_flags(desktop, input::kKeycodeC, platform::key_flags::kCommand); !sent) {
    return fail(fmt::format("Failed to simulate Cmd+C: {}", sent.error()));
  }
  return {};
}

struct SelectionRead {
  std::string app_name;
  platform::ClipboardSnapshot snapshot;
  std::optional<std::string> selected;
};

// Marker, Cmd+C, read. On failure the clipboard has already been put back.
Result<SelectionRead> copy_selection(const platform::Desktop& desktop) {
  SelectionRead read;
  read.app_name = get_app_name(desktop);
  read.snapshot = input::backup_clipboard(desktop);
  if (auto marked = input::write_pasteboard_text(desktop, kClipboardMarker); !marked) {
    put_back(desktop, read.snapshot);
    return fail(fmt::format("Failed to set clipboard marker: {}", marked.error()));
  }
  wait(desktop, 30ms);
  if (auto copied = copy(desktop); !copied) {
    put_back(desktop, read.snapshot);
    return fail(copied.error());
  }
  wait(desktop, 200ms);
  read.selected = read_clipboard_text(desktop);
  return read;
}

// The paste's own restore: the user's clipboard comes back only while it
// still holds this paste's text, never over something copied meanwhile.
Status paste(const platform::Desktop& desktop, std::string_view text, std::string_view what,
             std::optional<platform::KeyReader> reader = std::nullopt) {
  if (auto pasted = input::insert_text(desktop, text, true, true, nullptr, reader); !pasted) {
    return fail(fmt::format("Failed to paste: {}", pasted.error()));
  }
  logging::debug("[TextFieldAccess/Fallback] {}: {} chars", what, text.size());
  return {};
}

}  // namespace

TextFieldContent fallback_content(std::string app_name, std::optional<std::string> selected,
                                  std::optional<std::string> full) {
  TextFieldContent content;
  content.app_name = std::move(app_name);
  content.text = std::move(full);
  content.selected_text = std::move(selected);
  content.editable = true;
  content.method = AccessMethod::ClipboardFallback;
  return content;
}

std::string get_app_name(const platform::Desktop& desktop) {
  return desktop.focus->frontmost_app_name().value_or("Unknown");
}

std::optional<std::string> read_clipboard_text(const platform::Desktop& desktop) {
  auto text = input::read_pasteboard_text(desktop);
  if (!text || text->empty() || *text == kClipboardMarker) return std::nullopt;
  return text;
}

Result<TextFieldContent> read_selection(const platform::Desktop& desktop) {
  auto read = copy_selection(desktop);
  if (!read) return fail(read.error());
  put_back(desktop, read->snapshot);
  logging::debug("[TextFieldAccess/Fallback] read_selection: app={}, selected={} chars", read->app_name,
                 read->selected ? read->selected->size() : 0);
  return fallback_content(std::move(read->app_name), std::move(read->selected));
}

Result<TextFieldContent> read_all(const platform::Desktop& desktop) {
  auto read = copy_selection(desktop);
  if (!read) return fail(read.error());
  if (read->selected) {
    // Select-all would lose the user's selection and caret, and a following
    // replace_selection would write over the whole field: with a selection
    // the whole text stays unread.
    put_back(desktop, read->snapshot);
    logging::debug("[TextFieldAccess/Fallback] read_all: app={}, selected={} chars, full text not read",
                   read->app_name, read->selected->size());
    return fallback_content(std::move(read->app_name), std::move(read->selected));
  }
  if (auto selected_all = input::send_key_with_flags(desktop, input::kKeycodeA, platform::key_flags::kCommand);
      !selected_all) {
    put_back(desktop, read->snapshot);
    return fail(fmt::format("Failed to simulate Cmd+A: {}", selected_all.error()));
  }
  wait(desktop, 100ms);
  if (auto copied = copy(desktop); !copied) {
    put_back(desktop, read->snapshot);
    return fail(copied.error());
  }
  wait(desktop, 300ms);
  auto full = read_clipboard_text(desktop);
  put_back(desktop, read->snapshot);
  // Cmd+A left the whole field selected; the next keystroke would replace it.
  if (auto collapsed = input::send_single_key(desktop, kKeycodeRightArrow); !collapsed) {
    logging::warn("[TextFieldAccess/Fallback] Failed to collapse the selection: {}", collapsed.error());
  }
  logging::debug("[TextFieldAccess/Fallback] read_all: app={}, full={} chars, selected={} chars", read->app_name,
                 full ? full->size() : 0, read->selected ? read->selected->size() : 0);
  return fallback_content(std::move(read->app_name), std::move(read->selected), std::move(full));
}

Status replace_selection(const platform::Desktop& desktop, std::string_view text,
                         std::optional<platform::KeyReader> reader) {
  return paste(desktop, text, "replace_selection", reader);
}

Status insert_at_cursor(const platform::Desktop& desktop, std::string_view text) {
  return paste(desktop, text, "insert_at_cursor");
}

}  // namespace text_field_access::clipboard_fallback
