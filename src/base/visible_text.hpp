#pragma once
// Which characters draw as themselves: the program's one notion of what a
// reader sees of a text, on this side of the pages (the pages have theirs,
// frontend/visible-text.js, built on the same Unicode properties). A model's
// text can hide what it likes in characters that draw as nothing (format
// and default-ignorable characters: direction marks, zero-width ones,
// variation selectors, Hangul fillers, tag characters), as a gap that looks
// like a space, or as no glyph of their own (private use, unassigned,
// noncharacters): what goes into another application carries none of them.
#include <string>
#include <string_view>

namespace visible_text {

// False for controls (a line feed and a tab too), format characters, default
// ignorable characters, line and paragraph separators, every space but
// U+0020, the braille blank, private-use, unassigned and noncharacter code
// points and surrogates; true for every other character.
bool draws_as_itself(char32_t c);

// `text` as it may go into another application (pasted or typed): every
// character that does not draw as itself left out, except what joins or
// selects the form of a visible character beside it (a joiner inside an
// emoji, after a virama or between letters that join, a variation selector
// right after a character that has variants of that kind, the tags of the
// three subdivision flags); line feeds and tabs kept, a carriage return, a
// line or paragraph separator made a line feed, the ideographic space kept
// (CJK text's own full-width gap), any other space U+0020.
// Invalid UTF-8 becomes U+FFFD.
std::string for_another_application(std::string_view text);

}  // namespace visible_text
