#include "config/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_input.hpp"
#include "base/unicode_text.hpp"

namespace config::json {

namespace {

// Lays out the shortest round-trip digits the way the configuration files
// have always shown numbers: plain decimals with ".0" for integral values
// within `max_plain` digits, exponent form beyond. `plain` writes the far
// magnitudes out in full instead (integral ones then without ".0").
template <class F>
std::string format_shortest(F value, int max_plain, int min_neg, bool plain = false) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < epos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp10 = std::stoi(sci.substr(epos + 1));
  if (digits == "0") return out + "0.0";
  int length = static_cast<int>(digits.size());
  // value = 0.digits * 10^kk
  int kk = exp10 + 1;
  int k = kk - length;
  if (0 <= k && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += ".";
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if ((min_neg < kk || plain) && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
  } else if (length == 1) {
    out += digits;
    out += "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += ".";
    out += digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

void write_scalar(std::string& out, const Node& node) {
  switch (node.kind) {
    case Kind::Null:
    case Kind::Invalid:
      out += "null";
      break;
    case Kind::Bool:
      out += node.boolean ? "true" : "false";
      break;
    case Kind::UInt:
      out += std::to_string(node.uint);
      break;
    case Kind::Int:
      out += std::to_string(node.sint);
      break;
    case Kind::Float:
      out += node.single ? format_float(static_cast<float>(node.real)) : format_double(node.real);
      break;
    case Kind::String:
      append_quoted(out, node.text());
      break;
    case Kind::Array:
    case Kind::Object:
      break;
  }
}

void write_node(std::string& out, const Node& node, bool pretty, int level) {
  auto newline = [&](int lvl) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(lvl) * 2, ' ');
  };
  if (node.kind == Kind::Array) {
    if (node.items().empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : node.items()) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      write_node(out, item, pretty, level + 1);
    }
    newline(level);
    out.push_back(']');
  } else if (node.kind == Kind::Object) {
    if (node.members().empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& m : node.members()) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      append_quoted(out, m.key);
      out += pretty ? ": " : ":";
      write_node(out, m.value, pretty, level + 1);
    }
    newline(level);
    out.push_back('}');
  } else {
    write_scalar(out, node);
  }
}

}  // namespace

std::string format_double(double value) { return format_shortest(value, 16, -5); }
std::string format_float(float value) { return format_shortest(value, 13, -6); }
std::string format_double_plain(double value) { return format_shortest(value, 16, -5, true); }

namespace {

// The place of the first byte at or after `i` that a JSON string escapes, or
// the text's size. Runs without one are crossed a word at a time.
std::size_t next_escape(std::string_view s, std::size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t bits = escape_bits(s.data() + i);
    if (bits == 0) continue;
    if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(bits) / 8;
    break;
  }
  for (; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x20 || byte == '"' || byte == '\\') break;
  }
  return i;
}

// `s` is valid UTF-8: only quote, backslash and control bytes change.
void append_quoted_utf8(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs of bytes that stand as they are go in whole: a conversation's texts
  // are long and escape few of their bytes.
  std::size_t run = 0;
  for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, run)) {
    out.append(s.data() + run, i - run);
    json_input::append_escaped_ascii(out, static_cast<unsigned char>(s[i]));
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  // Text from outside can still hold bytes that are not UTF-8 (a service's
  // reply quoted in an error); written as they are, the whole file would no
  // longer read back.
  if (!unicode_text::is_valid_utf8(s)) {
    append_quoted_utf8(out, unicode_text::sanitize_utf8(s));
    return;
  }
  append_quoted_utf8(out, s);
}

std::string write_pretty(const Node& node) {
  std::string out;
  write_node(out, node, true, 0);
  return out;
}

void append_pretty(std::string& out, const Node& node, int level) { write_node(out, node, true, level); }

std::string write_compact(const Node& node) {
  std::string out;
  write_node(out, node, false, 0);
  return out;
}

namespace {

std::size_t quoted_chars(std::string_view s) {
  std::string valid;
  if (!unicode_text::is_valid_utf8(s)) {
    valid = unicode_text::sanitize_utf8(s);
    s = valid;
  }
  // Every character stands for itself but those escaped, which are ASCII.
  std::size_t n = 2 + unicode_text::count_chars(s);
  for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
    switch (static_cast<unsigned char>(s[i])) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 1; break;
      default: n += 5;  // \u00XX
    }
  }
  return n;
}

}  // namespace

