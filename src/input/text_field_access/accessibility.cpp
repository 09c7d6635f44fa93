#include "input/text_field_access/accessibility.hpp"

#include <algorithm>
#include <memory>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "input/text_field_access/clipboard_fallback.hpp"

namespace text_field_access::accessibility {

namespace {

using platform::TextElement;

// What the user (and the assistant's tool result) reads; the accessibility
// layer's own codes go to the log only.
constexpr std::string_view kNoAccessibility =
    edition::text("桌面的辅助功能服务不可用，无法读取文本框", "The desktop's accessibility service is not available to read text fields");
constexpr std::string_view kFieldUnreadable = edition::text("无法读取当前聚焦的文本框", "The focused text field could not be read");
constexpr std::string_view kNothingFocused = edition::text("当前没有聚焦的文本框", "No text field has the focus");
constexpr std::string_view kWriteRefused = edition::text("文本框没有接受这段文字", "The text field did not accept the text");

Result<std::shared_ptr<TextElement>> focused_element(const platform::Desktop& desktop) {
  auto& ax = *desktop.accessibility;
  if (!ax.system_wide_available()) return fail(std::string(kNoAccessibility));
  auto element = ax.focused_element();
  // Code 0 with no element: the desktop answered, and nothing has the focus.
  if (!element && element.error() == 0) return fail(std::string(kNothingFocused));
  if (!element) {
    logging::warn("[TextFieldAccess] Failed to get focused element (code {})", element.error());
    return fail(std::string(kFieldUnreadable));
  }
  if (!*element) return fail(std::string(kNothingFocused));
  return *element;
}

std::optional<std::uint64_t> cursor_position(TextElement& element) {
  auto location = element.selected_range_location();
  if (!location || *location < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*location);
}

bool value_settable(TextElement& element) {
  return element.is_settable(platform::kAttrValue).value_or(false);
}

}  // namespace

Result<TextFieldContent> read_selection(const platform::Desktop& desktop) {
  TextFieldContent content;
  content.app_name = clipboard_fallback::get_app_name(desktop);
  auto element = focused_element(desktop);
  if (!element) return fail(element.error());
  auto& el = **element;
  content.selected_text = el.string_attribute(platform::kAttrSelectedText);
  content.cursor_position = cursor_position(el);
  content.editable = value_settable(el);
  content.method = AccessMethod::Accessibility;
  logging::debug("[TextFieldAccess] read_selection: app={}, selected={} chars, editable={}",
                 content.app_name, content.selected_text ? content.selected_text->size() : 0,
                 content.editable);
  return content;
}

Result<TextFieldContent> read_all(const platform::Desktop& desktop) {
  TextFieldContent content;
  content.app_name = clipboard_fallback::get_app_name(desktop);
  auto element = focused_element(desktop);
  if (!element) return fail(element.error());
  auto& el = **element;
  content.text = el.string_attribute(platform::kAttrValue);
  content.selected_text = el.string_attribute(platform::kAttrSelectedText);
  content.cursor_position = cursor_position(el);
  content.editable = value_settable(el);
  content.method = AccessMethod::Accessibility;
  logging::debug("[TextFieldAccess] read_all: app={}, text={} chars, selected={} chars, editable={}",
                 content.app_name, content.text ? content.text->size() : 0,
                 content.selected_text ? content.selected_text->size() : 0, content.editable);
  return content;
}

Result<TextFieldContent> get_info(const platform::Desktop& desktop) {
  TextFieldContent content;
  content.app_name = clipboard_fallback::get_app_name(desktop);
  auto element = focused_element(desktop);
  if (!element) return fail(element.error());
  auto& el = **element;
  bool has_text = false;
  if (auto names = el.attribute_names()) {
    has_text = std::find(names->begin(), names->end(), platform::kAttrValue) != names->end();
  }
  content.editable = has_text && value_settable(el);
  auto role = el.string_attribute(platform::kAttrRole);
  logging::debug("[TextFieldAccess] get_info: app={}, has_text={}, editable={}, role={}",
                 content.app_name, has_text, content.editable, role.value_or("None"));
  content.method = AccessMethod::Accessibility;
  return content;
}

Status replace_selection(const platform::Desktop& desktop, std::string_view text) {
  auto element = focused_element(desktop);
  if (!element) return fail(element.error());
  auto& el = **element;
  if (int code = el.set_string_attribute(platform::kAttrSelectedText, text); code != 0) {
    logging::warn("[TextFieldAccess] Failed to set selected text (code {})", code);
    return fail(std::string(kWriteRefused));
  }
  // Some applications answer success and ignore the write; a field we can
  // read must show the text afterwards.
  if (auto after = el.string_attribute(platform::kAttrValue); after && !text.empty()) {
    if (after->find(text) == std::string::npos) return fail("Text field did not take the inserted text");
  }
  logging::debug("[TextFieldAccess] replace_selection: {} chars", text.size());
  return {};
}

std::expected<void, WriteFailure> replace_all(const platform::Desktop& desktop, std::string_view text) {
  auto failed = [](std::string message) { return std::unexpected(WriteFailure{false, std::move(message)}); };
  auto element = focused_element(desktop);
  if (!element) return failed(element.error());
  auto& el = **element;
  if (!value_settable(el)) return std::unexpected(WriteFailure{true, std::string(kNotEditable)});
  if (int code = el.set_string_attribute(platform::kAttrValue, text); code != 0) {
    logging::warn("[TextFieldAccess] Failed to set value (code {})", code);
    return failed(std::string(kWriteRefused));
  }
  if (auto after = el.string_attribute(platform::kAttrValue); after && *after != text) {
    return failed("Text field did not take the new value");
  }
  logging::debug("[TextFieldAccess] replace_all: {} chars", text.size());
  return {};
}

}  // namespace text_field_access::accessibility
