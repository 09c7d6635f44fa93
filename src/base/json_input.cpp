#include "base/json_input.hpp"

#include <fmt/core.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/unicode_text.hpp"

namespace json_input {
namespace {

// Byte offset of the bracket that opens nesting level `depth`. Only called
// once the JSON library has read the text up to that bracket without fault,
// so strings there are well formed.
std::size_t offset_of_level(std::string_view text, int depth) {
  int level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level == depth) return i;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return text.size();
}

// The JSON library's parser is iterative; this adapter keeps count of the
// nesting and stops it at the limit before the handler sees the level.
class LimitedSax {
 public:
  using Json = nlohmann::json;

  LimitedSax(Events& events, int max_depth) : events_(events), max_depth_(max_depth) {}

  bool null() { return forward(events_.null()); }
  bool boolean(bool value) { return forward(events_.boolean(value)); }
  bool number_integer(Json::number_integer_t value) { return forward(events_.integer(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return forward(events_.unsigned_integer(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return forward(events_.floating(value, text));
  }
  bool string(Json::string_t& value) { return forward(events_.string(value)); }
  // JSON text has no binary values; only the library's binary formats do.
  bool binary(Json::binary_t&) {
    error_ = "binary value in JSON text";
    return false;
  }
  bool key(Json::string_t& key) { return forward(events_.key(key)); }
  bool start_object(std::size_t) { return enter() && forward(events_.begin_object()); }
  bool end_object() {
    --depth_;
    return forward(events_.end_object());
  }
  bool start_array(std::size_t) { return enter() && forward(events_.begin_array()); }
  bool end_array() {
    --depth_;
    return forward(events_.end_array());
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library quotes the bytes it stopped at, which need not be UTF-8;
    // the text travels on into messages, logs and stored records.
    error_ = unicode_text::sanitize_utf8(e.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool forward(bool go_on) {
    if (!go_on && error_.empty()) error_ = events_.refusal().empty() ? "stopped" : events_.refusal();
    return go_on;
  }

  Events& events_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

void append_u_escape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

void append_escaped_ascii(std::string& out, unsigned char c) {
  char letter = 0;
  switch (c) {
    case '"': letter = '"'; break;
    case '\\': letter = '\\'; break;
    case '\b': letter = 'b'; break;
    case '\f': letter = 'f'; break;
    case '\n': letter = 'n'; break;
    case '\r': letter = 'r'; break;
    case '\t': letter = 't'; break;
    default:
      if (c < 0x20) {
        append_u_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      return;
  }
  // One append of a known length: a conversation's texts escape a byte in
  // every few dozen, and appending a literal measures it first.
  const char escape[2] = {'\\', letter};
  out.append(escape, 2);
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = byte(0);
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = byte(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = byte(1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void append_quoted(std::string& out, std::string_view text, bool for_script) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_length_at(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      if (for_script && n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        append_u_escape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    append_escaped_ascii(out, c);
    ++i;
  }
  out += '"';
}

// Builds a tree of the JSON library from events, as its own reader would.
template <class J>
class Tree final : public Events {
 public:
  explicit Tree(J& root) : root_(root) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool value) override { return put(J(value)); }
  bool integer(std::int64_t value) override { return put(J(value)); }
  bool unsigned_integer(std::uint64_t value) override { return put(J(value)); }
  bool floating(double value, std::string_view) override { return put(J(value)); }
  bool string(std::string& value) override { return put(J(std::move(value))); }
  bool key(std::string& key) override {
    pending_key_ = std::move(key);
    return true;
  }
  bool begin_object() override { return open(J::object()); }
  bool end_object() override { return close(); }
  bool begin_array() override { return open(J::array()); }
  bool end_array() override {
    // Growth leaves up to half of an array's storage unused.
    stack_.back()->template get_ref<typename J::array_t&>().shrink_to_fit();
    return close();
  }

 private:
  J* place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.template get_ref<typename J::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    J& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(J value) {
    place(std::move(value));
    return true;
  }
  bool open(J container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> stack_;
  std::string pending_key_;
};

template <class J>
Result<J> parse_tree(std::string_view text, const Limits& limits) {
  J root;
  Tree<J> builder(root);
  if (auto read = read_events(text, limits, builder); !read) return fail(read.error());
  return root;
}

}  // namespace

Status check_size(std::size_t size, const Limits& limits) {
  if (size > limits.max_bytes) return fail(fmt::format("too large: {} bytes (at most {})", size, limits.max_bytes));
  return {};
}

Position position_of(std::string_view text, std::size_t offset) {
  Position at;
  offset = std::min(offset, text.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = offset - line_start + 1;
  return at;
}

Status read_events(std::string_view text, const Limits& limits, Events& events) {
  if (auto size = check_size(text.size(), limits); !size) return size;
  // The JSON library ends its input at a NUL byte, which JSON text never
  // holds raw (not even in a string): whatever follows one would go unread.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const bool zeros_only = text.find_first_not_of('\0', nul) == std::string_view::npos;
    if (!limits.zero_filled_tail || !zeros_only) {
      Position at = position_of(text, nul);
      return fail(fmt::format("[json.exception.parse_error.101] parse error at line {}, column {}: syntax error - "
                              "unexpected NUL byte",
                              at.line, at.column));
    }
    text = text.substr(0, nul);
  }
  LimitedSax sax(events, limits.max_depth);
  bool read = false;
  try {
    read = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (read) return {};
  if (sax.too_deep()) {
    Position at = position_of(text, offset_of_level(text, limits.max_depth));
    return fail(fmt::format("{} at line {} column {}", kRecursionLimit, at.line, at.column));
  }
  return fail(sax.error());
}

void CompactWriter::separate() {
  if (need_comma_) out_ += ',';
}

bool CompactWriter::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return true;
}

bool CompactWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return true;
}

bool CompactWriter::integer(std::int64_t value) {
  separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  need_comma_ = true;
  return true;
}

bool CompactWriter::unsigned_integer(std::uint64_t value) {
  separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  need_comma_ = true;
  return true;
}

bool CompactWriter::floating(double, std::string_view text) {
  separate();
  out_ += text;
  need_comma_ = true;
  return true;
}

bool CompactWriter::string(std::string& value) {
  separate();
  append_quoted(out_, value, for_script_);
  need_comma_ = true;
  return true;
}

bool CompactWriter::key(std::string& key) {
  separate();
  append_quoted(out_, key, for_script_);
  out_ += ':';
  need_comma_ = false;
  return true;
}

bool CompactWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return true;
}

bool CompactWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return true;
}

bool CompactWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return true;
}

bool CompactWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return true;
}

std::string quote(std::string_view text, bool for_script) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, for_script);
  return out;
}

Result<std::string> compact(std::string_view text, const Limits& limits, bool for_script) {
  std::string out;
  CompactWriter writer(out, for_script);
  if (auto read = read_events(text, limits, writer); !read) return fail(read.error());
  return out;
}

struct TreeBuilder::Impl {
  explicit Impl(nlohmann::json& root) : tree(root) {}
  Tree<nlohmann::json> tree;
};

TreeBuilder::TreeBuilder(nlohmann::json& root) : impl_(std::make_unique<Impl>(root)) {}
TreeBuilder::~TreeBuilder() = default;
bool TreeBuilder::null() { return impl_->tree.null(); }
bool TreeBuilder::boolean(bool value) { return impl_->tree.boolean(value); }
bool TreeBuilder::integer(std::int64_t value) { return impl_->tree.integer(value); }
bool TreeBuilder::unsigned_integer(std::uint64_t value) { return impl_->tree.unsigned_integer(value); }
bool TreeBuilder::floating(double value, std::string_view text) { return impl_->tree.floating(value, text); }
bool TreeBuilder::string(std::string& value) { return impl_->tree.string(value); }
bool TreeBuilder::key(std::string& key) { return impl_->tree.key(key); }
bool TreeBuilder::begin_object() { return impl_->tree.begin_object(); }
bool TreeBuilder::end_object() { return impl_->tree.end_object(); }
bool TreeBuilder::begin_array() { return impl_->tree.begin_array(); }
bool TreeBuilder::end_array() { return impl_->tree.end_array(); }

Result<nlohmann::json> parse(std::string_view text, const Limits& limits) {
  return parse_tree<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const Limits& limits) {
  return parse_tree<nlohmann::ordered_json>(text, limits);
}

}  // namespace json_input
