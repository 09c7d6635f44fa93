// The signed requests of the maker's model API: HMAC-SHA256 against the
// RFC 4231 vectors, the canonical text, the nonce, and a build without a
// signing key.
#include "ai/providers/quenlark.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/digest.hpp"

namespace {

using namespace ai::providers::quenlark;

TEST(QuenlarkSigning, HmacSha256MatchesRfc4231) {
  struct Vector {
    std::string key;
    std::string data;
    std::string mac;
  } vectors[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& v : vectors) {
    auto mac = digest::hmac_sha256_hex(v.key, v.data);
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, v.mac) << v.data;
  }
}

TEST(QuenlarkSigning, CanonicalTextAndTestKeySignature) {
  EXPECT_EQ(canonical_request_text("post", kSignedPath, "K", "T", "N", "B\n"),
            "POST\n/v1/chat/completions\nK\nT\nN\nB\n");
  // A test key, never the build's.
  const std::string key(32, '\x42');
  auto base = sign_request(key, "post", kSignedPath, "K", "-5", "N", "{}");
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(*base, digest::hmac_sha256_hex(key, "POST\n/v1/chat/completions\nK\n-5\nN\n{}"));
  EXPECT_EQ(base->size(), 64u);
  EXPECT_EQ(base->find_first_not_of("0123456789abcdef"), std::string::npos);
  const Result<std::string> changed[] = {
      sign_request(key, "GET", kSignedPath, "K", "-5", "N", "{}"),
      sign_request(key, "POST", "/v1/other", "K", "-5", "N", "{}"),
      sign_request(key, "POST", kSignedPath, "K2", "-5", "N", "{}"),
      sign_request(key, "POST", kSignedPath, "K", "-6", "N", "{}"),
      sign_request(key, "POST", kSignedPath, "K", "-5", "N2", "{}"),
      sign_request(key, "POST", kSignedPath, "K", "-5", "N", "{} "),
      sign_request(std::string(32, '\x43'), "POST", kSignedPath, "K", "-5", "N", "{}"),
  };
  for (const auto& other : changed) EXPECT_NE(other.value(), *base);
}

TEST(QuenlarkSigning, NonceAndTheBuildsKey) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string nonce = QuenlarkProvider::generate_nonce();
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 20u);
  // A build without a signing key (the placeholder) refuses to sign rather
  // than sign with a made-up key; a build with one signs.
  auto signature = QuenlarkProvider::generate_signature("POST", kSignedPath, "K", "1", "N", "{}");
  if (signature) {
    EXPECT_EQ(signature->size(), 64u);
  } else {
    EXPECT_EQ(signature.error(), "This build has no request signing key for the Quenlark API");
  }
}

}  // namespace
