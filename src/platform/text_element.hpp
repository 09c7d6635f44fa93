#pragma once
// Accessibility access to the element that has the keyboard focus in another
// application. Attribute names are the system's own ("AXValue",
// "AXSelectedText", "AXRole"); a platform implementation maps them.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kAttrValue = "AXValue";
inline constexpr std::string_view kAttrSelectedText = "AXSelectedText";
inline constexpr std::string_view kAttrRole = "AXRole";

class TextElement {
 public:
  virtual ~TextElement() = default;
  // A text attribute; nullopt when missing, unreadable or not text.
  virtual std::optional<std::string> string_attribute(std::string_view name) = 0;
  // The location of the selected range; nullopt when it cannot be read.
  virtual std::optional<std::int64_t> selected_range_location() = 0;
  // Whether an attribute can be written; nullopt when the question fails.
  virtual std::optional<bool> is_settable(std::string_view name) = 0;
  // The element's attribute names; nullopt when they cannot be read.
  virtual std::optional<std::vector<std::string>> attribute_names() = 0;
  // Writes a text attribute; 0 on success, else the platform's error code.
  virtual int set_string_attribute(std::string_view name, std::string_view value) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process may watch input and read other applications.
  virtual bool is_process_trusted() = 0;
  // False when the system-wide element cannot be made at all.
  virtual bool system_wide_available() = 0;
  // The focused element, or the platform's error code (0 when the query worked
  // but nothing has the focus).
  virtual std::expected<std::shared_ptr<TextElement>, int> focused_element() = 0;
};

}  // namespace platform
