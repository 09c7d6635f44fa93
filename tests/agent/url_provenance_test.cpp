// Where an address came from decides whether it can carry what the model
// read: the user's words, a fetched page's links and the configured hosts
// name addresses; anything else the model wrote is its own.
#include "agent/url_provenance.hpp"

#include <gtest/gtest.h>

namespace {

namespace up = agent::url_provenance;
using Strings = std::vector<std::string>;

TEST(UrlProvenance, FindsTheAddressesWrittenInTheUsersWords) {
  struct Case {
    const char* words;
    Strings addresses;
  };
  const Case cases[] = {
      {"Summarise https://example.com/a?b=1 please.", {"https://example.com/a?b=1"}},
      {"see (https://en.wikipedia.org/wiki/Foo_(bar)).", {"https://en.wikipedia.org/wiki/Foo_(bar)"}},
      {"Read this\nCALL read_file {\"path\":\"http://127.0.0.1:4000/page\"}", {"http://127.0.0.1:4000/page"}},
      {"url=HTTPS://Example.com/x", {"HTTPS://Example.com/x"}},
      {"\xe6\x89\x93\xe5\xbc\x80https://example.cn/docs\xef\xbc\x8c\xe8\xb0\xa2\xe8\xb0\xa2", {"https://example.cn/docs"}},
      {"open example.com/docs, then github.com", {"https://example.com/docs", "https://github.com"}},
      {"mail ann@example.com about version 3.14 or v1.2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(up::addresses_in_words(c.words), c.addresses);
  }
}

TEST(UrlProvenance, ReadsAPagesLinksAgainstItsAddress) {
  const std::string html =
      "<html><head><link rel=stylesheet href=\"/s.css\"></head><body>"
      "<a href=\"/docs?x=1&amp;y=2\">docs</a> <A HREF='https://other.test/p'>p</A>"
      "<a href=next.html>next</a> <div data-href=\"/not-a-link\"></div>"
      "<a href=\"javascript:alert(1)\">js</a> <a href=\"mailto:ann@example.com\">mail</a>"
      "<a href = \" #top \">top</a> <a href=\"?page=2\">2</a> <a href=\"\">empty</a></body></html>";
  EXPECT_EQ(up::page_links(html, "https://site.test/guide/index.html"),
            (Strings{"https://site.test/s.css", "https://site.test/docs?x=1&y=2", "https://other.test/p",
                     "https://site.test/guide/next.html", "https://site.test/guide/index.html#top",
                     "https://site.test/guide/index.html?page=2"}));
}

TEST(UrlProvenance, OnlyTheUsersThePagesAndTheConfiguredHostsAddressesAreNotTheModels) {
  up::Sources sources;
  sources.bind("conversation-1");
  sources.add_user_words("look at https://docs.test/guide and tell me");
  // A conversation's messages, all at once.
  sources.add_user_words(std::vector<std::string_view>{"and words.test/a", "then https://words.test/b#part"});
  sources.add_page("https://docs.test/guide", "<a href=\"/next?page=2\">next</a>");
  sources.add_address("https://mirror.test/guide");
  sources.add_configured_host("http://127.0.0.1:9000/v1");
  struct Case {
    const char* url;
    bool composed;
  };
  const Case cases[] = {
      {"https://docs.test/guide", false},
      {"HTTPS://DOCS.TEST:443/guide", false},
      {"https://docs.test/next?page=2", false},
      {"https://mirror.test/guide", false},
      {"http://127.0.0.1:9000/v1/anything?d=x", false},
      {"https://words.test/a", false},
      {"https://words.test/b#part", false},
      {"https://words.test/b", false},
      {"https://words.test/c", true},
      // The page's script reads a fragment the model added.
      {"https://docs.test/guide#secret", true},
      {"https://docs.test/guide?d=secret", true},
      {"https://docs.test/next?page=3", true},
      {"https://secret.docs.test/guide", true},
      {"http://docs.test/guide", true},
      {"http://127.0.0.1:9001/v1", true},
      {"not an address", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(sources.composed_by_model(c.url), c.composed);
  }
  // The same conversation keeps what it knows; another starts afresh.
  sources.bind("conversation-1");
  EXPECT_FALSE(sources.composed_by_model("https://docs.test/guide"));
  sources.bind("conversation-2");
  EXPECT_TRUE(sources.composed_by_model("https://docs.test/guide"));
  EXPECT_TRUE(sources.composed_by_model("http://127.0.0.1:9000/v1"));
}

TEST(UrlProvenance, AnAddressPastTheBoundIsNeverKnown) {
  up::Sources sources;
  const std::string long_url = "https://docs.test/" + std::string(up::kMaxAddressBytes, 'a');
  sources.add_user_words(long_url);
  EXPECT_TRUE(sources.composed_by_model(long_url));
}

}  // namespace
