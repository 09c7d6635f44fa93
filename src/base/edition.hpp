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

#include <array>
#include <span>

namespace edition {

// Web site of the edition; the legal and help pages hang below it.
#ifdef PLINVA_EDITION_CHINESE
inline constexpr std::string_view kWebsiteUrl = "https://www.quenlark.com";
#else
inline constexpr std::string_view kWebsiteUrl = "https://www.plinva.com";
#endif
// The maker's service (model API, member refinement, member speech): one
// fixed address per edition.
#ifdef PLINVA_EDITION_CHINESE
inline constexpr std::string_view kMakerApiBaseUrl = "https://api.quenlark.com";
#else
inline constexpr std::string_view kMakerApiBaseUrl = "https://api.plinva.com";
#endif
inline constexpr bool kAnalyticsEnabled = true;
inline constexpr bool kQuenlarkApiEnabled = true;

// One recognition language the edition offers.
struct RecognitionLanguage {
  std::string_view code;
  std::string_view name;
  std::string_view model_dir;  // id and directory name of the local model
  std::string_view model_type;
  std::string_view flag;
};

namespace intl {
inline constexpr std::array<RecognitionLanguage, 1> kLanguages{{
    {"zh", "Mandarin", "sensevoice-small", "sensevoice", ""},
}};
inline std::span<const RecognitionLanguage> get_available_languages() { return kLanguages; }
}  // namespace intl

namespace cn {
inline constexpr std::array<RecognitionLanguage, 1> kLanguages{{
    {"zh", "普通话", "sensevoice-small", "sensevoice", ""},
}};
inline std::span<const RecognitionLanguage> get_available_languages() { return kLanguages; }
}  // namespace cn

// The languages of the edition being built.
inline std::span<const RecognitionLanguage> get_available_languages() {
  return kChinese ? cn::get_available_languages() : intl::get_available_languages();
}

}  // namespace edition
