#include "input/text_field_access/text_field_content.hpp"

namespace text_field_access {

std::string_view to_string(AccessMethod method) {
  return method == AccessMethod::Accessibility ? "Accessibility" : "ClipboardFallback";
}

}  // namespace text_field_access
