#include "config/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"
#include "config/json_writer.hpp"

namespace config::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Thrown only inside this file to unwind the recursive parse at the first fault.
struct Stop {};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  Parser(TextDocument& doc, int max_depth)
      : doc_(doc), s_(doc.text), max_depth_(max_depth), valid_to_(unicode_text::valid_utf8_prefix(s_)) {}

  void run() {
    try {
      doc_.root = parse_value(max_depth_);
    } catch (const Stop&) {
      doc_.root = std::move(partial_);
      return;
    }
    skip_ws();
    if (i_ < s_.size()) {
      doc_.trailing = SyntaxFault{std::string(kTrailingCharacters), doc_.peek_position_of(i_)};
    }
  }

 private:
  // Records the fault and unwinds; `node` is the value that breaks off here.
  [[noreturn]] void fault_at(std::string_view message, Position where) {
    doc_.fault = SyntaxFault{std::string(message), where};
    throw Stop{};
  }
  [[noreturn]] void error(std::string_view message) { fault_at(message, doc_.position_of(i_)); }
  [[noreturn]] void peek_error(std::string_view message) {
    fault_at(message, doc_.peek_position_of(i_));
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Parses one value. On a fault the partial value is handed up through
  // `partial` so that the enclosing containers keep what was read.
  Node parse_value(int remaining_depth) {
    skip_ws();
    Node node;
    node.begin = i_;
    if (at_end()) {
      node.kind = Kind::Invalid;
      node.broken = true;
      fail_with(std::move(node), kEofValue, doc_.peek_position_of(i_));
    }
    char c = peek();
    if (c == '[' || c == '{') {
      if (remaining_depth - 1 == 0) {
        node.kind = Kind::Invalid;
        node.broken = true;
        fail_with(std::move(node), kRecursionLimit, doc_.peek_position_of(i_));
      }
      ++i_;
      return c == '[' ? parse_array(std::move(node), remaining_depth - 1)
                      : parse_object(std::move(node), remaining_depth - 1);
    }
    std::size_t begin = i_;
    try {
      switch (c) {
        case 'n':
          ++i_;
          parse_ident("ull");
          node.kind = Kind::Null;
          break;
        case 't':
          ++i_;
          parse_ident("rue");
          node = Node::boolean_value(true);
          break;
        case 'f':
          ++i_;
          parse_ident("alse");
          node = Node::boolean_value(false);
          break;
        case '-':
          ++i_;
          node = parse_number(false);
          break;
        case '"':
          ++i_;
          node = Node::string_value(parse_string());
          break;
        default:
          if (c >= '0' && c <= '9') {
            node = parse_number(true);
          } else {
            peek_error(kExpectedValue);
          }
      }
    } catch (const Stop&) {
      Node bad;
      bad.kind = Kind::Invalid;
      bad.broken = true;
      bad.begin = begin;
      bad.end = i_;
      partial_ = std::move(bad);
      throw;
    }
    node.begin = begin;
    node.end = i_;
    return node;
  }

  [[noreturn]] void fail_with(Node node, std::string_view message, Position where) {
    partial_ = std::move(node);
    doc_.fault = SyntaxFault{std::string(message), where};
    throw Stop{};
  }

  // Re-throws a fault met while parsing a child, keeping the container read so far.
  [[noreturn]] void rethrow_with(Node container) {
    container.broken = true;
    container.end = i_;
    partial_ = std::move(container);
    throw Stop{};
  }

  // The part of an array or object loop that both share: white space, the
  // closing bracket, the comma before every entry but the first. Returns
  // false when the container closed; a fault unwinds to the container, which
  // hands up what it read.
  bool next_entry(Node& node, bool& first, char close, std::string_view eof,
                  std::string_view comma_or_end) {
    skip_ws();
    if (at_end()) stop_at(eof, doc_.peek_position_of(i_));
    if (peek() == close) {
      ++i_;
      node.end = i_;
      return false;
    }
    if (!first) {
      if (peek() != ',') stop_at(comma_or_end, doc_.peek_position_of(i_));
      ++i_;
      skip_ws();
      if (at_end() || peek() == close) stop_at(at_end() ? kEofValue : kTrailingComma, doc_.peek_position_of(i_));
    }
    first = false;
    return true;
  }

  // Records the fault and unwinds without a partial value of its own.
  [[noreturn]] void stop_at(std::string_view message, Position where) {
    doc_.fault = SyntaxFault{std::string(message), where};
    throw Stop{};
  }

  // The entries of a container gather in a list of its nesting level, reused
  // by every container of that level, and move into a list of exactly their
  // number when it closes: no pass ahead to count them, and no list left
  // holding up to twice its entries.
  template <class Entry>
  std::vector<Entry>& scratch(std::deque<std::vector<Entry>>& levels) {
    while (levels.size() <= level_) levels.emplace_back();
    return levels[level_];
  }

  template <class Entry>
  static void take(std::vector<Entry>& from, std::vector<Entry>& (Node::*into)(), Node& node) {
    if (from.empty()) return;
    (node.*into)() = std::vector<Entry>(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
  }

  Node parse_array(Node node, int depth) {
    std::size_t begin = node.begin;
    node = Node::array();
    node.begin = begin;
    std::vector<Node>& items = scratch(item_levels_);
    ++level_;
    bool first = true;
    try {
      while (next_entry(node, first, ']', kEofList, kExpectedListCommaOrEnd)) {
        try {
          items.push_back(parse_value(depth));
        } catch (const Stop&) {
          items.push_back(std::move(partial_));
          throw;
        }
      }
    } catch (const Stop&) {
      --level_;
      take(items, &Node::mutable_items, node);
      rethrow_with(std::move(node));
    }
    --level_;
    take(items, &Node::mutable_items, node);
    return node;
  }

  Node parse_object(Node node, int depth) {
    std::size_t begin = node.begin;
    node = Node::object();
    node.begin = begin;
    std::vector<Member>& members = scratch(member_levels_);
    ++level_;
    bool first = true;
    try {
      while (next_entry(node, first, '}', kEofObject, kExpectedObjectCommaOrEnd)) {
        if (peek() != '"') stop_at(kKeyMustBeString, doc_.peek_position_of(i_));
        ++i_;
        Member member;
        member.key = parse_string();
        member.key_end = i_;
        skip_ws();
        member.colon = i_;
        if (at_end() || peek() != ':') {
          // The key is complete, so a reader can still refuse it as a repeat
          // before this fault is reached.
          member.value.kind = Kind::Invalid;
          member.value.broken = true;
          member.value.begin = member.value.end = i_;
          members.push_back(std::move(member));
          stop_at(at_end() ? kEofObject : kExpectedColon, doc_.peek_position_of(i_));
        }
        ++i_;
        try {
          member.value = parse_value(depth);
        } catch (const Stop&) {
          member.value = std::move(partial_);
          members.push_back(std::move(member));
          throw;
        }
        members.push_back(std::move(member));
      }
    } catch (const Stop&) {
      --level_;
      take(members, &Node::mutable_members, node);
      rethrow_with(std::move(node));
    }
    --level_;
    take(members, &Node::mutable_members, node);
    return node;
  }

  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) error(kEofValue);
      char c = s_[i_++];
      if (c != expected) error(kExpectedIdent);
    }
  }

  bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  // The grammar and fault positions of the integer, fraction and exponent
  // parts; the value itself is converted from the token text afterwards.
  Node parse_number(bool positive) {
    std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) error(kEofValue);
    char c = s_[i_++];
    bool integral = true;
    if (c == '0') {
      if (digit_at(i_)) peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (digit_at(i_)) ++i_;
    } else {
      error(kInvalidNumber);
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digit_at(i_)) {
        if (at_end()) peek_error(kEofValue);
        peek_error(kInvalidNumber);
      }
      while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) error(kEofValue);
      if (!digit_at(i_)) {
        ++i_;
        error(kInvalidNumber);
      }
      while (digit_at(i_)) ++i_;
    }
    std::string token(s_.substr(start, i_ - start));
    if (integral) {
      std::string_view digits = positive ? std::string_view(token) : std::string_view(token).substr(1);
      std::uint64_t value = 0;
      bool overflow = false;
      for (char d : digits) {
        auto digit = static_cast<std::uint64_t>(d - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
          break;
        }
        value = value * 10 + digit;
      }
      if (!overflow) {
        if (positive) return Node::uint_value(value);
        // -0 and values below the signed range become floats.
        auto neg = static_cast<std::int64_t>(0 - value);
        if (value != 0 && neg < 0) {
          Node n;
          n.kind = Kind::Int;
          n.sint = neg;
          return n;
        }
        return Node::float_value(-static_cast<double>(value));
      }
    }
    double v = std::strtod(token.c_str(), nullptr);
    Node n = Node::float_value(v);
    // Well-formed, so a skipped value may hold it; a field that reads it refuses it.
    n.out_of_range = std::isinf(v);
    return n;
  }

  std::uint32_t hex_escape() {
    std::uint32_t n = 0;
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      error(kEofString);
    }
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        error(kInvalidEscape);
      }
      n = n * 16 + static_cast<std::uint32_t>(d);
    }
    return n;
  }

  // A string without escapes is its text, taken in one copy. Any other goes
  // in by runs between the bytes that end a run (quote, backslash, control
  // character) into one text kept for every string of the document, and
  // leaves it as a string of exactly its size: a long string neither grows
  // step by step nor is checked piece by piece. An escape always writes
  // whole characters, so the string is valid UTF-8 exactly when every run
  // is; invalid text is refused once the string has closed, where a fault of
  // its syntax would have been met first.
  std::string parse_string() {
    std::string& out = text_;
    out.clear();
    const std::size_t from = i_;
    for (;;) {
      const std::size_t run = i_;
      while (i_ + 8 <= s_.size() && !escape_in_word(s_.data() + i_)) i_ += 8;
      while (i_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      if (i_ < s_.size() && s_[i_] == '"' && run == from) {
        std::string plain(s_.substr(from, i_ - from));
        ++i_;
        if (i_ > valid_to_ && !unicode_text::is_valid_utf8(plain)) error(kInvalidCodePoint);
        return plain;
      }
      if (i_ > run) out.append(s_.substr(run, i_ - run));
      if (at_end()) error(kEofString);
      char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\') {
        if (at_end()) error(kEofString);
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t n = hex_escape();
            if (n >= 0xDC00 && n <= 0xDFFF) error(kLoneSurrogate);
            if (n >= 0xD800 && n <= 0xDBFF) {
              if (at_end()) error(kEofString);
              if (s_[i_] != '\\') {
                ++i_;
                error(kUnexpectedEndOfHexEscape);
              }
              ++i_;
              if (at_end()) error(kEofString);
              if (s_[i_] != 'u') {
                ++i_;
                error(kUnexpectedEndOfHexEscape);
              }
              ++i_;
              std::uint32_t n2 = hex_escape();
              if (n2 < 0xDC00 || n2 > 0xDFFF) error(kLoneSurrogate);
              n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
            }
            append_utf8(out, n);
            break;
          }
          default:
            error(kInvalidEscape);
        }
        continue;
      }
      error(kControlCharacter);
    }
    // A string that lies within the text's valid UTF-8 is valid too: its
    // escapes give whole characters and its runs end at ASCII bytes.
    if (i_ > valid_to_ && !unicode_text::is_valid_utf8(out)) error(kInvalidCodePoint);
    return out;
  }

  TextDocument& doc_;
  std::string_view s_;
  int max_depth_;
  std::size_t valid_to_;  // the text's bytes before this are valid UTF-8
  std::size_t level_ = 0;
  std::deque<std::vector<Node>> item_levels_;
  std::deque<std::vector<Member>> member_levels_;
  std::size_t i_ = 0;
  Node partial_;
  std::string text_;  // the string being read
};

