#pragma once
// The frontmost application and its focused window.
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace platform {

struct FrontmostFocus {
  std::string app_name;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> app_executable;
  std::optional<std::uint32_t> app_pid;
  std::optional<std::uint32_t> window_id;
  std::optional<std::string> window_class;
  std::optional<std::string> window_title;
};

class FocusProvider {
 public:
  virtual ~FocusProvider() = default;
  // The frontmost application and window; an error text when it cannot be told.
  virtual Result<FrontmostFocus> frontmost_focus() = 0;
  // The frontmost application's display name, if any.
  virtual std::optional<std::string> frontmost_app_name() = 0;
};

}  // namespace platform
