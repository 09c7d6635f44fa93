#pragma once
// Reading memory texts: the front matter of notes and the lines of the user
// dictionary.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/lifetime.hpp"
#include "base/result.hpp"

namespace memory::parser {

// The YAML header of a note as read here; other keys are ignored.
struct Frontmatter {
  std::optional<std::string> description;  // trimmed; absent when missing, null or blank

  bool operator==(const Frontmatter&) const = default;
};

// Reads a note header: an empty header has no description; a repeated
// "description" or a header that is no mapping fails.
Result<Frontmatter> parse_frontmatter(std::string_view yaml);

// Splits a note at its "---" header lines. A note without a closed header, or
// whose header cannot be read, has no description and is all body. Never fails.
std::pair<Frontmatter, std::string> parse_frontmatter_full(std::string_view text);

// "---", the header with the description, "---" and the body when the
// description is present and not blank; otherwise the body alone.
std::string serialize_with_full_frontmatter(const Frontmatter& frontmatter, std::string_view body);

// The dictionary's entry lines: split at line feeds (a carriage return before
// one dropped), trimmed, empty lines and lines starting with "#" skipped.
std::vector<std::string_view> dictionary_lines(std::string_view dictionary PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::vector<std::string_view> dictionary_lines(const S& s PLINVA_LIFETIMEBOUND) {
  return dictionary_lines(std::string_view(s));
}

// The terms to hand recognisers as hotwords: plain entries as written, the
// target of a correction rule ("A -> B" gives B), each once, in order.
std::vector<std::string> extract_dictionary_hotwords(std::string_view dictionary);

// Every entry as a Markdown bullet ("- term"), joined by line feeds.
std::string format_dictionary_as_bullets(std::string_view dictionary);

}  // namespace memory::parser
