#include "base/unicode_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

TEST(UnicodeText, ValidPrefixStopsAtTheFirstMalformedSequence) {
  EXPECT_EQ(unicode_text::valid_utf8_prefix("abc"), 3u);
  EXPECT_EQ(unicode_text::valid_utf8_prefix("ab\xC3\xA9z"), 5u);
  EXPECT_EQ(unicode_text::valid_utf8_prefix("ab\xC3"), 2u);          // cut inside a character
  EXPECT_EQ(unicode_text::valid_utf8_prefix("a\xC0\xAF"), 1u);       // overlong
  EXPECT_EQ(unicode_text::valid_utf8_prefix("a\xED\xA0\x80"), 1u);   // surrogate
  EXPECT_TRUE(unicode_text::is_valid_utf8(""));
  EXPECT_FALSE(unicode_text::is_valid_utf8("\xFF"));
}

// Long ASCII runs are checked several bytes at a time: a fault at any
// place of such a run, and a character right after one, are still found.
TEST(UnicodeText, ValidPrefixFindsTheFaultAtAnyPlaceOfALongRun) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string ascii(at, 'a');
    for (std::string_view bad : {"\xFF", "\xC3", "\xE4\xB8", "\x80", "\xED\xA0\x80"}) {
      const std::string text = ascii + std::string(bad) + std::string(17, 'z');
      EXPECT_EQ(unicode_text::valid_utf8_prefix(text), at) << at;
    }
    const std::string good = ascii + "\xE4\xB8\xAD" + std::string(at, 'b') + "\xC3\xA9";
    EXPECT_TRUE(unicode_text::is_valid_utf8(good)) << at;
  }
}

