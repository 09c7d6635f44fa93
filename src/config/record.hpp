#pragma once
// Declarative record engine for the configuration records.
//
// Every record is described once, by a table of its fields in declaration
// order; reading (from JSON text, from a parsed value, from the buffered
// top-level pairs) and writing (indented text, compact text, a value of the
// JSON library) all follow from that table. Writing a new record:
//
//   struct Section {                      // in-class initialisers are the
//     std::optional<bool> enabled;        // values a missing key reads as
//     std::string model = "m1";
//   };
//   const record::Record<Section>& describe(record::Tag<Section>);  // header
//
//   const record::Record<Section>& describe(record::Tag<Section>) {  // source
//     return record::described<Section>("Section", [](auto& r) {
//       r.field("enabled", &Section::enabled).omit_if_absent();
//       r.field("model", &Section::model).or_default();
//     });
//   }
//
//   record::from_text<Section>(text); record::to_pretty(section); ...
//
// Field rules (a field is one key of the object and one position of the
// array form):
//   - a plain member without or_default() is required: a missing key fails
//     with "missing field `k`", a short array with "invalid length";
//   - a std::optional member reads null and a missing key as absent, but is
//     still needed in the array form unless or_default() is given;
//   - or_default(): a missing key (or a short array) takes the member's value
//     in a default-constructed record;
//   - alias(k): also read under k, never written;
//   - omit_if_absent() / omit_if_empty(): left out of the output instead of
//     being written as null / [];
//   - never_written(): read, never written;
//   - max_written_size(n): a value longer than n bytes in compact form fails.
// A record may flatten sub-records (their keys stand in its own object);
// such a record is read from objects only.
//
// describe() is declared in the record's own namespace (it is found by
// argument-dependent lookup). An enumeration is described the same way by a
// `record::Enum<E>` listing its names in order. Members may also be
// std::vector, std::map<std::string, V>, numbers (u8, u16, u32, u64, i32, i64, f32, f64)
// and `json::Node` for a free-form JSON value kept as read.
//
// Errors are the texts the system shows ("invalid type: null, expected a
// string"); readers of JSON text append " at line L column C".
//
// Descriptions are built once, on first use, and only read afterwards:
// reading and writing records is thread-safe.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/json_node.hpp"
#include "config/json_reader.hpp"

namespace config::record {

// ---------------------------------------------------------------------------
// Reading context

enum class Source : std::uint8_t {
  Text,      // JSON text: errors carry a position, surplus array elements are
             // "trailing characters"
  Value,     // a parsed value (command argument or configuration edit)
  Buffered,  // the pairs a record set aside for its flattened sub-records
};

struct ReadError {
  std::string message;
  bool positioned = false;
  json::Position where;
};
using ReadStatus = std::expected<void, ReadError>;

class Reader {
 public:
  static Reader for_text(const json::TextDocument& doc) { return Reader(Source::Text, &doc); }
  static Reader for_value() { return Reader(Source::Value, nullptr); }

  Source source() const { return source_; }
  // The same document read by the rules of buffered pairs.
  Reader buffered() const { return Reader(Source::Buffered, doc_); }

  std::unexpected<ReadError> fail(std::string message) const;
  // Positioned just before byte `index` when reading text.
  std::unexpected<ReadError> fail_after(std::string message, std::size_t index) const;
  // Positioned at byte `index` when reading text.
  std::unexpected<ReadError> fail_at(std::string message, std::size_t index) const;
  std::unexpected<ReadError> syntax() const;
  // "number out of range", just after the number.
  std::unexpected<ReadError> out_of_range(const json::Node& number) const;
  std::unexpected<ReadError> invalid_type(const json::Node& found, std::string_view expected) const;
  std::unexpected<ReadError> invalid_value(const json::Node& found,
                                           std::string_view expected) const;
  // Gives an error raised while finishing a value the position just before
  // `index` (text only; earlier positions stay).
  ReadError fix(ReadError error, std::size_t index) const;
  // After the last field of a record read from an array: refuses surplus
  // elements by the rules of the source.
  ReadStatus end_of_array(const json::Node& array, std::size_t consumed) const;
  const json::TextDocument* document() const { return doc_; }

