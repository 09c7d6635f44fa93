#pragma once
// Reads the YAML header of a Markdown file (a skill's or a note's front
// matter) as a record of text fields, with the record reader's error texts:
// "missing field `name`", "duplicate field `description`", "invalid type: ...,
// expected struct SkillMeta", each followed by the place in the header.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace config::yaml_record {

struct Field {
  std::string_view key;
  bool required = false;  // missing fails; otherwise missing is no value
  bool nullable = false;  // null is no value; otherwise null fails
};

// A Markdown text split at its "---" header lines.
struct FrontMatterSplit {
  std::string_view yaml;  // between the opening and the closing line
  std::string_view body;  // after the closing line, leading line feeds removed
};

// Splits a text that, ignoring leading white space, starts with "---" and
// has a closing "\n---"; nothing for any other text.
std::optional<FrontMatterSplit> split_front_matter(std::string_view text);

// A YAML double-quoted scalar holding `value` exactly.
std::string quote(std::string_view value);

// One value per field, in the order of `fields`. An empty document reads as an
// empty mapping; keys that are no field are skipped, however nested; aliases
// are followed. Scalars of any form are read as their text.
Result<std::vector<std::optional<std::string>>> read_text_fields(std::string_view yaml,
                                                                 std::string_view record_name,
                                                                 std::span<const Field> fields);

}  // namespace config::yaml_record
