// URL pieces: parsing with the explicit port, the form encoding of query
// pairs both ways, and replacing a query.
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace net::url;

TEST(Url, ParsesSchemeHostAndOnlyAnExplicitPort) {
  struct Case {
    std::string url;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment = {};
  } cases[] = {
      {"wss://stt.example.com/transcribe-websocket", "wss", "stt.example.com", {}, "/transcribe-websocket", {}},
      {"WSS://Host.example:443/a?x=1", "wss", "Host.example", 443, "/a", "x=1"},
      {"ws://127.0.0.1:8443", "ws", "127.0.0.1", 8443, "/", {}},
      {"https://[::1]:9000/v1", "https", "[::1]", 9000, "/v1", {}},
      {"com.example.app://auth/callback?state=a#access_token=t", "com.example.app", "auth", {}, "/callback", "state=a",
       "access_token=t"},
  };
  for (const auto& c : cases) {
    auto parts = parse(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
    EXPECT_EQ(parts->query, c.query) << c.url;
    EXPECT_EQ(parts->fragment, c.fragment) << c.url;
  }
  for (std::string bad : {"not a url", "wss://", "https://host:99999/"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Url, FormEncodingRoundTrips) {
  QueryPairs pairs{{"model_id", "scribe v2"}, {"keyterms", "Wi-Fi 6"}, {"keyterms", "a&b=c"}, {"q", "词典~._*"}};
  std::string encoded = form_encode(pairs);
  EXPECT_EQ(encoded, "model_id=scribe+v2&keyterms=Wi-Fi+6&keyterms=a%26b%3Dc&q=%E8%AF%8D%E5%85%B8~._%2A");
  EXPECT_EQ(form_decode(encoded), pairs);
  EXPECT_EQ(form_decode("a&&b=1+2%2B"), (QueryPairs{{"a", ""}, {"b", "1 2+"}}));
}

TEST(Url, ReplacesTheQuery) {
  EXPECT_EQ(with_query("wss://api.example.com/v1/realtime?model=a", "intent=transcription").value(),
            "wss://api.example.com/v1/realtime?intent=transcription");
  EXPECT_EQ(with_query("https://h.example/p?x=1", "").value(), "https://h.example/p");
}

TEST(Url, ReadsARedirectAgainstItsBaseAndTellsThePort) {
  EXPECT_EQ(join("https://h.example/a/b?x=1", "c?y=2").value(), "https://h.example/a/c?y=2");
  EXPECT_EQ(join("https://h.example/a/b", "/root").value(), "https://h.example/root");
  EXPECT_EQ(join("https://h.example/a", "http://other.example:8080/z").value(), "http://other.example:8080/z");
  EXPECT_FALSE(join("not a url", "/x").has_value());
  EXPECT_EQ(port_or_default("https://h.example/").value_or(""), "443");
  EXPECT_EQ(port_or_default("http://h.example/").value_or(""), "80");
  EXPECT_EQ(port_or_default("http://h.example:8080/").value_or(""), "8080");
  EXPECT_FALSE(port_or_default("::").has_value());
}

}  // namespace

namespace {

// The user information goes in every form a URL reader here takes, the
// proxy setting's slash-less ones included; the rest of the text stays.
TEST(Url, MasksTheUserInformationOfEveryUrlForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"http:alice:s3cretpw@proxy.example:3128", "http:***@proxy.example:3128"},
      {"HTTP:/alice:pw@proxy:1", "HTTP:/***@proxy:1"},
      {"https:\\\\alice:pw@proxy", "https:\\\\***@proxy"},
      {"http:///alice:pw@proxy", "http:///***@proxy"},
      {"socks5://bob:pw@h:1080 and https://u:p@x/y?z", "socks5://***@h:1080 and https://***@x/y?z"},
      {R"({"proxy_url":"http:a:b@h:8"})", R"({"proxy_url":"http:***@h:8"})"},
      {"http://alice:p@ss@host/", "http://***@host/"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"socks5:bob:pw@h", "socks5:bob:pw@h"},  // not a URL: this scheme needs its slashes
      {"note: mail bob@example.com", "note: mail bob@example.com"},
      {"plain text", "plain text"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::url::mask_userinfo(in, "***"), out) << in;
}

}  // namespace
