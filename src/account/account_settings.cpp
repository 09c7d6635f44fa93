#include "account/account_settings.hpp"

#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/unicode_text.hpp"

namespace account_settings {

namespace {

constexpr std::string_view kWebLoginPath = "/auth/login";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string bytes_from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return {};
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]);
    int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Settings from_build() {
  Settings s;
  s.api_base_url = std::string(build_info::account_api_base());
  // Only the international edition signs in through the browser.
  if (!edition::kChinese) s.web_login_url = std::string(build_info::website_url()) + std::string(kWebLoginPath);
  s.analytics_base_url = std::string(build_info::analytics_base());
  s.analytics_signing_key = bytes_from_hex(build_info::analytics_signing_key_hex());
  return s;
}

Account::Account(Settings settings, AddressSource address)
    : settings_(std::make_shared<const Settings>(std::move(settings))), address_(std::move(address)) {}

std::shared_ptr<const Settings> Account::current() const {
  std::optional<std::string> address = address_ ? address_() : std::nullopt;
  if (!address) return settings_;
  std::string_view base = unicode_text::trim(*address);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return settings_;
  auto own = std::make_shared<Settings>(*settings_);
  own->api_base_url = std::string(base);
  return own;
}

std::string Account::url_for(std::string_view path) const { return current()->api_base_url + std::string(path); }

}  // namespace account_settings
