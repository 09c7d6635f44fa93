#pragma once
// The JSON tree the configuration records are read from and written into.
// Unlike a general JSON library it keeps object members in order, keeps
// repeated keys (a record must see them to refuse them), remembers where each
// value stood in its source text and whether the text broke off inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config::json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  UInt,     // a non-negative integer
  Int,      // a negative integer
  Float,
  String,
  Array,
  Object,
  Invalid,  // the source text held no well-formed value here
};

struct Member;

// A node is 40 bytes: a configuration file is read whole into a tree, and a
// text of many small values must not cost a hundred times its size. The text
// of a string, the items of an array and the members of an object live in one
// heap block that exists only when they are not empty.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  // A 32-bit float: text writers print the shortest form in that width.
  bool single = false;
  // A number of the text beyond the range of a 64-bit float (`real` is
  // infinite): well-formed, but no field can take it.
  bool out_of_range = false;
  // The source text's syntax fault lies inside this value, or right after
  // its last complete child.
  bool broken = false;

 private:
  enum class Held : std::uint8_t { Nothing, Text, Items, Members };
  Held held_ = Held::Nothing;

 public:
  // The number: `uint` for UInt, `sint` for Int, `real` for Float.
  union {
    std::uint64_t uint = 0;
    std::int64_t sint;
    double real;
  };
  // Byte offsets in the source text (text sources only).
  std::size_t begin = 0;
  std::size_t end = 0;

  Node() = default;
  Node(const Node& other);
  // Moves, ends and reads are inline: a large tree is made, moved and read
  // a node at a time.
  Node(Node&& other) noexcept { steal(other); }
  Node& operator=(const Node& other);
  Node& operator=(Node&& other) noexcept {
    if (this != &other) {
      if (held_ != Held::Nothing) release();
      steal(other);
    }
    return *this;
  }
  ~Node() {
    if (held_ != Held::Nothing) release();
  }

  // Read access gives an empty text, list or member list where there is none.
  const std::string& text() const {
    return held_ == Held::Text ? *static_cast<const std::string*>(heap_) : kNoText;
  }
  const std::vector<Node>& items() const {
    return held_ == Held::Items ? *static_cast<const std::vector<Node>*>(heap_) : kNoItems;
  }
  const std::vector<Member>& members() const {
    return held_ == Held::Members ? *static_cast<const std::vector<Member>*>(heap_) : kNoMembers;
  }
  // Write access makes one (dropping what the node held of another kind).
  std::string& mutable_text();
  std::vector<Node>& mutable_items();
  std::vector<Member>& mutable_members();

  static Node null() { return Node{}; }
  static Node boolean_value(bool b) {
    Node n;
    n.kind = Kind::Bool;
    n.boolean = b;
    return n;
  }
  static Node uint_value(std::uint64_t v) {
    Node n;
    n.kind = Kind::UInt;
    n.uint = v;
    return n;
  }
  static Node int_value(std::int64_t v) {
    if (v >= 0) return uint_value(static_cast<std::uint64_t>(v));
    Node n;
    n.kind = Kind::Int;
    n.sint = v;
    return n;
  }
  static Node float_value(double v, bool single_width = false) {
    Node n;
    n.kind = Kind::Float;
    n.real = v;
    n.single = single_width;
    return n;
  }
  static Node string_value(std::string s) {
    Node n;
    n.kind = Kind::String;
    if (!s.empty()) n.mutable_text() = std::move(s);
    return n;
  }
  static Node array() {
    Node n;
    n.kind = Kind::Array;
    return n;
  }
  static Node object() {
    Node n;
    n.kind = Kind::Object;
    return n;
  }

  bool is_null() const { return kind == Kind::Null; }
  // Appends a member to an object (no check for repeats).
  Node& add(std::string key, Node value);
  // First member with this key, or nullptr.
  const Node* find(std::string_view key) const;

 private:
  static const std::string kNoText;
  static const std::vector<Node> kNoItems;
  static const std::vector<Member> kNoMembers;

  void release();
  void copy_from(const Node& other);
  // The kind, flags, number and place of `other`; what it holds apart.
  void copy_scalars(const Node& other) noexcept {
    kind = other.kind;
    boolean = other.boolean;
    single = other.single;
    out_of_range = other.out_of_range;
    broken = other.broken;
    std::memcpy(&uint, &other.uint, sizeof uint);
    begin = other.begin;
    end = other.end;
  }
  // Takes what `other` holds, leaving it holding nothing.
  void steal(Node& other) noexcept {
    copy_scalars(other);
    held_ = other.held_;
    heap_ = other.heap_;
    other.held_ = Held::Nothing;
    other.heap_ = nullptr;
  }

  void* heap_ = nullptr;
};

struct Member {
  std::string key;
  Node value;
  std::size_t key_end = 0;  // one past the key's closing quote
  std::size_t colon = 0;    // first byte after the white space behind the key
};

// Structural equality: kinds, values and member order; source positions are ignored.
bool operator==(const Node& a, const Node& b);

}  // namespace config::json
