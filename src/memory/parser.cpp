#include "memory/parser.hpp"

#include <algorithm>

#include "config/text.hpp"

namespace memory::parser {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Drops any run of leading "-" and "*" list markers and the white space after them.
std::string_view strip_markers(std::string_view line) {
  while (line.starts_with('-') || line.starts_with('*')) {
    line.remove_prefix(1);
    line = config::text::trim(line);
  }
  return line;
}

}  // namespace

std::vector<std::string> extract_dictionary_hotwords(std::string_view dictionary) {
  std::vector<std::string> out;
  auto add = [&](std::string_view term) {
    if (std::find(out.begin(), out.end(), term) == out.end()) out.emplace_back(term);
  };
  for (std::string_view raw : lines_of(dictionary)) {
    std::string_view line = config::text::trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    line = strip_markers(line);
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
  for (std::string_view raw : lines_of(dictionary)) {
    std::string_view line = config::text::trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (!out.empty()) out += '\n';
    out += "- ";
    out += strip_markers(line);
  }
  return out;
}

}  // namespace memory::parser
