#pragma once
// Strict JSON text reader for the configuration files. It reports faults with
// the exact texts and positions the configuration readers promise ("expected
// `:` at line 3 column 7"), keeps repeated keys and member order, and stops
// at the first fault while keeping everything read before it, so that a
// record reader can still report an earlier fault of its own first.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/json_node.hpp"

namespace config::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct SyntaxFault {
  std::string message;
  Position where;
};

// Nesting deeper than this many arrays and objects is refused.
inline constexpr int kMaxDepth = 128;

// What reading a number beyond the range of a 64-bit float into a field says.
inline constexpr std::string_view kNumberOutOfRange = "number out of range";

struct TextDocument {
  std::string_view text;
  Node root;                            // Invalid when the text held no value
  std::optional<SyntaxFault> fault;     // the first syntax fault inside the value
  std::optional<SyntaxFault> trailing;  // something other than white space after it

  // Line and column of the place just before byte `index` (both from 1;
  // column 0 when `index` starts a line).
  Position position_of(std::size_t index) const;
  // Line and column of the byte at `index` itself.
  Position peek_position_of(std::size_t index) const;
};

// Parses the whole text. The document refers to `text`, which must outlive it.
// A file that holds values of other readers a few levels in (a run record)
// reads with a limit raised by that many levels.
TextDocument parse_text(std::string_view text, int max_depth = kMaxDepth);

// Converts a parsed value of the JSON library (objects visit their keys in
// the library's order).
Node from_library(const nlohmann::json& value);
Node from_library(const nlohmann::ordered_json& value);

// The words a reading error uses for a found value: "null", "boolean `true`",
// "integer `5`", "floating point `3.0`", "string \"x\"", "sequence", "map".
// Floating-point values are written without an exponent ("1e16" as
// "10000000000000000").
std::string describe_found(const Node& node);

}  // namespace config::json
