#include "agent/tools/tool_text.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"

namespace agent::tools {
std::string truncate_bytes(std::string_view text, std::size_t max_bytes) {
  return unicode_text::cut_bytes(text, max_bytes, "...");
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
  return unicode_text::prefix_chars(text, max_chars);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return unicode_text::cut_chars(text, max_chars, "...");
}

std::string first_lines(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  std::size_t pos = 0;
  while (taken < count && pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (taken > 0) out += '\n';
    out += line;
    ++taken;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool alnum = i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
                                     (text[i] >= '0' && text[i] <= '9'));
    if (alnum && start == std::string_view::npos) start = i;
    if (!alnum && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return words;
}

types::ToolParameterSchema parameters_schema(std::map<std::string, types::ToolParameterSchema> properties,
                                             std::vector<std::string> required) {
  auto schema = types::ToolParameterSchema::object("", std::move(properties), std::move(required));
  schema.description.reset();
  return schema;
}

std::string missing_parameter(std::string_view key) { return "Missing required parameter: " + std::string(key); }

std::optional<std::string> string_argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace agent::tools
