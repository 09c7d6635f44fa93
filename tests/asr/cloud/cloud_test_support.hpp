#pragma once
// What the cloud speech tests share: no proxy from the environment, the test
// CA trusted, the built-in service addresses back to their defaults after each
// test, and a log capture that must never see a key or a dictated text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "base/digest.hpp"
#include "base/logging.hpp"
#include "support/net_scopes.hpp"
#include "support/test_ca.hpp"

namespace cloud_test {

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() { env_.clear_proxies(); }
  ~CloudTest() override { asr::cloud::set_service_endpoints(asr::cloud::ServiceEndpoints::defaults()); }

  // No log line holds any of the secrets.
  void expect_logs_free_of(const std::vector<std::string>& secrets) const {
    for (const auto& line : log_.messages()) {
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  net_test::EnvVars env_;
  test_support::TrustTestCa trust_;
  logging::Capture log_{logging::Level::Trace};
};

// 16 kHz samples of a ramp, so that byte order shows.
inline std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i * 7 - 300);
  return s;
}

// Base64 of samples as little-endian PCM, as the services carry audio in JSON.
inline std::string base64_of(const std::vector<std::int16_t>& samples) {
  return digest::base64(asr::cloud::pcm16_le_bytes(samples));
}

}  // namespace cloud_test
