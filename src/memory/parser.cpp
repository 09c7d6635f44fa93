#include "memory/parser.hpp"

#include <algorithm>
#include <array>

#include "config/text.hpp"
#include "config/yaml_record.hpp"

namespace memory::parser {

namespace {

constexpr std::array<config::yaml_record::Field, 1> kFrontmatterFields = {{{"description", false, true}}};

bool is_marker(char c) { return c == '-' || c == '*'; }

// Drops any run of leading "-" and "*" list markers and the white space after them.
std::string_view strip_markers_repeatedly(std::string_view line) {
  while (!line.empty() && is_marker(line.front())) {
    line.remove_prefix(1);
    line = config::text::trim(line);
  }
  return line;
}

}  // namespace

Result<Frontmatter> parse_frontmatter(std::string_view yaml) {
  auto fields = config::yaml_record::read_text_fields(yaml, "Frontmatter", kFrontmatterFields);
  if (!fields) return fail(fields.error());
  Frontmatter out;
  if (const auto& description = (*fields)[0]; description && !config::text::is_blank(*description)) {
    out.description = std::string(config::text::trim(*description));
  }
  return out;
}

std::pair<Frontmatter, std::string> parse_frontmatter_full(std::string_view text) {
  auto split = config::yaml_record::split_front_matter(text);
  if (!split) return {Frontmatter{}, std::string(text)};
  auto header = parse_frontmatter(split->yaml);
  if (!header) return {Frontmatter{}, std::string(text)};
  return {std::move(*header), std::string(split->body)};
}

std::string serialize_with_full_frontmatter(const Frontmatter& frontmatter, std::string_view body) {
  if (!frontmatter.description || config::text::is_blank(*frontmatter.description)) return std::string(body);
  std::string out = "---\ndescription: ";
  out += config::yaml_record::quote(*frontmatter.description);
  out += "\n---\n";
  out += body;
  return out;
}

std::vector<std::string_view> dictionary_lines(std::string_view dictionary) {
  std::vector<std::string_view> out;
  while (!dictionary.empty()) {
    auto nl = dictionary.find('\n');
    std::string_view line = dictionary.substr(0, nl);
    dictionary = nl == std::string_view::npos ? std::string_view() : dictionary.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = config::text::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> extract_dictionary_hotwords(std::string_view dictionary) {
  std::vector<std::string> out;
  auto add = [&](std::string_view term) {
    if (std::find(out.begin(), out.end(), term) == out.end()) out.emplace_back(term);
  };
  for (std::string_view line : dictionary_lines(dictionary)) {
    line = strip_markers_repeatedly(line);
    if (line.empty() || line.starts_with('#')) continue;
    bool ruled = false;
    for (std::string_view arrow : {std::string_view("→"), std::string_view("->"), std::string_view("=>")}) {
      auto at = line.find(arrow);
      if (at == std::string_view::npos) continue;
      std::string_view left = config::text::trim(line.substr(0, at));
      std::string_view right = config::text::trim(line.substr(at + arrow.size()));
      if (!left.empty() && !right.empty()) {
        add(right);
        ruled = true;
        break;
      }
    }
    if (!ruled) add(line);
  }
  return out;
}

std::string format_dictionary_as_bullets(std::string_view dictionary) {
  std::string out;
  for (std::string_view line : dictionary_lines(dictionary)) {
    while (!line.empty() && is_marker(line.front())) line.remove_prefix(1);
    if (!out.empty()) out += '\n';
    out += "- ";
    out += config::text::trim(line);
  }
  return out;
}

}  // namespace memory::parser
