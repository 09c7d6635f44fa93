#pragma once
// Reading members of the free JSON values the agent handles (conversation
// messages, replies, tool calls): a missing or wrongly typed member counts as
// absent, never as an error; and the joining of rendered pieces.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace agent::json_read {

// The member `key` of an object; null for anything else.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The value at a JSON Pointer path ("/choices/0/message"); null when absent.
const nlohmann::json* pointer(const nlohmann::json& value, const char* path);
// The same, when the value is a string.
const std::string* string_member(const nlohmann::json& value, std::string_view key);
const std::string* string_at(const nlohmann::json& value, const char* path);
// Whether the member "type" is the string `type`.
bool type_is(const nlohmann::json& value, std::string_view type);

// The pieces with `separator` between them.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace agent::json_read
