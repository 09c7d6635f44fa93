#pragma once
// A snapshot of the focused application and window, kept with history
// entries and sent by the front end with "save_transcription".
#include <cstdint>
#include <optional>
#include <string>

#include "config/record.hpp"

namespace config {

struct FocusInfo {
  std::string app_name;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> app_executable;
  std::optional<std::uint32_t> app_pid;
  std::optional<std::uint32_t> window_id;
  std::optional<std::string> window_class;
  std::optional<std::string> window_title;

  bool operator==(const FocusInfo&) const = default;
};

// Whether `current` is still the window `expected` names: the same
// application, and the same window by its id, else (where the desktop gives
// no ids) by its process and its title or class. Unknown when either side
// is missing.
enum class WindowMatch { Same, Changed, Unknown };
WindowMatch match_window(const std::optional<FocusInfo>& expected, const std::optional<FocusInfo>& current);

// Object form, or an array of all seven positions; absent values are left out.
const record::Record<FocusInfo>& describe(record::Tag<FocusInfo>);

}  // namespace config