// Every sequence of up to four bytes whose later bytes stand at the edges of
// the continuation range is judged as decoding it would: a scalar value in
// its shortest form, no surrogate, nothing past U+10FFFF.
TEST(UnicodeText, ValidPrefixIsTheDecodingDefinitionForEverySequence) {
  const auto definition = [](const unsigned char* b, std::size_t n) -> std::size_t {
    const unsigned char lead = b[0];
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                          : lead >= 0xF0 && lead < 0xF8 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    std::uint32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[k] & 0xC0) != 0x80) return 0;
      c = (c << 6) | (b[k] & 0x3F);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < shortest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
  };
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  std::size_t wrong = 0;
  for (unsigned lead = 0; lead < 256; ++lead) {
    for (unsigned second = 0; second < 256; ++second) {
      for (unsigned char third : edges) {
        for (unsigned char fourth : edges) {
          const unsigned char bytes[] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(second), third,
                                         fourth};
          for (std::size_t n = 1; n <= 4; ++n) {
            const std::string_view text(reinterpret_cast<const char*>(bytes), n);
            // What the definition accepts of the text, one character after another.
            std::size_t expected = 0;
            while (expected < n) {
              const std::size_t len = definition(bytes + expected, n - expected);
              if (len == 0) break;
              expected += len;
            }
            if (unicode_text::valid_utf8_prefix(text) != expected && ++wrong <= 10) {
              ADD_FAILURE() << std::hex << lead << " " << second << " " << +third << " " << +fourth << " n=" << n;
            }
          }
        }
        // Sanitising keeps what that reading accepts and makes each byte it
        // refuses one U+FFFD, as decoding and encoding again do.
        const unsigned char bytes[] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(second), third,
                                       'a'};
        const std::string_view text(reinterpret_cast<const char*>(bytes), sizeof bytes);
        if (unicode_text::sanitize_utf8(text) != unicode_text::encode_utf8(unicode_text::decode_utf8(text)) &&
            ++wrong <= 10) {
          ADD_FAILURE() << "sanitised " << std::hex << lead << " " << second << " " << +third;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Trimming reads only the text's ends, and gives what reading every
// character from the front gives: white space (Unicode's, not only ASCII's)
// off both ends, bytes that are no character kept as text.
TEST(UnicodeText, TrimTakesOffTheWhiteSpaceThatReadingFromTheFrontFinds) {
  const auto definition = [](std::string_view text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t want = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const bool whole = unicode_text::valid_utf8_prefix(text.substr(i, want)) == want && i + want <= text.size();
      const std::size_t len = whole ? want : 1;
      if (!(whole && unicode_text::is_space(unicode_text::decode_utf8(text.substr(i, len))[0]))) {
        if (begin == text.size()) begin = i;
        end = i + len;
      }
      i += len;
    }
    return begin == text.size() ? std::string() : std::string(text.substr(begin, end - begin));
  };
  const std::string_view pieces[] = {" ", "\t", "\n", "\u3000", "\u2000", "\u00A0", "\u0085", "a", "\u4E2D",
                                     "\U0001F600", "\x80", "\xE2\x80", "\xE3", "\xF0\x9F\x98", "\xC2"};
  std::size_t rows = 0;
  for (std::string_view a : pieces) {
    for (std::string_view b : pieces) {
      for (std::string_view c : pieces) {
        const std::string text = std::string(a) + std::string(b) + std::string(c);
        EXPECT_EQ(std::string(unicode_text::trim(text)), definition(text)) << testing::PrintToString(text);
        ++rows;
      }
    }
  }
  EXPECT_EQ(rows, 15u * 15u * 15u);
}

TEST(UnicodeText, CountsScalarValuesNotBytes) {
  struct Case {
    const char* text;
    std::size_t chars;
  };
  // A stray continuation byte is no character.
  const Case cases[] = {{"", 0}, {"abc", 3}, {"你好", 2}, {"你好 world", 8}, {"\xF0\x9F\x98\x80!", 2}, {"a\x80", 1}};
  for (const auto& c : cases) EXPECT_EQ(unicode_text::count_chars(c.text), c.chars) << c.text;
}

// Long texts are counted a word at a time: every character of one, two,
// three and four bytes, at every place of a word and across word ends.
TEST(UnicodeText, CountsCharactersOfLongTextsAtEveryPlace) {
  for (std::string_view unit : {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
    for (std::size_t before = 0; before < 17; ++before) {
      std::string text(before, 'x');
      for (int i = 0; i < 5; ++i) text += unit;
      text += std::string(11, 'y');
      EXPECT_EQ(unicode_text::count_chars(text), before + 5 + 11) << before << " " << unit;
      EXPECT_EQ(unicode_text::count_chars(text), unicode_text::decode_utf8(text).size()) << before;
    }
  }
}

TEST(UnicodeText, SplitsLinesAtLineFeedsAndJoinsTheTrimmedOnes) {
  EXPECT_EQ(unicode_text::split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  EXPECT_EQ(unicode_text::split_lines("x\n"), (std::vector<std::string_view>{"x", ""}));
  EXPECT_EQ(unicode_text::join_trimmed_lines("  one \r\n\n\t two\u3000\nthree"), "one two three");
  EXPECT_EQ(unicode_text::join_trimmed_lines(" \n "), "");
}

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


TEST(UnicodeText, LowerCasesEveryLetterNotOnlyAscii) {
  EXPECT_EQ(unicode_text::to_lower("GPT-4o ÉTÉ"), "gpt-4o été");
  EXPECT_EQ(unicode_text::to_lower("\xE2\x84\xAA"), "k");  // the Kelvin sign
  EXPECT_EQ(unicode_text::to_lower("你好 ABC"), "你好 abc");
  EXPECT_EQ(unicode_text::to_lower(""), "");
}

// The one byte-bounded cut: never inside a character, the mark only after a cut.
TEST(UnicodeText, ByteCutsEndOnACharacterBoundary) {
  const struct {
    std::string text;
    std::size_t max;
    std::string kept;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},                 // é split after its first byte
      {"a\xE4\xB8\xAD\xE6\x96\x87", 3, "a"},   // 中 split after two bytes
      {"a\xE4\xB8\xAD\xE6\x96\x87", 4, "a\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80!", 3, ""},           // an emoji cut whole
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
      {"xyz", 0, ""},
      {"\x80\x80\x80\x80", 2, ""},            // stray continuation bytes are never a place to stop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_text::cut_bytes(c.text, c.max), c.kept) << c.text << " at " << c.max;
    const std::string marked = c.kept.size() == c.text.size() ? c.text : c.kept + "...";
    EXPECT_EQ(unicode_text::cut_bytes(c.text, c.max, "..."), marked) << c.text << " at " << c.max;
  }
}

TEST(UnicodeText, CharacterPrefixesCountAsCountCharsDoes) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""}, {1, "a"}, {2, "a\xC3\xA9"}, {4, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"}, {5, text}, {9, text}};
  for (const auto& [n, expected] : cases) {
    auto prefix = unicode_text::prefix_chars(text, n);
    EXPECT_EQ(prefix, expected) << n;
    EXPECT_EQ(unicode_text::count_chars(prefix), std::min<std::size_t>(n, 5)) << n;
  }
}
