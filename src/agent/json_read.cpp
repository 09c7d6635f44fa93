#include "agent/json_read.hpp"

#include <nlohmann/json.hpp>

namespace agent::json_read {

using nlohmann::json;

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* pointer(const json& value, const char* path) {
  const json::json_pointer ptr(path);
  if (!value.contains(ptr)) return nullptr;
  return &value.at(ptr);
}

const std::string* string_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const std::string* string_at(const json& value, const char* path) {
  const json* found = pointer(value, path);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool type_is(const json& value, std::string_view type) {
  const std::string* found = string_member(value, "type");
  return found && *found == type;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace agent::json_read
