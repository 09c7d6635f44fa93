#pragma once
// The installed applications of this desktop, from the XDG desktop entries
// (read by GIO), and their icons drawn from the icon theme by GTK, both in
// the screen-capture bridge's JSON. Nothing is cached: every call walks the
// applications folders again. Thread-safe.
#include <string>
#include <string_view>

#include "platform/screen_capture.hpp"

namespace platform::xdg_apps {

// An array of {"id", "label", "platform": "linux", "app_name", "bundle_id"
// (the entry's id), "executable_path", "executable_basename", "bundle_path"
// (the entry file)}, sorted by label. The first entry of an id wins, in the
// folders' lookup order; hidden entries and those not shown on this desktop
// are left out (and hide a later entry of their id).
NativeJson installed_apps_json();

// {"icon_data_url": a 64×64 PNG data URL, or null} for a desktop entry file
// (its Icon=) or any other file (the icon of its type), drawn from the icon
// theme `theme` (empty: the toolkit's default) with the hicolor fallback.
NativeJson icon_data_url_json(std::string_view path, const std::string& theme);

}  // namespace platform::xdg_apps
