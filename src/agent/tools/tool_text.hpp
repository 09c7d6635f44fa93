#pragma once
// Text helpers every system tool shares: byte-bounded and character-bounded
// cuts that never split a character, the first lines of an output for the
// log window's preview, and the argument readers with their fixed texts.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/types.hpp"
#include "base/lifetime.hpp"

namespace agent::tools {

// The text when it is at most `max_bytes` long, else its longest prefix of at
// most `max_bytes` that ends on a character boundary, followed by "...".
std::string truncate_bytes(std::string_view text, std::size_t max_bytes);
// The first `max_chars` characters (Unicode scalar values) and "..." when the
// text has more, else the text; counted, and invalid sequences replaced, as
// every other character cut of the program (unicode_text::cut_chars).
std::string truncate_chars(std::string_view text, std::size_t max_chars);
// The first `max_chars` characters of the text (no mark).
std::string_view prefix_chars(std::string_view text PLINVA_LIFETIMEBOUND, std::size_t max_chars);
template <lifetime::OwnedText S>
std::string_view prefix_chars(const S& s PLINVA_LIFETIMEBOUND, std::size_t max_chars) {
  return prefix_chars(std::string_view(s), max_chars);
}
// The first `count` lines joined with line feeds; a carriage return before a
// line feed is dropped and a final line feed starts no further line.
std::string first_lines(std::string_view text, std::size_t count);

// The maximal runs of ASCII letters and digits, in order; every other
// character separates.
std::vector<std::string_view> ascii_words(std::string_view text PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::vector<std::string_view> ascii_words(const S& s PLINVA_LIFETIMEBOUND) {
  return ascii_words(std::string_view(s));
}

// "Missing required parameter: {}".
std::string missing_parameter(std::string_view key);
// The string under `key` of an object, else nothing (another type counts as absent).
std::optional<std::string> string_argument(const nlohmann::json& arguments, std::string_view key);

// The parameters of a tool: an object schema without a description of its own.
types::ToolParameterSchema parameters_schema(std::map<std::string, types::ToolParameterSchema> properties,
                                             std::vector<std::string> required);

// The error outcome of a tool call with a fixed message.
inline std::string tool_error_result(std::string_view message) { return std::string(message); }

}  // namespace agent::tools
