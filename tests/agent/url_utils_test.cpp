#include "agent/url_utils.hpp"

#include <gtest/gtest.h>

namespace {

namespace url = agent::url_utils;

const char* kHttpsOnly = "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)";

TEST(ValidateUrl, AcceptsOrRefusesByTheTextAlone) {
  const std::pair<const char*, std::string> cases[] = {
      {"HTTPS://example.com/a?b", ""},
      {"ftp://example.com", "URL scheme 'ftp' not allowed. Only https:// is supported."},
      {"example.com/x", "Invalid URL (missing scheme): example.com/x"},
      {"http://localhost:8080/x", ""},
      {"http://LOCALHOST", ""},
      {"http://127.0.0.1", ""},
      {"http://[::1]:3000/", ""},
      {"http://example.com", kHttpsOnly},
      {"http:///x", kHttpsOnly},
      {"https://user:pw@example.com/", "URLs with embedded credentials (user:pass@host) are not allowed"},
      {"https:///path", "URL has no host"},
      {"https://10.1.2.3/", "Access to private/reserved IP address '10.1.2.3' is blocked"},
      {"https://172.16.0.1", "Access to private/reserved IP address '172.16.0.1' is blocked"},
      {"https://172.31.255.255", "Access to private/reserved IP address '172.31.255.255' is blocked"},
      {"https://192.168.1.1?x", "Access to private/reserved IP address '192.168.1.1' is blocked"},
      {"https://169.254.169.254#m", "Access to private/reserved IP address '169.254.169.254' is blocked"},
      {"https://0.0.0.0", "Access to private/reserved IP address '0.0.0.0' is blocked"},
      {"https://255.255.255.255", "Access to private/reserved IP address '255.255.255.255' is blocked"},
      {"https://172.32.0.1", ""},
      {"https://[::]:443", "Access to private/reserved IP address '::' is blocked"},
      {"https://Metadata.Google.INTERNAL/x", "Access to internal hostname 'Metadata.Google.INTERNAL' is blocked"},
      {"https://internal.example.com", ""},
      // The wider ranges: loopback behind HTTPS, shared addresses, unique and
      // link-local IPv6, IPv4-mapped IPv6 and the other IPv4 spellings.
      {"https://127.0.0.1/", "Access to private/reserved IP address '127.0.0.1' is blocked"},
      {"https://[::1]/", "Access to private/reserved IP address '::1' is blocked"},
      {"https://100.64.1.1/", "Access to private/reserved IP address '100.64.1.1' is blocked"},
      {"https://[fd00::1]/", "Access to private/reserved IP address 'fd00::1' is blocked"},
      {"https://[fe80::1]:8443/", "Access to private/reserved IP address 'fe80::1' is blocked"},
      {"https://[::ffff:10.0.0.1]/", "Access to private/reserved IP address '::ffff:10.0.0.1' is blocked"},
      {"https://2130706433/", "Access to private/reserved IP address '127.0.0.1' is blocked"},
      {"https://0x0a.1/", "Access to private/reserved IP address '10.0.0.1' is blocked"},
      {"https://0300.0250.1.1/", "Access to private/reserved IP address '192.168.1.1' is blocked"},
      {"https://[2606:4700::1111]/", ""},
  };
  for (const auto& [text, error] : cases) {
    auto result = url::validate_url(text);
    if (error.empty()) {
      ASSERT_TRUE(result) << text << ": " << result.error();
      EXPECT_EQ(*result, text);
    } else {
      ASSERT_FALSE(result) << text;
      EXPECT_EQ(result.error(), error) << text;
    }
  }
}

TEST(ValidateUrlResolved, ChecksEveryAddressANameResolvesTo) {
  auto resolver = [](std::vector<std::string> addresses) {
    return [addresses](const std::string&) -> Result<std::vector<std::string>> { return addresses; };
  };
  auto ok = url::validate_url_resolved("https://example.com/x", resolver({"93.184.216.34", "2606:2800::1"}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->host, "example.com");
  EXPECT_EQ(ok->addresses.size(), 2u);
  auto rebound = url::validate_url_resolved("https://evil.example/", resolver({"93.184.216.34", "10.0.0.5"}));
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error(), "Access to private/reserved IP address '10.0.0.5' is blocked");
  auto local = url::validate_url_resolved("https://localhost/", resolver({"127.0.0.1"}));
  EXPECT_FALSE(local);
  auto dev = url::validate_url_resolved("http://localhost:5173/", resolver({"127.0.0.1", "::1"}));
  EXPECT_TRUE(dev) << dev.error();
  auto unresolved = url::validate_url_resolved("https://nowhere.example/", [](const std::string&) -> Result<std::vector<std::string>> {
    return fail("Could not resolve host 'nowhere.example'");
  });
  ASSERT_FALSE(unresolved);
  auto literal = url::validate_url_resolved("https://1.1.1.1/", resolver({}));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->addresses, std::vector<std::string>{"1.1.1.1"});
}

}  // namespace
