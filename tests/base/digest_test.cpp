// The program's one 64-bit hash: stored frame hashes and the audio topology
// are compared across restarts, so its values are pinned.
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SipHash13, MatchesTheReferenceValuesWithAZeroKey) {
  // CPython's bytes hash (SipHash-1-3, zero key with PYTHONHASHSEED=0), across
  // the tail lengths: a short tail, a whole block and a tail, two-byte tail.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"abc", 13851880170939887858ull},
      {"12345678abcdefgh1", 7358636448108435403ull},
      {"abcdefghij", 17616997933159550961ull},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(digest::siphash13(text), expected) << text;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(digest::siphash13(bytes), expected) << text;
  }
}

}  // namespace
