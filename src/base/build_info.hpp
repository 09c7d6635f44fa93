#pragma once
// What a build is: its flavour (public or internal), the capabilities the
// flavour opens, and the settings fixed by whoever builds and signs releases.
#include <string>
#include <string_view>

namespace build_info {

struct BuildFlavor {
  enum Value { Public, Internal };
  Value value = Public;

  // "internal" (any letter case, white space around it) is Internal; anything
  // else, the empty text included, is Public.
  static BuildFlavor from_raw(std::string_view raw);
  std::string_view text() const { return value == Internal ? "internal" : "public"; }
  bool operator==(const BuildFlavor&) const = default;
};

struct BuildCapabilities {
  bool developer_settings = false;
  bool agent_log_window = false;
  bool agent_trace_viewer = false;
  bool local_codex_runtime = false;
  bool memory_learning_history = false;
  bool screenshot_evidence_debug_labels = false;
  bool chat = false;

  static BuildCapabilities for_flavor(BuildFlavor flavor);
};

// --- build settings (CMake cache variables) ---

// The raw flavour text compiled into this build.
std::string_view raw_flavor();
BuildFlavor current_flavor();
// Reverse-domain application identifier; also the deep-link URL scheme.
std::string_view bundle_identifier();
// Origin of the download server that carries the update feeds.
std::string_view update_download_base();
// Base64 of the minisign public key file that signs update packages.
std::string_view update_public_key();
// Base URL of the account service, without a trailing slash.
std::string_view account_api_base();
// Base URL of the analytics service, without a trailing slash.
std::string_view analytics_base();
// The key that signs analytics events, as hexadecimal digits.
std::string_view analytics_signing_key_hex();

// The edition record for the front end, as compact JSON (keys sorted).
std::string edition_info_json();
// The recognition languages of the edition, as a compact JSON array.
std::string available_recognition_languages_json();

}  // namespace build_info
