#include "agent/tools/text_field.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tools/clipboard.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_text.hpp"
#include "base/unicode_text.hpp"
#include "base/visible_text.hpp"
#include "rt/clock.hpp"

namespace agent::tools::text_field {
namespace {

using nlohmann::json;
using types::ToolParameterSchema;
using types::ToolResult;

constexpr std::string_view kActions[] = {"read_selection", "read_all",         "replace_selection",
                                         "replace_all",    "insert_at_cursor", "get_info"};

std::size_t chars_of(const std::optional<std::string>& text) { return text ? unicode_text::count_chars(*text) : 0; }

VerificationOutcome verify_text_in_field(const TextFieldAccess& access, std::string_view written, rt::Clock& clock,
                                         std::stop_token stop) {
  auto expected = normalize_for_verification(written);
  if (expected.empty()) return {false, "whitespace-only text"};
  rt::sleep_for(kReadBackDelay, stop, clock);
  if (!access.passive_read_all) return {false, "passive read-back unavailable: no accessibility read"};
  auto read = access.passive_read_all();
  if (!read) return {false, "passive read-back unavailable: " + read.error()};
  auto actual = normalize_for_verification(read->full_text.value_or(""));
  if (actual.find(expected) != std::string::npos) return {};
  return {true, fmt::format("Write reported success but the text is NOT in the focused field (field now has {} "
                            "chars). Focus may have moved or the app rejected the change. Use read_all to inspect "
                            "the field before retrying, or tell the user via respond(notify).",
                            unicode_text::count_chars(actual))};
}

// A write lands in whatever window is in front: it goes ahead only while
// that is still the window the request was spoken in.
Status check_write_target(const types::ToolContext& context) {
  const auto* host = context.app.tools.get();
  std::optional<config::FocusInfo> now;
  if (host && host->frontmost_focus) {
    if (auto focus = host->frontmost_focus()) now = std::move(*focus);
  }
  switch (config::match_window(context.request_focus, now)) {
    case config::WindowMatch::Same:
      return {};
    case config::WindowMatch::Unknown:
      return fail(
          "Nothing was written: the window in front could not be confirmed to be the one the request was spoken in. "
          "Tell the user via respond(notify) instead.");
    case config::WindowMatch::Changed:
      break;
  }
  return fail(fmt::format("Nothing was written: the window in front ({}) is not the one the request was spoken in "
                          "({}); the user has moved on. Tell the user via respond(notify) instead.",
                          now->app_name, context.request_focus->app_name));
}

}  // namespace

void normalize_typographic_chars(std::string_view text, std::string& out) {
  for (char32_t c : unicode_text::decode_utf8(text)) {
    switch (c) {
      case U'\u2013': case U'\u2014': out += '-'; break;
      case U'\u2018': case U'\u2019': out += '\''; break;
      case U'\u201C': case U'\u201D': out += '"'; break;
      default: out += unicode_text::encode_utf8(std::u32string_view(&c, 1));
    }
  }
}

std::string normalize_for_verification(std::string_view text) {
  std::string mapped;
  normalize_typographic_chars(text, mapped);
  std::string out;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += unicode_text::encode_utf8(piece);
    piece.clear();
  };
  for (char32_t c : unicode_text::decode_utf8(mapped)) {
    if (unicode_text::is_space(c)) {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

types::ToolDefinition TextFieldTool::definition() const {
  constexpr std::string_view kDescription =
      "Read or modify text in the focused input field of the active application. Uses Accessibility API with "
      "clipboard fallback.\n"
      "\n"
      "ACTIONS:\n"
      "- read_selection: Read highlighted text. Returns empty if nothing selected.\n"
      "- read_all: Read entire field content + selection info.\n"
      "- replace_selection: Replace highlighted portion (requires text param).\n"
      "- replace_all: Replace entire field content (requires text param).\n"
      "- insert_at_cursor: Insert at cursor position (requires text param).\n"
      "- get_info: Get field metadata (app name, editability).\n"
      "\n"
      "This is not the default delivery path for generated body text. For simple drafting, replying, translating, "
      "answering, or single-field filling, normally return the body text directly and let the outer pipeline insert "
      "it at the current cursor. Use text_field only when you need to read, replace, insert, or inspect existing "
      "field content.\n"
      "\n"
      "Use read_selection when the user asks to rewrite, translate, or modify the selected text. Use read_all when "
      "you need full context of what the user is typing.";
  return {"text_field", std::string(kDescription),
          parameters_schema(
              {{"action", ToolParameterSchema::string_enum("Action to perform on the focused text field",
                                                           {kActions[0].data(), kActions[1].data(), kActions[2].data(),
                                                            kActions[3].data(), kActions[4].data(),
                                                            kActions[5].data()})},
               {"text", ToolParameterSchema::string(
                            "Required for replace_selection, replace_all, insert_at_cursor. Ignored for read actions.")}},
              {"action"})};
}

Result<ToolResult> TextFieldTool::execute(json arguments, const types::ToolContext& context,
                                          std::stop_token stop) const {
  auto action = string_argument(arguments, "action");
  if (!action) return std::unexpected(tool_error_result("Missing required parameter: action"));
  bool known = false;
  for (auto a : kActions) known = known || *action == a;
  if (!known)
    return std::unexpected(fmt::format("Unknown action '{}'. Must be one of: read_selection, read_all, "
                                       "replace_selection, replace_all, insert_at_cursor, get_info.",
                                       *action));
  const TextFieldAccess* access =
      context.app.tools && context.app.tools->text_field ? context.app.tools->text_field.get() : nullptr;
  if (!access) return std::unexpected(std::string("The focused text field is not reachable on this desktop"));
  ToolResult result;
  result.title = "text_field: " + *action;

  if (*action == "read_selection" || *action == "read_all" || *action == "get_info") {
    auto& read = *action == "read_selection" ? access->read_selection
                 : *action == "read_all"     ? access->read_all
                                             : access->get_info;
    auto field = read();
    if (!field) return std::unexpected(field.error());
    if (*action == "read_selection") {
      if (field->selected_text && !field->selected_text->empty()) {
        result.output = fmt::format("Selected text ({} chars, app: {}, method: {}):\n{}", chars_of(field->selected_text),
                                    field->app_name, field->method, *field->selected_text);
      } else {
        result.output = fmt::format("No text selected (app: {}, method: {})", field->app_name, field->method);
      }
      result.preview = fmt::format("{} chars selected", chars_of(field->selected_text));
    } else if (*action == "read_all") {
      if (field->full_text && !field->full_text->empty()) {
        auto selection = field->selected_text && !field->selected_text->empty()
                             ? fmt::format(" (selection: {} chars)", chars_of(field->selected_text))
                             : std::string();
        result.output = fmt::format("Full text ({} chars, app: {}, editable: {}, method: {}{}):\n{}",
                                    chars_of(field->full_text), field->app_name, field->editable, field->method,
                                    selection, *field->full_text);
      } else if (field->selected_text && !field->selected_text->empty()) {
        // Calling this the field's text would invite a replace_all that wipes
        // everything around the selection.
        result.output = fmt::format(
            "Only the selection could be read, not the full text ({} chars, app: {}, editable: {}, method: {}):\n{}\n"
            "The rest of the field is unknown: replace_all would remove it too. Use replace_selection to change the "
            "selected text.",
            chars_of(field->selected_text), field->app_name, field->editable, field->method, *field->selected_text);
      } else {
        result.output = fmt::format("Text field is empty (app: {}, method: {})", field->app_name, field->method);
      }
      result.preview = fmt::format("{} chars total", chars_of(field->full_text));
    } else {
      result.output = fmt::format("App: {}\nEditable: {}\nMethod: {}", field->app_name, field->editable, field->method);
      result.preview = fmt::format("{} ({})", field->app_name, field->editable ? "editable" : "read-only");
    }
    return result;
  }

  auto text = string_argument(arguments, "text");
  if (!text) return std::unexpected(fmt::format("Missing required parameter 'text' for {}", *action));
  // Typed into another application as it reads, nothing hidden in it.
  *text = visible_text::for_another_application(*text);
  if (auto target = check_write_target(context); !target) return std::unexpected(target.error());
  auto& write = *action == "replace_selection" ? access->replace_selection
                : *action == "replace_all"     ? access->replace_all
                                               : access->insert_at_cursor;
  if (auto written = write(*text); !written) return std::unexpected(written.error());
  rt::Clock& clock = context.app.clock ? *context.app.clock : rt::default_clock();
  auto outcome = verify_text_in_field(*access, *text, clock, stop);
  // A write that went through but reads back differently is still a write:
  // failing it would make the model write the text a second time.
  std::string suffix = !outcome.note ? " (verified in field)"
                       : outcome.mismatch
                           ? fmt::format(" (warning: {})", *outcome.note)
                           : fmt::format(" (write not verifiable: {})", *outcome.note);
  auto count = unicode_text::count_chars(*text);
  auto short_text = clipboard::preview_truncate(*text, 30);
  if (*action == "replace_selection") {
    result.output = fmt::format("Replaced selection with {} chars{}", count, suffix);
    result.preview = "Replaced: " + short_text;
  } else if (*action == "replace_all") {
    result.output = fmt::format("Replaced all text with {} chars{}", count, suffix);
    result.preview = "Replaced all: " + short_text;
  } else {
    result.output = fmt::format("Inserted {} chars at cursor{}", count, suffix);
    result.preview = "Inserted: " + short_text;
  }
  return result;
}

}  // namespace agent::tools::text_field
