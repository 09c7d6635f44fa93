#pragma once
// What differs between the two editions, fixed when the system is built.
#include <string_view>

namespace edition {

#ifdef PLINVA_EDITION_CHINESE
inline constexpr bool kChinese = true;
inline constexpr std::string_view kProductName = "朗笺";
inline constexpr std::string_view kDefaultLocale = "zh-CN";
#else
inline constexpr bool kChinese = false;
inline constexpr std::string_view kProductName = "Plinva";
inline constexpr std::string_view kDefaultLocale = "en";
#endif

// The per-user data folder's last component.
inline constexpr std::string_view kFolderName = kProductName;

// Picks the user-facing text of a message pair by the edition's language.
inline constexpr std::string_view text(std::string_view zh, std::string_view en) { return kChinese ? zh : en; }

}  // namespace edition
