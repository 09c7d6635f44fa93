// Where an address came from decides whether it can carry what the model
// read: the user's words and the configured hosts name addresses; anything
// else the model wrote, or chose among a page's links, is its own.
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

// What is compared is what is sent: the normal form is the one spelling a
// request goes in, whatever case, final dot or default port the model wrote.
TEST(UrlProvenance, AnAddressIsComparedAndSentInOneNormalForm) {
  struct Case {
    const char* url;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"https://docs.test/guide", "https://docs.test/guide"},
      {"HTTPS://DoCs.TeSt/guide", "https://docs.test/guide"},
      {"https://docs.test./guide", "https://docs.test/guide"},
      {"https://docs.test:443/guide", "https://docs.test/guide"},
      {"http://LOCALHOST:80/x?A=B#Top", "http://localhost/x?A=B#Top"},
      {"https://docs.test:8443", "https://docs.test:8443/"},
      {"http://[::1]:4000/p", "http://[::1]:4000/p"},
      // The path and the query stay as written: they are compared exactly.
      {"https://docs.test/Guide?Q=1", "https://docs.test/Guide?Q=1"},
      {"https://ann:pw@docs.test/", std::nullopt},
      {"ftp://docs.test/", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(up::normal_form(c.url), c.normal);
    EXPECT_EQ(up::normal_or_same(c.url), c.normal.value_or(c.url));
  }
  EXPECT_EQ(up::origin_key("HTTPS://Docs.Test./a"), "docs.test:443");
  EXPECT_EQ(up::origin_key("http://127.0.0.1/a"), "127.0.0.1:80");
}

// Only an address written whole in the user's words carries nothing the
// model chose; a configured host takes any address, and nothing else is
// known: not a longer or shorter path, another query, a fragment the model
// added, another host, scheme or port.
TEST(UrlProvenance, OnlyTheUsersAddressesAndTheConfiguredHostsAreKnown) {
  up::Sources sources;
  sources.bind("conversation-1");
  sources.add_user_words("look at https://docs.test/guide and tell me");
  // A conversation's messages, all at once.
  sources.add_user_words(std::vector<std::string_view>{"and words.test/a", "then https://words.test/b#part"});
  sources.add_configured_host("http://127.0.0.1:9000/v1");
  struct Case {
    const char* url;
    bool users, configured;
  };
  const Case cases[] = {
      {"https://docs.test/guide", true, false},
      {"HTTPS://DOCS.TEST.:443/guide", true, false},
      {"https://words.test/a", true, false},
      {"https://words.test/b#part", true, false},
      {"https://words.test/b", true, false},
      {"http://127.0.0.1:9000/v1/anything?d=x", false, true},
      {"http://127.0.0.1:9000/v1", false, true},
      {"https://words.test/c", false, false},
      // The page's script reads a fragment the model added.
      {"https://docs.test/guide#secret", false, false},
      {"https://docs.test/guide?d=secret", false, false},
      {"https://docs.test/guide/next", false, false},
      {"https://secret.docs.test/guide", false, false},
      {"http://docs.test/guide", false, false},
      {"http://127.0.0.1:9001/v1", false, false},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(sources.written_by_user(c.url), c.users);
    EXPECT_EQ(sources.on_configured_host(c.url), c.configured);
  }
  // The same conversation keeps what it knows; another starts afresh.
  sources.bind("conversation-1");
  EXPECT_TRUE(sources.written_by_user("https://docs.test/guide"));
  sources.bind("conversation-2");
  EXPECT_FALSE(sources.written_by_user("https://docs.test/guide"));
  EXPECT_FALSE(sources.on_configured_host("http://127.0.0.1:9000/v1"));
}

// A word longer than any address that is ever known is not read for one:
// 80,000 closing brackets after an address cost one look at the word, not
// a count of the whole word for each bracket taken off.
TEST(UrlProvenance, AWordLongerThanAnyKnownAddressIsNotReadForOne) {
  const std::string brackets(80000, ')');
  EXPECT_EQ(up::addresses_in_words("see https://long.test/a" + brackets + " and https://short.test/b"),
            Strings{"https://short.test/b"});
  EXPECT_EQ(up::addresses_in_words(brackets), Strings{});
  // Within the bound, the sentence's brackets still come off.
  EXPECT_EQ(up::addresses_in_words("(see https://short.test/a" + std::string(4000, ')') + "."),
            Strings{"https://short.test/a"});
}

TEST(UrlProvenance, AnAddressPastTheBoundIsNeverKnown) {
  up::Sources sources;
  const std::string long_url = "https://docs.test/" + std::string(up::kMaxAddressBytes, 'a');
  sources.add_user_words(long_url);
  EXPECT_FALSE(sources.written_by_user(long_url));
}

}  // namespace
