// The checks every cloud request passes, and the URL hosts they read.
#include "asr/cloud/request_checks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RequestChecks, EncryptedEverywherePlainOnlyToThisMachine) {
  using asr::cloud::check_secure_endpoint;
  for (const char* ok : {"wss://dashscope.aliyuncs.com/x", "https://api.plinva.com", "ws://127.0.0.1:9/x",
                         "http://localhost:80", "ws://[::1]:5/", "WS://127.2.3.4/"}) {
    EXPECT_TRUE(check_secure_endpoint(ok)) << ok;
  }
  for (const char* bad : {"ws://example.com/x", "http://127.evil.com/", "ws://10.0.0.1/", "ftp://127.0.0.1/",
                          "no-scheme", "wss://host/a b", "wss://host/\r\nX: y"}) {
    EXPECT_FALSE(check_secure_endpoint(bad)) << bad;
  }
}

TEST(RequestChecks, UrlHosts) {
  using asr::cloud::url_host;
  using asr::cloud::with_url_host;
  EXPECT_EQ(url_host("wss://User@ASR.Plinva.com:8443/x?y=1"), "asr.plinva.com");
  EXPECT_EQ(url_host("ws://[::1]:5/"), "::1");
  EXPECT_EQ(url_host("wss:///path"), std::nullopt);
  EXPECT_EQ(url_host("no scheme"), std::nullopt);
  EXPECT_EQ(with_url_host("wss://asr.plinva.com:8443/v1?t=a", "api.plinva.com"), "wss://api.plinva.com:8443/v1?t=a");
  EXPECT_EQ(with_url_host("wss://h?q", "g"), "wss://g?q");
}

TEST(RequestChecks, HeaderValuesCannotCarryLineBreaks) {
  using asr::cloud::check_header_values;
  EXPECT_TRUE(check_header_values({{"Authorization", "Bearer a\tb"}}));
  auto bad = check_header_values({{"X-Api-Key", "k"}, {"X-Api-Access-Key", "t\r\nX-Evil: 1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid header value: X-Api-Access-Key");
}

}  // namespace
