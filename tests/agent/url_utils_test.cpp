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

// Every address that is not globally reachable, as IPv4, as IPv6 and as the
// IPv6 forms that carry an IPv4 address; a name that resolves to one of them
// is refused the same way.
TEST(ValidateUrl, RefusesEveryAddressThatIsNotGloballyReachable) {
  const std::pair<const char*, bool> cases[] = {
      {"224.0.0.1", true},       {"239.255.255.250", true}, {"240.0.0.1", true},     {"198.18.0.1", true},
      {"198.19.255.255", true},  {"192.0.0.8", true},       {"192.0.2.1", true},     {"198.51.100.7", true},
      {"203.0.113.9", true},     {"192.88.99.1", true},     {"0.1.2.3", true},       {"100.127.0.1", true},
      {"192.0.0.9", false},      {"192.0.0.10", false},     {"198.20.0.1", false},   {"100.128.0.1", false},
      {"223.255.255.255", false}, {"8.8.8.8", false},       {"192.31.196.1", false},
      {"ff02::1", true},         {"ff0e::1", true},         {"fec0::1", true},       {"fe80::1", true},
      {"fc00::1", true},         {"100::1", true},          {"2001:db8::1", true},   {"3fff::1", true},
      {"2001::1", true},         {"2001:2::1", true},       {"4000::1", true},       {"::2", true},
      {"64:ff9b::a00:1", true},  {"64:ff9b::808:808", false}, {"64:ff9b:1::a00:1", true},
      {"64:ff9b:1::808:808", false}, {"64:ff9b:1:a00:1::", true},
      {"2002:a00:1::", true},    {"2002:c0a8:101::1", true}, {"2002:808:808::1", false},
      {"::ffff:a00:1", true},    {"::a00:1", true},         {"::808:808", false},    {"::ffff:808:808", false},
      {"2001:4860:4860::8888", false}, {"2001:1::1", false}, {"2001:4:112::1", false}, {"2620:fe::fe", false},
  };
  for (const auto& [address, refused] : cases) {
    std::string host = std::string(address).find(':') != std::string::npos ? "[" + std::string(address) + "]" : address;
    auto text = url::validate_url("https://" + host + "/");
    EXPECT_EQ(!text, refused) << address;
    auto resolved = url::validate_url_resolved("https://name.example/", [&](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"93.184.216.34", address};
    });
    EXPECT_EQ(!resolved, refused) << address << " behind a name";
    if (refused) {
      EXPECT_TRUE(text.error().starts_with("Access to private/reserved IP address '")) << text.error();
    }
  }
}

// A final dot and an IPv6 zone are the same address to a browser.
TEST(ValidateUrl, ReadsTheHostAsABrowserDoes) {
  const std::pair<const char*, std::string> cases[] = {
      {"https://10.0.0.1./", "Access to private/reserved IP address '10.0.0.1' is blocked"},
      {"https://10.0.0.1../x", "Access to private/reserved IP address '10.0.0.1' is blocked"},
      {"https://[fe80::1%25eth0]/", "Access to private/reserved IP address 'fe80::1' is blocked"},
      {"https://[fe80::1%eth0]:8443/", "Access to private/reserved IP address 'fe80::1' is blocked"},
      {"https://metadata.google.internal./", "Access to internal hostname 'metadata.google.internal.' is blocked"},
      {"https://1.1.1.1./", ""},
  };
  for (const auto& [text, error] : cases) {
    auto result = url::validate_url(text);
    if (error.empty()) {
      EXPECT_TRUE(result) << text << ": " << result.error();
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
