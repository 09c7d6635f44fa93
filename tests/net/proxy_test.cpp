// The proxy setting: the mode table, manual proxy URLs, the environment's
// proxies for the "system" mode, and credential masking.
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include "support/net_scopes.hpp"

namespace {

using net::ManualProxy;
using net::ProxyMode;

std::optional<config::NetworkSettings> settings(std::optional<std::string> mode, std::optional<std::string> url = {}) {
  return config::NetworkSettings{std::move(mode), std::move(url)};
}

TEST(ProxyMode, SettingsGiveTheModeOrTheExactError) {
  struct Case {
    std::optional<config::NetworkSettings> in;
    std::optional<ProxyMode> mode;
    std::string error;
  } cases[] = {
      {std::nullopt, ProxyMode::automatic(), ""},
      {settings(std::nullopt), ProxyMode::automatic(), ""},
      {settings("   "), ProxyMode::automatic(), ""},
      {settings(" auto "), ProxyMode::automatic(), ""},
      {settings("none"), ProxyMode::none(), ""},
      {settings("system"), ProxyMode::system(), ""},
      {settings("Manual", "http://h:1"), std::nullopt, "不支持的代理模式: Manual"},
      {settings(" direct "), std::nullopt, "不支持的代理模式: direct"},
      {settings("manual"), std::nullopt, "自定义代理地址不能为空"},
      {settings("manual", "   "), std::nullopt, "自定义代理地址不能为空"},
      {settings("manual", " http://127.0.0.1:8080 "), ProxyMode::manual("http://127.0.0.1:8080"), ""},
      {settings("manual", "socks5://h"), std::nullopt, "代理地址缺少端口"},
  };
  for (const auto& c : cases) {
    auto got = ProxyMode::from_settings(c.in);
    if (c.mode) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.mode);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ProxyMode, LabelsOfLogLines) {
  EXPECT_EQ(ProxyMode::automatic().label(), "auto");
  EXPECT_EQ(ProxyMode::automatic().route_label(), "auto_system");
  EXPECT_EQ(ProxyMode::system().route_label(), "system");
  EXPECT_EQ(ProxyMode::manual("http://h").route_label(), "manual");
  EXPECT_EQ(ProxyMode::none().label(), "none");
  EXPECT_EQ(ProxyMode::none().route_label(), "direct");
  EXPECT_NE(ProxyMode::manual("http://h:1"), ProxyMode::manual("http://h:1/"));
}

TEST(ManualProxyUrl, ParsesLikeABrowser) {
  struct Case {
    std::string url;
    std::optional<ManualProxy> proxy;
    std::string error;
  } cases[] = {
      {"http://proxy.example", ManualProxy{"http", "proxy.example", "", std::nullopt, 80}, ""},
      {"https://proxy.example", ManualProxy{"https", "proxy.example", "", std::nullopt, 443}, ""},
      {"HTTP://Proxy.Example:3128/path?q#f", ManualProxy{"http", "Proxy.Example", "", std::nullopt, 3128}, ""},
      {"socks5h://u%40x:p%3Aw@127.0.0.1:1080", ManualProxy{"socks5h", "127.0.0.1", "u%40x", "p%3Aw", 1080}, ""},
      {"socks5://user@h:1080", ManualProxy{"socks5", "h", "user", std::nullopt, 1080}, ""},
      {"http://[::1]:8080", ManualProxy{"http", "[::1]", "", std::nullopt, 8080}, ""},
      {"socks5://h", std::nullopt, "代理地址缺少端口"},
      {"ftp://h:21", std::nullopt, "不支持的代理协议: ftp"},
      {"127.0.0.1:8080", std::nullopt, "代理地址格式无效"},
      {"host:8080", std::nullopt, "代理地址缺少主机"},
      {"", std::nullopt, "代理地址格式无效"},
      {"http://", std::nullopt, "代理地址格式无效"},
      {"http://exa mple:80", std::nullopt, "代理地址格式无效"},
      {"http://h:99999", std::nullopt, "代理地址格式无效"},
  };
  for (const auto& c : cases) {
    auto got = net::parse_manual_proxy_url(c.url);
    if (c.proxy) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
      EXPECT_EQ(*got, *c.proxy) << c.url;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error(), c.error) << c.url;
    }
  }
}

TEST(ManualProxyUrl, CredentialsAreDecodedOnlyWhenSent) {
  auto proxy = net::parse_manual_proxy_url("http://us%65r:p%40ss@h:1");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->username, "us%65r");
  EXPECT_EQ(proxy->decoded_username(), "user");
  EXPECT_EQ(proxy->decoded_password(), "p@ss");
  EXPECT_EQ(proxy->url_without_credentials(), "http://h:1");
}

TEST(EnvironmentProxy, SchemeVariablesUpperAndLowerCaseAndNoProxy) {
  net_test::EnvVars env;
  env.clear_proxies();
  EXPECT_FALSE(net::environment_proxy_for("https://api.example/v1"));

  env.set("HTTPS_PROXY", "http://upper:1");
  EXPECT_EQ(net::environment_proxy_for("https://api.example/v1")->host, "upper");
  env.set("https_proxy", "lower:2");  // no scheme: an HTTP proxy
  auto lower = net::environment_proxy_for("wss://api.example/ws");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->host, "lower");
  EXPECT_EQ(lower->scheme, "http");
  EXPECT_EQ(lower->port, 2);

  EXPECT_FALSE(net::environment_proxy_for("http://api.example/")) << "http uses http_proxy";
  env.set("ALL_PROXY", "socks5h://all:1080");
  EXPECT_EQ(net::environment_proxy_for("ws://api.example/")->scheme, "socks5h");
  env.set("HTTP_PROXY", "http://plain:3");
  EXPECT_EQ(net::environment_proxy_for("http://api.example/")->host, "plain");

  env.set("NO_PROXY", ".example");
  EXPECT_FALSE(net::environment_proxy_for("https://api.example/v1"));
  EXPECT_TRUE(net::environment_proxy_for("https://example.org/"));
  env.set("no_proxy", "localhost,127.0.0.1");
  EXPECT_FALSE(net::environment_proxy_for("https://127.0.0.1:8443/"));
  EXPECT_TRUE(net::environment_proxy_for("https://api.example/v1")) << "lower case wins";
}

TEST(EnvironmentProxy, NoProxyListMatching) {
  struct Case {
    std::string list, host;
    bool match;
  } cases[] = {
      {"*", "anything", true},         {"example.com", "example.com", true},
      {"example.com", "a.example.com", true}, {".example.com", "a.example.com", true},
      {"example.com", "badexample.com", false}, {"10.0.0.1", "10.0.0.1", true},
      {"a, b ,c", "c", true},          {"host:8080", "host", true},
      {"[::1]", "[::1]", true},        {"", "host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::no_proxy_matches(c.list, c.host), c.match) << c.list << " / " << c.host;
}

TEST(ProxyCredentials, MaskedInAnyText) {
  auto proxy = net::parse_manual_proxy_url("socks5://alice:s%40cret@h:1080");
  ASSERT_TRUE(proxy);
  std::string text = "failed socks5://alice:s%40cret@h:1080 (user alice, password s@cret)";
  std::string masked = net::mask_proxy_credentials(text, *proxy);
  EXPECT_EQ(masked.find("alice"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("s@cret"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("s%40cret"), std::string::npos) << masked;
  EXPECT_NE(masked.find("socks5://***@h:1080"), std::string::npos) << masked;
}

}  // namespace