template <class J>
Node convert(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return Node::null();
    case nlohmann::detail::value_t::boolean:
      return Node::boolean_value(v.template get<bool>());
    case nlohmann::detail::value_t::number_unsigned:
      return Node::uint_value(v.template get<std::uint64_t>());
    case nlohmann::detail::value_t::number_integer:
      return Node::int_value(v.template get<std::int64_t>());
    case nlohmann::detail::value_t::number_float:
      return Node::float_value(v.template get<double>());
    case nlohmann::detail::value_t::string:
      return Node::string_value(v.template get<std::string>());
    case nlohmann::detail::value_t::array: {
      Node n = Node::array();
      if (!v.empty()) {
        auto& items = n.mutable_items();
        items.reserve(v.size());
        for (const auto& item : v) items.push_back(convert(item));
      }
      return n;
    }
    case nlohmann::detail::value_t::object: {
      Node n = Node::object();
      if (!v.empty()) n.mutable_members().reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) n.add(it.key(), convert(it.value()));
      return n;
    }
    case nlohmann::detail::value_t::binary: {
      Node n = Node::array();
      for (auto byte : v.get_binary()) n.mutable_items().push_back(Node::uint_value(byte));
      return n;
    }
  }
  return Node::null();
}

// How a string shows inside an error text: in double quotes, with quote,
// backslash and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out.push_back(hex[(c >> 4) & 0xF]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

