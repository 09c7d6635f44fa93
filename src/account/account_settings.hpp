#pragma once
// Where the account side talks to: the account service, the web page that
// starts a browser sign-in, and the analytics service with its signing key.
// The build fixes them; the user's configuration may name another account
// service, and tests point them at their loopback servers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace account_settings {

struct Settings {
  // Base URLs without a trailing slash; a request URL is the base followed by
  // its path.
  std::string api_base_url;
  // The page that starts the browser sign-in; empty in an edition without it.
  std::string web_login_url;
  std::string analytics_base_url;
  // The raw key bytes (not hexadecimal).
  std::string analytics_signing_key;
};

// The build's settings: the build settings, and the sign-in page at
// "/auth/login" of the edition's web site in the international edition.
Settings from_build();

// Where the running program reads the user's own account-service address on
// every request (config.json's "account_service_url"), so a change applies to
// the next request. Blank or none keeps the build's address.
using AddressSource = std::function<std::optional<std::string>()>;

// The account side's addresses as one program (or one test) has them: its
// settings, with the account service's address its source names, when it
// names one. The program makes one and hands it to every request that needs
// it. Thread-safe (nothing changes after it is made).
class Account {
 public:
  explicit Account(Settings settings, AddressSource address = {});

  // The settings in force for the request about to be made.
  std::shared_ptr<const Settings> current() const;
  // The account service's address for a path.
  std::string url_for(std::string_view path) const;

 private:
  std::shared_ptr<const Settings> settings_;
  AddressSource address_;
};

// The bytes of a hexadecimal text; empty when it is not one.
std::string bytes_from_hex(std::string_view hex);

}  // namespace account_settings
