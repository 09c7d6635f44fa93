#pragma once
// The installed applications the user can choose from, with their icons, as
// the screen-capture bridge lists and draws them. Nothing is cached: every
// listing asks the bridge again. Blocking; the commands run it on the pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"
#include "platform/screen_capture.hpp"

namespace total_recall::app_catalog {

inline constexpr std::string_view kCatalogEmpty = "macOS app catalog returned empty JSON";
inline constexpr std::string_view kCatalogParse = "Failed to parse macOS app catalog: ";
inline constexpr std::string_view kIconNulByte = "macOS app icon path contained an invalid null byte";
inline constexpr std::string_view kIconEmpty = "macOS app icon bridge returned empty JSON";
inline constexpr std::string_view kIconParse = "Failed to parse macOS app icon payload: ";

// One installed application. The same keys are read from the bridge and
// written to the pages; besides the desktop's own keys it carries those of
// Windows applications, which only the icon-source rule reads.
struct TotalRecallInstalledApp {
  std::string id;     // stable and unique within one list
  std::string label;  // the name to show
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
  std::optional<std::string> executable_basename;
  std::optional<std::string> platform;  // "windows" selects the Windows icon-source order
  std::optional<std::string> bundle_path;
  std::optional<std::string> icon_data_url;
  std::optional<std::string> icon_source;
  std::optional<std::vector<std::string>> icon_sources;
  std::optional<std::string> source;
  std::optional<std::string> launch_kind;
  std::optional<std::string> shortcut_path;
  std::optional<std::string> app_user_model_id;
  std::optional<std::string> package_family_name;
  std::optional<std::string> package_full_name;
  std::optional<std::string> install_location;
  bool operator==(const TotalRecallInstalledApp&) const = default;
};

// The bridge's icon answer.
struct AppIconPayload {
  std::optional<std::string> icon_data_url;  // "data:image/png;base64,..."
};

const config::record::Record<TotalRecallInstalledApp>& describe(config::record::Tag<TotalRecallInstalledApp>);
const config::record::Record<AppIconPayload>& describe(config::record::Tag<AppIconPayload>);

// As screen_capture_bridge::take_native_string.
std::optional<std::string> take_native_string(std::optional<std::string> text);

// The candidates trimmed, blanks and repeats (byte for byte) left out.
std::vector<std::string> collect_icon_sources(const std::vector<std::optional<std::string>>& candidates);
// Fills `icon_sources` when the record brings none (an empty list is kept).
void fill_icon_sources(TotalRecallInstalledApp& app);

// In the bridge's order (sorted by label), each with its icon sources.
Result<std::vector<TotalRecallInstalledApp>> list_installed_apps(platform::ScreenCaptureBridge& bridge);
// The icon of one path as a data URL; none when the desktop has none, or the
// path is blank (the bridge is not asked then).
Result<std::optional<std::string>> app_icon_data_url(platform::ScreenCaptureBridge& bridge, std::string_view path);
// The first icon any of `sources` gives, in order; a failing source counts as
// one without an icon.
std::optional<std::string> first_icon_data_url(platform::ScreenCaptureBridge& bridge,
                                               const std::vector<std::string>& sources);

}  // namespace total_recall::app_catalog
