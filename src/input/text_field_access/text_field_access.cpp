#include "input/text_field_access/text_field_access.hpp"

#include <chrono>

#include "base/logging.hpp"
#include "input/text_field_access/accessibility.hpp"
#include "input/text_field_access/clipboard_fallback.hpp"
#include "platform/input.hpp"
#include "platform/key_tap.hpp"

namespace text_field_access {

namespace {
using namespace std::chrono_literals;

bool in_terminal(const platform::Desktop& desktop) { return desktop.focus && desktop.focus->frontmost_is_terminal(); }

// What is selected in a terminal, read without a keystroke: its copy key
// would reach the running program (Ctrl+C interrupts it).
TextFieldContent terminal_selection(const platform::Desktop& desktop) {
  std::optional<std::string> selected;
  if (desktop.clipboard) selected = desktop.clipboard->read_primary_text();
  if (selected && selected->empty()) selected.reset();
  return clipboard_fallback::fallback_content(clipboard_fallback::get_app_name(desktop), std::move(selected));
}

}  // namespace

Result<TextFieldContent> read_selection(const platform::Desktop& desktop) {
  auto ax = accessibility::read_selection(desktop);
  if (ax) return ax;
  if (in_terminal(desktop)) {
    logging::debug("[TextFieldAccess] AX read_selection failed: {}, reading the terminal's selection", ax.error());
    return terminal_selection(desktop);
  }
  logging::debug("[TextFieldAccess] AX read_selection failed: {}, trying clipboard fallback", ax.error());
  return clipboard_fallback::read_selection(desktop);
}

Result<TextFieldContent> read_all(const platform::Desktop& desktop) {
  auto ax = accessibility::read_all(desktop);
  if (ax) return ax;
  if (in_terminal(desktop)) return fail(std::string(kTerminalReadAll));
  logging::debug("[TextFieldAccess] AX read_all failed: {}, trying clipboard fallback", ax.error());
  return clipboard_fallback::read_all(desktop);
}

Status replace_selection(const platform::Desktop& desktop, std::string_view text) {
  if (in_terminal(desktop)) return fail(std::string(kTerminalWrite));
  auto ax = accessibility::replace_selection(desktop, text);
  if (ax) return ax;
  logging::debug("[TextFieldAccess] AX replace_selection failed: {}, trying clipboard fallback", ax.error());
  return clipboard_fallback::replace_selection(desktop, text);
}

Status replace_all(const platform::Desktop& desktop, std::string_view text) {
  if (in_terminal(desktop)) return fail(std::string(kTerminalWrite));
  auto ax = accessibility::replace_all(desktop, text);
  if (ax) return {};
  // Selecting all and pasting over a read-only field would change nothing and
  // report success, or worse, land in whatever takes the keystrokes.
  if (ax.error().not_editable) return fail(std::move(ax.error().message));
  logging::debug("[TextFieldAccess] AX replace_all failed: {}, trying clipboard fallback", ax.error().message);
  // Select-all and the paste go to one window: the paste must not land in
  // another that took the focus between them.
  const platform::KeyReader window = desktop.input->application_reader().value_or(0);
  if (auto selected = platform::input::send_key_for(desktop, window, platform::input::kKeycodeA,
                                                    platform::key_flags::kCommand);
      !selected) {
    return fail(fmt::format("Failed to simulate Cmd+A: {}", selected.error()));
  }
  rt::sleep_for(100ms, std::stop_token{}, *desktop.clock);
  return clipboard_fallback::replace_selection(desktop, text, window);
}

Status insert_at_cursor(const platform::Desktop& desktop, std::string_view text) {
  if (in_terminal(desktop)) return fail(std::string(kTerminalWrite));
  // Setting the selected text inserts at the caret when nothing is selected.
  auto ax = accessibility::replace_selection(desktop, text);
  if (ax) return ax;
  logging::debug("[TextFieldAccess] AX insert_at_cursor failed: {}, trying clipboard fallback", ax.error());
  return clipboard_fallback::insert_at_cursor(desktop, text);
}

Result<TextFieldContent> get_info(const platform::Desktop& desktop) {
  auto ax = accessibility::get_info(desktop);
  if (ax) return ax;
  logging::debug("[TextFieldAccess] AX get_info failed: {}, trying clipboard fallback", ax.error());
  return clipboard_fallback::fallback_content(clipboard_fallback::get_app_name(desktop), std::nullopt);
}

}  // namespace text_field_access
