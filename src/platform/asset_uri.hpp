#pragma once
// Addresses of the embedded front end. Pages are served under one custom
// scheme and host; nothing else counts as the application's own page.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::asset_uri {

inline constexpr std::string_view kScheme = "plinva";
inline constexpr std::string_view kHost = "localhost";

// "plinva://localhost/<entry>" for an entry point such as "index.html".
std::string page_url(std::string_view entry);

// True for an address of the embedded front end (scheme and host match).
bool is_local_page(std::string_view uri);

// The front-end path an address names ("overlay.html", "assets/app.js"):
// query and fragment dropped, percent escapes decoded, "/" meaning
// "index.html". Refuses other schemes or hosts and paths that climb out of
// the front end's root.
Result<std::string> asset_path(std::string_view uri);

// The content type served for a front-end path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace platform::asset_uri
