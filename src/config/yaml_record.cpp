#include "config/yaml_record.hpp"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

namespace config::yaml_record {

namespace {

std::string at(const YAML::Mark& mark) {
  if (mark.line < 0 || mark.column < 0) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Scalar: return fmt::format("string \"{}\"", node.Scalar());
    default: return "unit value";
  }
}

}  // namespace

std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r')) {
    ++start;
  }
  if (text.substr(start, 3) != "---") return std::nullopt;
  std::size_t opening_end = text.find('\n', start);
  if (opening_end == std::string_view::npos) return std::nullopt;
  // Searching from the opening line's own line feed lets an empty header close at once.
  std::size_t closing = text.find("\n---", opening_end);
  if (closing == std::string_view::npos) return std::nullopt;
  std::string_view yaml = closing > opening_end ? text.substr(opening_end + 1, closing - opening_end - 1) : "";
  std::size_t body = closing + 4;
  while (body < text.size() && (text[body] == '\n' || text[body] == '\r')) ++body;
  return FrontMatterSplit{yaml, text.substr(std::min(body, text.size()))};
}

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::vector<std::optional<std::string>>> read_text_fields(std::string_view yaml,
                                                                 std::string_view record_name,
                                                                 std::span<const Field> fields) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return fail(e.msg + at(e.mark));
  }
  std::vector<std::optional<std::string>> values(fields.size());
  std::vector<bool> seen(fields.size(), false);
  bool empty = root.IsNull() || (root.IsScalar() && root.Scalar().empty());
  if (!empty && !root.IsMap()) {
    return fail(fmt::format("invalid type: {}, expected struct {}{}", describe(root), record_name, at(root.Mark())));
  }
  if (root.IsMap()) {
    for (const auto& pair : root) {
      // Copies: the iterator's pair is a temporary of its own.
      YAML::Node key_node = pair.first;
      YAML::Node value = pair.second;
      if (!key_node.IsScalar()) continue;
      std::string key = key_node.Scalar();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return fail(fmt::format("duplicate field `{}`{}", key, at(key_node.Mark())));
        seen[i] = true;
        if (value.IsScalar()) {
          values[i] = value.Scalar();
        } else if (!(value.IsNull() && fields[i].nullable)) {
          return fail(fmt::format("invalid type: {}, expected a string{}", describe(value), at(value.Mark())));
        }
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return fail(fmt::format("missing field `{}`{}", fields[i].key, at(root.Mark())));
    }
  }
  return values;
}

}  // namespace config::yaml_record