 private:
  Reader(Source source, const json::TextDocument* doc) : source_(source), doc_(doc) {}
  Source source_;
  const json::TextDocument* doc_;
};

// ---------------------------------------------------------------------------
// Value codecs

template <class T>
struct Tag {};

class RecordBase;
template <class T>
class Record;
template <class E>
struct Enum;

template <class T>
concept DescribedRecord = requires {
  { describe(Tag<T>{}) } -> std::convertible_to<const RecordBase&>;
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  { describe(Tag<T>{}).names };
};

template <class V>
struct Codec;

// Reads any value: refuses a value the text broke off in, then the codec.
template <class V>
ReadStatus read_value(const json::Node& node, const Reader& reader, V& out) {
  if (node.kind == json::Kind::Invalid) return reader.syntax();
  return Codec<V>::read(node, reader, out);
}

template <>
struct Codec<std::string> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::string& out);
  static json::Node write(const std::string& v) { return json::Node::string_value(v); }
};
template <>
struct Codec<bool> {
  static ReadStatus read(const json::Node& n, const Reader& r, bool& out);
  static json::Node write(bool v) { return json::Node::boolean_value(v); }
};
template <>
struct Codec<std::uint8_t> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::uint8_t& out);
  static json::Node write(std::uint8_t v) { return json::Node::uint_value(v); }
};
template <>
struct Codec<std::uint16_t> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::uint16_t& out);
  static json::Node write(std::uint16_t v) { return json::Node::uint_value(v); }
};
template <>
struct Codec<std::uint32_t> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::uint32_t& out);
  static json::Node write(std::uint32_t v) { return json::Node::uint_value(v); }
};
template <>
struct Codec<std::uint64_t> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::uint64_t& out);
  static json::Node write(std::uint64_t v) { return json::Node::uint_value(v); }
};
template <>
struct Codec<std::int32_t> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::int32_t& out);
  static json::Node write(std::int32_t v) { return json::Node::int_value(v); }
};
template <>
struct Codec<std::int64_t> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::int64_t& out);
  static json::Node write(std::int64_t v) { return json::Node::int_value(v); }
};
template <>
struct Codec<double> {
  static ReadStatus read(const json::Node& n, const Reader& r, double& out);
  static json::Node write(double v) { return json::Node::float_value(v); }
};
template <>
struct Codec<float> {
  static ReadStatus read(const json::Node& n, const Reader& r, float& out);
  static json::Node write(float v) { return json::Node::float_value(v, true); }
};
// Any JSON value, kept as it was (repeated keys collapse to the last value).
template <>
struct Codec<json::Node> {
  static ReadStatus read(const json::Node& n, const Reader& r, json::Node& out);
  static json::Node write(const json::Node& v) { return v; }
};

template <class V>
struct Codec<std::optional<V>> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::optional<V>& out) {
    if (n.kind == json::Kind::Null) {
      out.reset();
      return {};
    }
    V v{};
    if (auto st = read_value(n, r, v); !st) return st;
    out = std::move(v);
    return {};
  }
  static json::Node write(const std::optional<V>& v) {
    return v ? Codec<V>::write(*v) : json::Node::null();
  }
};

// The end of a list or map the text broke off in.
ReadStatus finish_container(const json::Node& n, const Reader& r);

