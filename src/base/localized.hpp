#pragma once
// Messages that exist as a (Chinese, English) pair with one "{}" placeholder.
#include <string>
#include <string_view>

#include "base/edition.hpp"

// The edition's template with its first "{}" replaced by `value`.
inline std::string format_localized(std::string_view zh, std::string_view en, std::string_view value) {
  std::string out(edition::text(zh, en));
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}