bool operator==(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null:
    case Kind::Invalid:
      return true;
    case Kind::Bool:
      return a.boolean == b.boolean;
    case Kind::UInt:
      return a.uint == b.uint;
    case Kind::Int:
      return a.sint == b.sint;
    case Kind::Float:
      return a.real == b.real || (a.real != a.real && b.real != b.real);
    case Kind::String:
      return a.text() == b.text();
    case Kind::Array:
      return a.items() == b.items();
    case Kind::Object:
      if (a.members().size() != b.members().size()) return false;
      for (std::size_t i = 0; i < a.members().size(); ++i) {
        const Member& x = a.members()[i];
        const Member& y = b.members()[i];
        if (x.key != y.key || !(x.value == y.value)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

Position TextDocument::position_of(std::size_t index) const {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Position{line, index - line_start};
}

Position TextDocument::peek_position_of(std::size_t index) const {
  return position_of(std::min(text.size(), index + 1));
}

TextDocument parse_text(std::string_view text, int max_depth) {
  TextDocument doc;
  doc.text = text;
  doc.root.kind = Kind::Invalid;
  Parser parser(doc, max_depth);
  parser.run();
  return doc;
}

Node from_library(const nlohmann::json& value) { return convert(value); }
Node from_library(const nlohmann::ordered_json& value) { return convert(value); }

std::string describe_found(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
    case Kind::Invalid:
      return "null";
    case Kind::Bool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return "integer `" + std::to_string(node.uint) + "`";
    case Kind::Int:
      return "integer `" + std::to_string(node.sint) + "`";
    case Kind::Float:
      return "floating point `" + format_double_plain(node.real) + "`";
    case Kind::String:
      return "string " + debug_quoted(node.text());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

}  // namespace config::json
