#pragma once
// Helpers of the tests that talk to loopback servers: environment variables
// set for one test, the proxy mode put back to automatic afterwards, and a
// network on a manual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "config/network_config.hpp"
#include "net/http_client.hpp"
#include "rt/clock.hpp"
#include "support/test_ca.hpp"

namespace net_test {

// Sets variables for one test and restores them afterwards.
class EnvVars {
 public:
  ~EnvVars() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Every proxy variable gone (the test runner's NO_PROXY=* included).
  void clear_proxies() {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "NO_PROXY"}) {
      unset(v);
    }
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::optional<config::NetworkSettings> network(std::string mode, std::optional<std::string> url = {}) {
  return config::NetworkSettings{std::move(mode), std::move(url)};
}

// Applies a mode to a network for one test; automatic again afterwards.
class ModeScope {
 public:
  ModeScope(net::Network& network, std::optional<config::NetworkSettings> settings) : network_(network) {
    auto applied = network_.apply_proxy_settings(settings);
    EXPECT_TRUE(applied.has_value()) << applied.error();
  }
  explicit ModeScope(std::optional<config::NetworkSettings> settings)
      : ModeScope(net::process_network(), std::move(settings)) {}
  ~ModeScope() { (void)network_.apply_proxy_settings(std::nullopt); }

 private:
  net::Network& network_;
};

// A network of one test that trusts the test CA, in the automatic mode; its
// clock is the system's unless the test hands in its own.
inline std::shared_ptr<net::Network> test_network(std::shared_ptr<rt::Clock> clock = nullptr) {
  return std::make_shared<net::Network>(
      net::ClientBase{test_support::TestCa::trusted().cert_pem(), std::move(clock)});
}

// A manual clock and a network of one test whose limits run on it, for the
// code under test to be handed.
struct ManualTime {
  std::shared_ptr<rt::ManualClock> manual = std::make_shared<rt::ManualClock>();
  std::shared_ptr<net::Network> network = test_network(manual);
  rt::ManualClock& clock() { return *manual; }
};

}  // namespace net_test
