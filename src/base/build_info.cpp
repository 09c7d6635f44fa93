#include "base/build_info.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

#include "base/edition.hpp"

#ifndef PLINVA_BUILD_FLAVOR
#define PLINVA_BUILD_FLAVOR "public"
#endif
#ifndef PLINVA_BUNDLE_IDENTIFIER
#define PLINVA_BUNDLE_IDENTIFIER "com.example.plinva.desktop"
#endif
#ifndef PLINVA_UPDATE_DOWNLOAD_BASE
#define PLINVA_UPDATE_DOWNLOAD_BASE "https://downloads.example.invalid"
#endif
#ifndef PLINVA_UPDATE_PUBLIC_KEY
#define PLINVA_UPDATE_PUBLIC_KEY ""
#endif
#ifndef PLINVA_ACCOUNT_API_BASE
#define PLINVA_ACCOUNT_API_BASE "https://api.example.invalid"
#endif
#ifndef PLINVA_ANALYTICS_BASE
#define PLINVA_ANALYTICS_BASE "https://analytics.example.invalid"
#endif
#ifndef PLINVA_ANALYTICS_SIGNING_KEY
#define PLINVA_ANALYTICS_SIGNING_KEY ""
#endif

namespace build_info {

namespace {

// Unicode white space in UTF-8: ASCII space and controls, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t whitespace_len_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::size_t whitespace_len_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (whitespace_len_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t n = whitespace_len_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = whitespace_len_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

BuildFlavor BuildFlavor::from_raw(std::string_view raw) {
  std::string text(trim_unicode(raw));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return BuildFlavor{text == "internal" ? Internal : Public};
}

BuildCapabilities BuildCapabilities::for_flavor(BuildFlavor flavor) {
  bool on = flavor.value == BuildFlavor::Internal;
  return BuildCapabilities{on, on, on, on, on, on, on};
}

std::string_view raw_flavor() { return PLINVA_BUILD_FLAVOR; }
BuildFlavor current_flavor() { return BuildFlavor::from_raw(raw_flavor()); }
std::string_view bundle_identifier() { return PLINVA_BUNDLE_IDENTIFIER; }
std::string_view update_download_base() { return PLINVA_UPDATE_DOWNLOAD_BASE; }
std::string_view update_public_key() { return PLINVA_UPDATE_PUBLIC_KEY; }
std::string_view account_api_base() { return PLINVA_ACCOUNT_API_BASE; }
std::string_view analytics_base() { return PLINVA_ANALYTICS_BASE; }
std::string_view analytics_signing_key_hex() { return PLINVA_ANALYTICS_SIGNING_KEY; }

std::string edition_info_json() {
  BuildFlavor flavor = BuildFlavor::from_raw(raw_flavor());
  BuildCapabilities caps = BuildCapabilities::for_flavor(BuildFlavor::from_raw(raw_flavor()));
  std::string site(edition::kWebsiteUrl);
  // nlohmann::json keeps object keys sorted by their bytes.
  nlohmann::json info = {
      {"app_name", edition::kProductName},
      {"app_identifier", bundle_identifier()},
      {"build_flavor", flavor.text()},
      {"capabilities",
       {{"developer_settings", caps.developer_settings},
        {"agent_log_window", caps.agent_log_window},
        {"agent_trace_viewer", caps.agent_trace_viewer},
        {"local_codex_runtime", caps.local_codex_runtime},
        {"memory_learning_history", caps.memory_learning_history},
        {"screenshot_evidence_debug_labels", caps.screenshot_evidence_debug_labels},
        {"chat", caps.chat}}},
      {"default_locale", edition::kDefaultLocale},
      {"analytics_enabled", edition::kAnalyticsEnabled},
      {"quenlark_api_enabled", edition::kQuenlarkApiEnabled},
      {"website_url", site},
      {"privacy_url", site + "/privacy"},
      {"terms_url", site + "/terms"},
      {"help_center_url", site + "/help"},
      {"feedback_url", site + "/feedback"},
  };
  return info.dump();
}

std::string available_recognition_languages_json() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& lang : edition::get_available_languages()) {
    list.push_back({{"code", lang.code},
                    {"name", lang.name},
                    {"model_dir", lang.model_dir},
                    {"model_type", lang.model_type},
                    {"flag", lang.flag}});
  }
  return list.dump();
}

}  // namespace build_info