std::size_t compact_chars(const Node& node) {
  switch (node.kind) {
    case Kind::Array: {
      const auto& items = node.items();
      std::size_t n = items.empty() ? 2 : 1 + items.size();
      for (const auto& item : items) n += compact_chars(item);
      return n;
    }
    case Kind::Object: {
      const auto& members = node.members();
      std::size_t n = members.empty() ? 2 : 1 + members.size();
      for (const auto& m : members) n += quoted_chars(m.key) + 1 + compact_chars(m.value);
      return n;
    }
    case Kind::String:
      return quoted_chars(node.text());
    default: {
      // Numbers and words are ASCII: their text's length.
      std::string out;
      write_scalar(out, node);
      return out.size();
    }
  }
}

nlohmann::json to_library(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
    case Kind::Invalid:
      return nullptr;
    case Kind::Bool:
      return node.boolean;
    case Kind::UInt:
      return node.uint;
    case Kind::Int:
      return node.sint;
    case Kind::Float:
      if (!std::isfinite(node.real)) return nullptr;
      return node.single ? static_cast<double>(static_cast<float>(node.real)) : node.real;
    case Kind::String:
      return node.text();
    case Kind::Array: {
      auto arr = nlohmann::json::array();
      for (const auto& item : node.items()) arr.push_back(to_library(item));
      return arr;
    }
    case Kind::Object: {
      auto obj = nlohmann::json::object();
      for (const auto& m : node.members()) obj[m.key] = to_library(m.value);
      return obj;
    }
  }
  return nullptr;
}

namespace {

using Library = nlohmann::json;

// The library's own text of one scalar, for the kinds whose text is not
// plainly ours to repeat (floating-point digits, replaced bytes, binary).
void append_library_dump(std::string& out, const Library& value) {
  out += value.dump(-1, ' ', false, Library::error_handler_t::replace);
}

void append_library_string(std::string& out, const std::string& s, const Library* as_value) {
  if (unicode_text::is_valid_utf8(s)) {
    append_quoted_utf8(out, s);
  } else {
    append_library_dump(out, as_value != nullptr ? *as_value : Library(s));
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// An open container of the walk: an array and its next index, or an
// object's next member (and how many came before it).
struct Open {
  const Library::array_t* array = nullptr;
  std::size_t index = 0;
  Library::object_t::const_iterator member{};
  Library::object_t::const_iterator end{};
};

}  // namespace

void append_library_compact(std::string& out, const nlohmann::json& value) {
  // An explicit stack, not recursion: values can come from a model's reply,
  // nested as deep as it likes.
  std::vector<Open> open;
  const Library* next = &value;
  for (;;) {
    if (next != nullptr) {
      const Library& v = *next;
      next = nullptr;
      switch (v.type()) {
        // A container's closing mark is written when the walk comes back to
        // it with nothing left, at once for an empty one.
        case Library::value_t::object: {
          const auto& object = v.get_ref<const Library::object_t&>();
          out.push_back('{');
          open.push_back(Open{nullptr, 0, object.begin(), object.end()});
          break;
        }
        case Library::value_t::array:
          out.push_back('[');
          open.push_back(Open{&v.get_ref<const Library::array_t&>()});
          break;
        case Library::value_t::string:
          append_library_string(out, v.get_ref<const Library::string_t&>(), &v);
          break;
        case Library::value_t::boolean:
          out += v.get<bool>() ? "true" : "false";
          break;
        case Library::value_t::null:
          out += "null";
          break;
        case Library::value_t::number_integer:
          append_integer(out, v.get<Library::number_integer_t>());
          break;
        case Library::value_t::number_unsigned:
          append_integer(out, v.get<Library::number_unsigned_t>());
          break;
        default:  // floating-point, binary, discarded
          append_library_dump(out, v);
          break;
      }
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.array != nullptr) {
      if (top.index == top.array->size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.index != 0) out.push_back(',');
      next = &(*top.array)[top.index++];
    } else {
      if (top.member == top.end) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.index++ != 0) out.push_back(',');
      append_library_string(out, top.member->first, nullptr);
      out.push_back(':');
      next = &top.member->second;
      ++top.member;
    }
  }
}

}  // namespace config::json
