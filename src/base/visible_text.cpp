#include "base/visible_text.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>

#include "base/unicode_text.hpp"

namespace visible_text {
namespace {

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kTextStyle = 0xFE0E;
constexpr char32_t kEmojiStyle = 0xFE0F;
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kCancelTag = 0xE007F;
constexpr char32_t kIdeographicSpace = 0x3000;

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0; }

bool in_script(char32_t c, UScriptCode script) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == script && U_SUCCESS(status);
}

int joining(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE); }

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

// Whether `selector` picks a form `base` has: emoji and text style for the
// emoji characters, the ideographic selectors for ideographs, the first
// fourteen for the families the standardised variants are defined for
// (ideographs, mathematical symbols, Myanmar, Phags-pa, Manichaean, the
// slashed zero), the Mongolian free variation selectors for Mongolian.
bool selects_form(char32_t base, char32_t selector) {
  if (!draws_as_itself(base) || has(base, UCHAR_VARIATION_SELECTOR)) return false;
  if (selector == kTextStyle || selector == kEmojiStyle) return has(base, UCHAR_EMOJI);
  if (selector >= 0xE0100 && selector <= 0xE01EF) return has(base, UCHAR_IDEOGRAPHIC);
  if (selector >= 0x180B && selector <= 0x180F) return in_script(base, USCRIPT_MONGOLIAN);
  return has(base, UCHAR_IDEOGRAPHIC) || u_charType(static_cast<UChar32>(base)) == U_MATH_SYMBOL ||
         in_script(base, USCRIPT_MYANMAR) || in_script(base, USCRIPT_PHAGS_PA) ||
         in_script(base, USCRIPT_MANICHAEAN) || base == U'0';
}

// The tags after a black flag that make one of the subdivision flags
// (England, Scotland, Wales), with the cancel tag; 0 when none follows.
std::size_t subdivision_tags(std::u32string_view rest) {
  static constexpr std::array<std::u32string_view, 3> kFlags = {U"gbeng", U"gbsct", U"gbwls"};
  for (auto flag : kFlags) {
    if (rest.size() < flag.size() + 1) continue;
    bool same = rest[flag.size()] == kCancelTag;
    for (std::size_t i = 0; same && i < flag.size(); ++i) same = rest[i] == 0xE0000 + flag[i];
    if (same) return flag.size() + 1;
  }
  return 0;
}

// Whether a joiner between `before` (the last character kept, skipping
// marks that do not join) and `after` joins or separates forms the reader
// sees: inside an emoji, after a virama, between letters that join.
bool joins(char32_t joiner, std::u32string_view kept, bool in_emoji, char32_t after) {
  if (kept.empty()) return false;
  if (joiner == kZeroWidthJoiner && in_emoji && has(after, UCHAR_EXTENDED_PICTOGRAPHIC)) return true;
  std::size_t i = kept.size();
  while (i > 0 && joining(kept[i - 1]) == U_JT_TRANSPARENT && !is_letter(kept[i - 1])) {
    if (u_getCombiningClass(static_cast<UChar32>(kept[i - 1])) == 9) break;
    --i;
  }
  if (i == 0) return false;
  const char32_t before = kept[i - 1];
  if (u_getCombiningClass(static_cast<UChar32>(before)) == 9) return is_letter(after);
  const int from = joining(before);
  const int to = joining(after);
  return (from == U_JT_DUAL_JOINING || from == U_JT_LEFT_JOINING) &&
         (to == U_JT_DUAL_JOINING || to == U_JT_RIGHT_JOINING);
}

}  // namespace

bool draws_as_itself(char32_t c) {
  if (c == U' ') return true;
  if (c > 0x10FFFF || c == 0x2800 || has(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
      has(c, UCHAR_NONCHARACTER_CODE_POINT)) {
    return false;
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return false;
    default:
      return true;
  }
}

std::string for_another_application(std::string_view text) {
  const std::u32string in = unicode_text::decode_utf8(text);
  std::u32string out;
  out.reserve(in.size());
  bool in_emoji = false;  // the last kept characters are an emoji and its parts
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    const char32_t after = i + 1 < in.size() ? in[i + 1] : 0;
    if (draws_as_itself(c)) {
      out += c;
      if (has(c, UCHAR_EXTENDED_PICTOGRAPHIC)) {
        in_emoji = true;
      } else if (!has(c, UCHAR_EMOJI_MODIFIER)) {
        in_emoji = false;
      }
      if (c == kBlackFlag) {
        const std::size_t tags = subdivision_tags(std::u32string_view(in).substr(i + 1));
        out.append(in, i + 1, tags);
        i += tags;
      }
      continue;
    }
    if (c == U'\n' || c == U'\t') {
      out += c;
    } else if (c == U'\r' || c == 0x2028 || c == 0x2029) {
      if (!(c == U'\r' && after == U'\n')) out += U'\n';
    } else if (c == kIdeographicSpace) {
      out += c;  // a full-width gap of its own in CJK text, not one that passes for a space
    } else if (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR) {
      out += U' ';
    } else if (has(c, UCHAR_VARIATION_SELECTOR) && i > 0 && !out.empty() && out.back() == in[i - 1] &&
               selects_form(in[i - 1], c)) {
      out += c;
      continue;  // an emoji stays one with its style
    } else if ((c == kZeroWidthJoiner || c == kZeroWidthNonJoiner) && joins(c, out, in_emoji, after)) {
      out += c;
      continue;
    }
    in_emoji = false;
  }
  return unicode_text::encode_utf8(out);
}

}  // namespace visible_text
