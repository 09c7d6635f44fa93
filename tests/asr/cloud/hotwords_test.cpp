// The hotword document and the checks every cloud request passes.
#include "asr/cloud/hotwords.hpp"

#include <gtest/gtest.h>

#include "asr/cloud/request_checks.hpp"
#include "base/logging.hpp"

namespace {

using asr::cloud::terms_to_hotwords_json;

TEST(Hotwords, TrimsDropsBlanksAndRepeatsInOrder) {
  EXPECT_EQ(terms_to_hotwords_json({" a ", "a", "", "b", "B", "\u3000b"}),
            R"({"hotwords":[{"word":"a"},{"word":"b"},{"word":"B"}]})");
  EXPECT_EQ(terms_to_hotwords_json({"", "  ", "\t"}), std::nullopt);
  EXPECT_EQ(terms_to_hotwords_json({}), std::nullopt);
  // Quotes are escaped, Chinese stays readable.
  EXPECT_EQ(terms_to_hotwords_json({"say \"hi\"", "朗笺"}), R"({"hotwords":[{"word":"say \"hi\""},{"word":"朗笺"}]})");
}

TEST(Hotwords, KeepsAtMostFiveThousandAfterDroppingRepeats) {
  auto terms_of = [](int distinct, int repeats) {
    std::vector<std::string> terms;
    for (int i = 0; i < distinct; ++i) terms.push_back("w" + std::to_string(i));
    for (int i = 0; i < repeats; ++i) terms.push_back("w" + std::to_string(i));
    return terms;
  };
  auto words = [](const std::optional<std::string>& doc) {
    std::size_t n = 0;
    for (auto at = doc->find("\"word\""); at != std::string::npos; at = doc->find("\"word\"", at + 1)) ++n;
    return n;
  };
  struct Case {
    int distinct, repeats;
    std::size_t kept;
    bool warned;
  } cases[] = {{5001, 0, 5000, true}, {5000, 0, 5000, false}, {4500, 1500, 4500, false}};
  for (const auto& c : cases) {
    logging::Capture capture;
    auto doc = terms_to_hotwords_json(terms_of(c.distinct, c.repeats));
    ASSERT_TRUE(doc);
    EXPECT_EQ(words(doc), c.kept) << c.distinct;
    EXPECT_EQ(capture.contains("[Hotwords] Truncating hotwords from 5001 to 5000 entries"), c.warned) << c.distinct;
  }
}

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
