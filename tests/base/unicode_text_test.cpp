// UTF-8 decoded from a stream that arrives in pieces.
#include <gtest/gtest.h>

#include "base/unicode_text.hpp"

namespace {

TEST(Utf8StreamDecoder, CompletesCharactersSplitBetweenPieces) {
  const std::string text = "你好, wörld 😀";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    unicode_text::Utf8StreamDecoder decoder;
    std::string out = decoder.feed(text.substr(0, cut));
    out += decoder.feed(text.substr(cut));
    out += decoder.finish();
    EXPECT_EQ(out, text) << "cut at " << cut;
  }
  unicode_text::Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.feed("a\xff" "b\xe4\xbd"), "a\xEF\xBF\xBD" "b") << "invalid bytes become U+FFFD";
  EXPECT_EQ(decoder.finish(), unicode_text::sanitize_utf8("\xe4\xbd")) << "an unfinished last character too";
}

}  // namespace