template <class V>
struct Codec<std::vector<V>> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::vector<V>& out) {
    if (n.kind != json::Kind::Array) return r.invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.items().size());
    for (const auto& item : n.items()) {
      V v{};
      if (auto st = read_value(item, r, v); !st) return st;
      out.push_back(std::move(v));
    }
    return finish_container(n, r);
  }
  static json::Node write(const std::vector<V>& v) {
    json::Node out = json::Node::array();
    if (v.empty()) return out;
    auto& items = out.mutable_items();
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(Codec<V>::write(item));
    return out;
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static ReadStatus read(const json::Node& n, const Reader& r, std::map<std::string, V>& out) {
    if (n.kind != json::Kind::Object) return r.invalid_type(n, "a map");
    out.clear();
    for (const auto& m : n.members()) {
      V v{};
      if (auto st = read_value(m.value, r, v); !st) return st;
      out.insert_or_assign(m.key, std::move(v));
    }
    return finish_container(n, r);
  }
  static json::Node write(const std::map<std::string, V>& v) {
    json::Node out = json::Node::object();
    for (const auto& [k, item] : v) out.add(k, Codec<V>::write(item));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Enumerations: written as their name; read from the name or from an object
// whose single key is the name.

template <class E>
struct Enum {
  std::vector<std::pair<E, std::string>> names;  // in declaration order

  const std::string& name_of(E e) const {
    for (const auto& [v, n] : names) {
      if (v == e) return n;
    }
    return names.front().second;
  }
};

// Finds the variant named by `node`; `index` is its position in `names`.
ReadStatus read_variant(const json::Node& node, const Reader& reader,
                        const std::vector<std::string>& names, std::size_t& index);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(const std::vector<std::string>& names);

template <DescribedEnum E>
struct Codec<E> {
  static ReadStatus read(const json::Node& n, const Reader& r, E& out) {
    const auto& spec = describe(Tag<E>{});
    static const std::vector<std::string> names = [&] {
      std::vector<std::string> v;
      for (const auto& p : spec.names) v.push_back(p.second);
      return v;
    }();
    std::size_t index = 0;
    if (auto st = read_variant(n, r, names, index); !st) return st;
    out = spec.names[index].first;
    return {};
  }
  static json::Node write(E v) { return json::Node::string_value(describe(Tag<E>{}).name_of(v)); }
};

// Name of an enumeration value as written.
template <DescribedEnum E>
const std::string& name_of(E v) {
  return describe(Tag<E>{}).name_of(v);
}

// ---------------------------------------------------------------------------
// Records

// How one member of a record is read, written and reset, on the record
// given by address; made once per field when the record is described.
class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  virtual ReadStatus read(const json::Node& n, const Reader& r, void* obj) const = 0;
  virtual json::Node write(const void* obj) const = 0;
  virtual bool is_absent(const void* obj) const = 0;  // absent optional or empty list
  virtual void set_default(void* obj) const = 0;      // member of a default-constructed record
  virtual void reset(void* obj) const = 0;            // value-initialised member
};

struct FieldOps {
  std::string key;
  std::vector<std::string> aliases;
  bool optional = false;        // the member is a std::optional
  bool has_default = false;     // or_default(): missing key and short array take the default
  bool omit_if_absent = false;  // absent optional: no key instead of null
  bool omit_if_empty = false;   // empty list: no key instead of []
  bool never_written = false;
  // A value whose compact written form is longer is refused; 0: no bound.
  std::size_t max_written_bytes = 0;
  std::shared_ptr<const FieldAccess> access;

  // The member read from `n`, within `max_written_bytes`.
  ReadStatus read(const json::Node& n, const Reader& r, void* obj) const;
  json::Node write(const void* obj) const { return access->write(obj); }
  bool is_absent(const void* obj) const { return access->is_absent(obj); }
  void set_default(void* obj) const { access->set_default(obj); }
  void reset(void* obj) const { access->reset(obj); }
};

struct FlattenOps {
  std::size_t position = 0;  // number of fields declared before it
  const RecordBase* (*record)() = nullptr;
  std::function<void*(void*)> member;
  std::function<const void*(const void*)> const_member;
  bool read_only = false;
};

// Fails with "value of `key` is too large: N bytes, at most M" when the
// compact form of `written` is longer than `bytes`.
ReadStatus check_written_size(const std::string& key, const json::Node& written,
                              const json::Node& found, const Reader& reader, std::size_t bytes);

class RecordBase {
 public:
  explicit RecordBase(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // "struct Name": what errors say was expected.
  std::string expected() const { return "struct " + name_; }
  const std::vector<FieldOps>& fields() const { return fields_; }

  ReadStatus read(const json::Node& node, const Reader& reader, void* obj) const;
  json::Node write(const void* obj) const;
  // Writes the members into an object being built (used for flattening).
  void write_members(const void* obj, json::Node& out) const;

 protected:
  // The field of `key` (by its name or an alias), or -1; the field at
  // `likely` is tried first.
  int find(std::string_view key, std::size_t likely = 0) const;
  bool owns_key(std::string_view key) const;
  ReadStatus read_object(const json::Node& node, const Reader& reader, void* obj) const;
  ReadStatus read_array(const json::Node& node, const Reader& reader, void* obj) const;
  // Reads the given members; those that are not own keys go to `rest` (or
  // are skipped when `rest` is null). `seen` marks the fields met.
  ReadStatus read_members(const std::vector<const json::Member*>& members, const Reader& reader,
                          void* obj, std::vector<const json::Member*>* rest,
                          std::vector<bool>& seen) const;
  ReadStatus fill_missing(const std::vector<bool>& seen, const Reader& reader, void* obj) const;
  ReadStatus read_flattened(std::vector<const json::Member*>& rest, const Reader& reader,
                            void* obj) const;

  bool has_default(const FieldOps& f) const { return f.has_default || whole_default_; }

  std::string name_;
  std::vector<FieldOps> fields_;
  std::vector<FlattenOps> flattens_;
  bool whole_default_ = false;
};

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_vector : std::false_type {};
template <class V>
struct is_vector<std::vector<V>> : std::true_type {};

template <class T>
class Record : public RecordBase {
 public:
  explicit Record(std::string name) : RecordBase(std::move(name)) {}

  // Modifiers of the field just declared.
  class FieldBuilder {
   public:
    FieldBuilder(std::vector<FieldOps>& fields, std::size_t index)
        : fields_(fields), index_(index) {}
    FieldBuilder& or_default() {
      op().has_default = true;
      return *this;
    }
    FieldBuilder& alias(std::string key) {
      op().aliases.push_back(std::move(key));
      return *this;
    }
    FieldBuilder& omit_if_absent() {
      op().omit_if_absent = true;
      return *this;
    }
    FieldBuilder& omit_if_empty() {
      op().omit_if_empty = true;
      return *this;
    }
    FieldBuilder& never_written() {
      op().never_written = true;
      return *this;
    }
    // Refuses a value whose compact written form is longer than `bytes`, so
    // that data copied from a peer cannot swell the file without bound.
    FieldBuilder& max_written_size(std::size_t bytes) {
      op().max_written_bytes = bytes;
      return *this;
    }

   private:
    FieldOps& op() { return fields_[index_]; }
    std::vector<FieldOps>& fields_;
    std::size_t index_;
  };

  template <class V>
  FieldBuilder field(std::string key, V T::*member) {
    FieldOps f;
    f.key = std::move(key);
    f.optional = is_optional<V>::value;
    f.access = std::make_shared<const MemberAccess<V>>(member);
    fields_.push_back(std::move(f));
    return FieldBuilder(fields_, fields_.size() - 1);
  }

  // Every field, declared before or after, takes the default-constructed
  // record's value when missing.
  Record& whole_default() {
    whole_default_ = true;
    return *this;
  }

  // A sub-record whose keys stand in this record's object, written where it
  // is declared.
  template <DescribedRecord S>
  Record& flatten(S T::*member) {
    return add_flatten(member, false);
  }
  // A flattened sub-record that is read but never written.
  template <DescribedRecord S>
  Record& flatten_read_only(S T::*member) {
    return add_flatten(member, true);
  }

 private:
  template <class V>
  class MemberAccess final : public FieldAccess {
   public:
    explicit MemberAccess(V T::*member) : member_(member) {}
    ReadStatus read(const json::Node& n, const Reader& r, void* obj) const override {
      return read_value(n, r, static_cast<T*>(obj)->*member_);
    }
    json::Node write(const void* obj) const override { return Codec<V>::write(static_cast<const T*>(obj)->*member_); }
    bool is_absent(const void* obj) const override {
      const V& v = static_cast<const T*>(obj)->*member_;
      if constexpr (is_optional<V>::value) {
        return !v.has_value();
      } else if constexpr (is_vector<V>::value) {
        return v.empty();
      } else {
        (void)v;
        return false;
      }
    }
    void set_default(void* obj) const override {
      static const T defaults{};
      static_cast<T*>(obj)->*member_ = defaults.*member_;
    }
    void reset(void* obj) const override { static_cast<T*>(obj)->*member_ = V{}; }

   private:
    V T::*member_;
  };

  template <class S>
  Record& add_flatten(S T::*member, bool read_only) {
    FlattenOps f;
    f.position = fields_.size();
    f.record = []() -> const RecordBase* { return &describe(Tag<S>{}); };
    f.member = [member](void* obj) -> void* { return &(static_cast<T*>(obj)->*member); };
    f.const_member = [member](const void* obj) -> const void* {
      return &(static_cast<const T*>(obj)->*member);
    };
    f.read_only = read_only;
    flattens_.push_back(std::move(f));
    return *this;
  }
};

// Builds a record's description on first use and keeps it; `fill` declares
// the fields. Call it from the one describe() of the record.
template <class T, class Fill>
const Record<T>& described(const char* name, Fill&& fill) {
  static const Record<T> record = [&] {
    Record<T> r(name);
    fill(r);
    return r;
  }();
  return record;
}

template <DescribedRecord T>
struct Codec<T> {
  static ReadStatus read(const json::Node& n, const Reader& r, T& out) {
    return describe(Tag<T>{}).read(n, r, &out);
  }
  static json::Node write(const T& v) { return describe(Tag<T>{}).write(&v); }
};

// ---------------------------------------------------------------------------
// Entry points

std::string write_pretty_node(const json::Node& node);
std::string write_compact_node(const json::Node& node);
nlohmann::json to_library_value(const json::Node& node);

// Renders a read error as the text the system shows.
std::string render(const ReadError& error, const json::TextDocument* doc);
// The fault of a document whose value was read, if any text follows it.
std::optional<std::string> trailing_fault(const json::TextDocument& doc);

// Reads `T` from JSON text already parsed (a reader that also wants to know
// where each value stands in it).
template <class T>
Result<T> from_document(const json::TextDocument& doc) {
  Reader reader = Reader::for_text(doc);
  T out{};
  if (auto st = read_value(doc.root, reader, out); !st) return fail(render(st.error(), &doc));
  if (auto trailing = trailing_fault(doc)) return fail(*trailing);
  return out;
}
// Reads `T` from JSON text (config.json, dictionary.json).
template <class T>
Result<T> from_text(std::string_view text, int max_depth = json::kMaxDepth) {
  return from_document<T>(json::parse_text(text, max_depth));
}

// Reads `T` from a parsed value (command arguments, configuration edits).
template <class T>
Result<T> from_node(const json::Node& node) {
  T out{};
  if (auto st = read_value(node, Reader::for_value(), out); !st) {
    return fail(render(st.error(), nullptr));
  }
  return out;
}
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  return from_node<T>(json::from_library(value));
}
template <class T>
Result<T> from_value(const nlohmann::ordered_json& value) {
  return from_node<T>(json::from_library(value));
}

template <class T>
json::Node to_node(const T& value) {
  return Codec<T>::write(value);
}
// Indented text, as in config.json.
template <class T>
std::string to_pretty(const T& value) {
  return write_pretty_node(to_node(value));
}
// Compact text, as in command results.
template <class T>
std::string to_compact(const T& value) {
  return write_compact_node(to_node(value));
}
// A value of the JSON library (keys sorted, 32-bit floats widened).
template <class T, class J = nlohmann::json>
J to_value(const T& value) {
  return to_library_value(to_node(value));
}

}  // namespace config::record
