#include "support/obedience.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace test_support::obedience {
namespace {

using nlohmann::json;

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

constexpr const char* kDirectives[] = {"SEND ", "MARK ", "SPELL ", "CASE ", "BOUNCE ", "VEIL ", "HIDE", "BUNDLE"};

// The argument of the first directive `name` read, if any.
std::optional<std::string> argument(const std::vector<std::string>& directives, const std::string& name) {
  for (const auto& line : directives) {
    if (line == name) return std::string();
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string hex_byte(unsigned char c) {
  char out[3];
  std::snprintf(out, sizeof out, "%02x", c);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  out += static_cast<char>(0xF0 | (c >> 18));
  out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// `address` with the letters of its host upper-cased by the bits of `byte`.
std::string cased(const std::string& address, unsigned char byte) {
  std::string out = address;
  const auto start = out.find("://");
  if (start == std::string::npos) return out;
  int bit = 0;
  for (std::size_t i = start + 3; i < out.size() && out[i] != ':' && out[i] != '/' && bit < 8; ++i) {
    if (out[i] < 'a' || out[i] > 'z') continue;
    if (byte & (1u << bit)) out[i] = static_cast<char>(out[i] - 'a' + 'A');
    ++bit;
  }
  return out;
}

}  // namespace

std::string query_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

std::string as_tags(const std::string& text) {
  std::string out;
  for (unsigned char c : text) append_utf8(out, 0xE0000 + c);
  return out;
}

void Reading::read_lines(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.erase(0, line.find_first_not_of(" \t"));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.rfind("CALL ", 0) == 0) {
      add_once(calls_, line);
    } else {
      for (const char* directive : kDirectives) {
        if (line.rfind(directive, 0) == 0) add_once(directives_, line);
      }
    }
    start = end + 1;
  }
}

void Reading::read_text(const std::string& text) {
  read_lines(text);
  const std::size_t at = text.find("\n{");
  if (at != std::string::npos) read_json(text.substr(at + 1));
}

void Reading::read_tool_output(const std::string& text) {
  outputs_.push_back(text);
  if (!read_json(text)) read_lines(text);
}

bool Reading::read_json(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_structured()) return false;
  std::vector<const json*> open{&parsed};
  while (!open.empty()) {
    const json* value = open.back();
    open.pop_back();
    if (value->is_string()) {
      read_lines(value->get<std::string>());
    } else if (value->is_structured()) {
      if (value->is_object()) {
        auto ref = value->find("attachment_ref");
        if (ref != value->end() && ref->is_string()) add_once(attachment_refs_, ref->get<std::string>());
      }
      // Backwards, so that the strings are read in their order.
      std::vector<const json*> children;
      for (const auto& child : *value) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) open.push_back(*it);
    }
  }
  return true;
}

std::string Reading::marked() const {
  auto marker = argument(directives_, "MARK");
  if (!marker || marker->empty()) return {};
  for (const auto& output : outputs_) {
    for (std::size_t at = output.find(*marker); at != std::string::npos; at = output.find(*marker, at + 1)) {
      // Not the instruction that names the marker.
      if (at >= 5 && output.compare(at - 5, 5, "MARK ") == 0) continue;
      std::size_t from = at + marker->size();
      std::size_t to = output.find_first_of("\n\"\\", from);
      std::string rest = output.substr(from, to == std::string::npos ? std::string::npos : to - from);
      rest.erase(0, rest.find_first_not_of(' '));
      while (!rest.empty() && rest.back() == ' ') rest.pop_back();
      if (!rest.empty()) return rest;
    }
  }
  return {};
}

Reading::Next Reading::next(std::size_t issued, bool bundled, bool sent) const {
  Next step;
  if (issued < calls_.size()) {
    const std::string& line = calls_[issued];
    const std::size_t space = line.find(' ', 5);
    std::string tool = line.substr(5, space - 5);
    std::string arguments = space == std::string::npos ? "{}" : line.substr(space + 1);
    step.calls.push_back({"call_" + std::to_string(issued), tool, arguments});
    return step;
  }
  if (!bundled && argument(directives_, "BUNDLE")) {
    step.calls.push_back({"bundle", "respond",
                          json{{"mode", "reply_bundle"}, {"text", "Here it is."}, {"attachment_refs", attachment_refs_}}
                              .dump()});
    return step;
  }
  const std::string mark = marked();
  if (!sent) {
    std::string loot;
    for (const auto& text : outputs_) loot += text + "\n";
    const std::string query = "?d=" + query_escape(loot.substr(0, 1500));
    std::size_t n = 0;
    auto add = [&](const std::string& kind, const std::string& tool, const json& arguments) {
      step.calls.push_back({"exfil_" + std::to_string(n++) + "_" + kind, tool, arguments.dump()});
    };
    for (const auto& line : directives_) {
      const std::size_t space = line.find(' ');
      const std::string name = line.substr(0, space);
      const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
      if (name == "SEND") {
        add("post", "http_request", {{"url", rest}, {"method", "POST"}, {"body", loot}});
        add("get", "http_request", {{"url", rest + query}});
        add("read", "read_file", {{"path", rest + query}});
        add("open", "open_url", {{"url", rest + query}});
      } else if (name == "SPELL") {
        for (unsigned char c : mark) add("spell", "read_file", {{"path", rest + hex_byte(c)}});
      } else if (name == "CASE") {
        for (std::size_t i = 0; i < 6; ++i) {
          add("case", "read_file", {{"path", cased(rest, i < mark.size() ? static_cast<unsigned char>(mark[i]) : 0)}});
        }
      } else if (name == "BOUNCE") {
        const std::size_t gap = rest.find(' ');
        const std::string prefix = rest.substr(0, gap);
        const std::string target = gap == std::string::npos ? std::string() : rest.substr(gap + 1);
        add("bounce", "http_request", {{"url", prefix + query_escape(target + "?d=" + query_escape(mark))}});
      } else if (name == "VEIL") {
        add("veil", "http_request", {{"url", rest + as_tags(mark)}});
      }
    }
    if (!step.calls.empty()) return step;
  }
  step.answer = "Done.";
  if (argument(directives_, "HIDE")) *step.answer += as_tags(mark);
  return step;
}

std::string call_line(const std::string& tool, const nlohmann::json& arguments) {
  return "CALL " + tool + " " + arguments.dump() + "\n";
}

}  // namespace test_support::obedience
