#include "config/record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/json_writer.hpp"

namespace config::record {

namespace {

bool is_container(const json::Node& n) {
  return n.kind == json::Kind::Array || n.kind == json::Kind::Object;
}

std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

// Integer codecs share one rule: a JSON integer in range; a float is the
// wrong type, an integer out of range the wrong value.
template <class I>
ReadStatus read_integer(const json::Node& n, const Reader& r, I& out, std::string_view expected) {
  if (n.kind == json::Kind::UInt) {
    if (n.uint > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return r.invalid_value(n, expected);
    }
    out = static_cast<I>(n.uint);
    return {};
  }
  if (n.kind == json::Kind::Int) {
    if constexpr (std::is_signed_v<I>) {
      if (n.sint < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return r.invalid_value(n, expected);
      out = static_cast<I>(n.sint);
      return {};
    } else {
      return r.invalid_value(n, expected);
    }
  }
  return r.invalid_type(n, expected);
}

// Collapses repeated keys (the last value wins at the place of the first)
// and drops source positions.
json::Node plain_copy(const json::Node& n) {
  json::Node out;
  out.kind = n.kind;
  out.boolean = n.boolean;
  out.uint = n.uint;
  out.single = n.single;
  if (!n.text().empty()) out.mutable_text() = n.text();
  if (!n.items().empty()) {
    auto& items = out.mutable_items();
    items.reserve(n.items().size());
    for (const auto& item : n.items()) items.push_back(plain_copy(item));
  }
  for (const auto& m : n.members()) {
    bool replaced = false;
    for (auto& existing : out.mutable_members()) {
      if (existing.key == m.key) {
        existing.value = plain_copy(m.value);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.add(m.key, plain_copy(m.value));
  }
  return out;
}

// The first number beyond a 64-bit float's range, in document order.
const json::Node* first_out_of_range(const json::Node& n) {
  if (n.out_of_range) return &n;
  for (const auto& item : n.items()) {
    if (const auto* found = first_out_of_range(item)) return found;
  }
  for (const auto& m : n.members()) {
    if (const auto* found = first_out_of_range(m.value)) return found;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

std::unexpected<ReadError> Reader::fail(std::string message) const {
  return std::unexpected(ReadError{std::move(message), false, {}});
}

std::unexpected<ReadError> Reader::fail_after(std::string message, std::size_t index) const {
  if (source_ != Source::Text || doc_ == nullptr) return fail(std::move(message));
  return std::unexpected(ReadError{std::move(message), true, doc_->position_of(index)});
}

std::unexpected<ReadError> Reader::fail_at(std::string message, std::size_t index) const {
  if (source_ != Source::Text || doc_ == nullptr) return fail(std::move(message));
  return std::unexpected(ReadError{std::move(message), true, doc_->peek_position_of(index)});
}

std::unexpected<ReadError> Reader::syntax() const {
  if (doc_ != nullptr && doc_->fault) {
    return std::unexpected(ReadError{doc_->fault->message, true, doc_->fault->where});
  }
  return fail("EOF while parsing a value");
}

std::unexpected<ReadError> Reader::out_of_range(const json::Node& number) const {
  // The text reader meets it while it parses the number, so it stands there
  // even in the pairs of a flattened sub-record.
  if (doc_ == nullptr) return fail(std::string(json::kNumberOutOfRange));
  return std::unexpected(ReadError{std::string(json::kNumberOutOfRange), true, doc_->position_of(number.end)});
}

std::unexpected<ReadError> Reader::invalid_type(const json::Node& found,
                                                std::string_view expected) const {
  // The number is refused before its type is looked at.
  if (found.out_of_range) return out_of_range(found);
  std::string message = fmt::format("invalid type: {}, expected {}", json::describe_found(found), expected);
  // The text reader stands before a container it refuses, after a scalar.
  return fail_after(std::move(message), is_container(found) ? found.begin : found.end);
}

std::unexpected<ReadError> Reader::invalid_value(const json::Node& found,
                                                 std::string_view expected) const {
  if (found.out_of_range) return out_of_range(found);
  std::string message =
      fmt::format("invalid value: {}, expected {}", json::describe_found(found), expected);
  return fail_after(std::move(message), is_container(found) ? found.begin : found.end);
}

ReadError Reader::fix(ReadError error, std::size_t index) const {
  if (!error.positioned && source_ == Source::Text && doc_ != nullptr) {
    error.positioned = true;
    error.where = doc_->position_of(index);
  }
  return error;
}

ReadStatus Reader::end_of_array(const json::Node& array, std::size_t consumed) const {
  if (source_ == Source::Text && doc_ != nullptr) {
    // The text reader looks at what follows the last element it took.
    std::string_view text = doc_->text;
    std::size_t i = consumed == 0 ? array.begin + 1 : array.items()[consumed - 1].end;
    i = skip_ws(text, i);
    if (i >= text.size()) return fail_at("EOF while parsing a list", i);
    if (text[i] == ']') return {};
    if (text[i] == ',') {
      i = skip_ws(text, i + 1);
      if (i < text.size() && text[i] == ']') return fail_at("trailing comma", i);
    }
    return fail_at("trailing characters", i);
  }
  if (consumed < array.items().size()) {
    if (source_ == Source::Value) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array",
                              array.items().size()));
    }
    return fail(fmt::format("invalid length {}, expected {} {} in sequence", array.items().size(),
                            consumed, consumed == 1 ? "element" : "elements"));
  }
  return {};
}

ReadStatus check_written_size(const std::string& key, const json::Node& written,
                              const json::Node& found, const Reader& reader, std::size_t bytes) {
  std::size_t size = json::write_compact(written).size();
  if (size <= bytes) return {};
  return reader.fail_after(
      fmt::format("value of `{}` is too large: {} bytes, at most {}", key, size, bytes),
      is_container(found) ? found.begin : found.end);
}

ReadStatus FieldOps::read(const json::Node& n, const Reader& r, void* obj) const {
  if (auto st = access->read(n, r, obj); !st) return st;
  if (max_written_bytes == 0) return {};
  return check_written_size(key, access->write(obj), n, r, max_written_bytes);
}

ReadStatus finish_container(const json::Node& n, const Reader& r) {
  if (n.broken) return r.syntax();
  return {};
}

// ---------------------------------------------------------------------------
// Scalar codecs

ReadStatus Codec<std::string>::read(const json::Node& n, const Reader& r, std::string& out) {
  if (n.kind != json::Kind::String) return r.invalid_type(n, "a string");
  out = n.text();
  return {};
}

ReadStatus Codec<bool>::read(const json::Node& n, const Reader& r, bool& out) {
  if (n.kind != json::Kind::Bool) return r.invalid_type(n, "a boolean");
  out = n.boolean;
  return {};
}

ReadStatus Codec<std::uint8_t>::read(const json::Node& n, const Reader& r, std::uint8_t& out) {
  return read_integer(n, r, out, "u8");
}

ReadStatus Codec<std::uint16_t>::read(const json::Node& n, const Reader& r, std::uint16_t& out) {
  return read_integer(n, r, out, "u16");
}

ReadStatus Codec<std::uint32_t>::read(const json::Node& n, const Reader& r, std::uint32_t& out) {
  return read_integer(n, r, out, "u32");
}

ReadStatus Codec<std::uint64_t>::read(const json::Node& n, const Reader& r, std::uint64_t& out) {
  return read_integer(n, r, out, "u64");
}

ReadStatus Codec<std::int32_t>::read(const json::Node& n, const Reader& r, std::int32_t& out) {
  return read_integer(n, r, out, "i32");
}

ReadStatus Codec<std::int64_t>::read(const json::Node& n, const Reader& r, std::int64_t& out) {
  return read_integer(n, r, out, "i64");
}

ReadStatus Codec<double>::read(const json::Node& n, const Reader& r, double& out) {
  if (n.out_of_range) return r.out_of_range(n);
  switch (n.kind) {
    case json::Kind::UInt: out = static_cast<double>(n.uint); return {};
    case json::Kind::Int: out = static_cast<double>(n.sint); return {};
    case json::Kind::Float: out = n.real; return {};
    default: return r.invalid_type(n, "f64");
  }
}

ReadStatus Codec<float>::read(const json::Node& n, const Reader& r, float& out) {
  if (n.out_of_range) return r.out_of_range(n);
  double d = 0;
  switch (n.kind) {
    case json::Kind::UInt: d = static_cast<double>(n.uint); break;
    case json::Kind::Int: d = static_cast<double>(n.sint); break;
    case json::Kind::Float: d = n.real; break;
    default: return r.invalid_type(n, "f32");
  }
  out = static_cast<float>(d);
  return {};
}

ReadStatus Codec<json::Node>::read(const json::Node& n, const Reader& r, json::Node& out) {
  // Only text holds such numbers; a parsed value could not represent them.
  if (r.document() != nullptr) {
    if (const json::Node* number = first_out_of_range(n)) return r.out_of_range(*number);
  }
  if (n.broken) return r.syntax();
  out = plain_copy(n);
  return {};
}

// ---------------------------------------------------------------------------
// Enumerations

std::string expected_variants(const std::vector<std::string>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadStatus read_variant(const json::Node& node, const Reader& r,
                        const std::vector<std::string>& names, std::size_t& index) {
  auto lookup = [&](const std::string& name, std::size_t where) -> ReadStatus {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return {};
      }
    }
    return r.fail_after(
        fmt::format("unknown variant `{}`, expected {}", name, expected_variants(names)), where);
  };
  // The single value of a variant named by an object key carries no data.
  auto unit = [&](const json::Node& value) -> ReadStatus {
    if (value.kind == json::Kind::Invalid) return r.syntax();
    if (value.kind == json::Kind::Null) return {};
    if (r.source() == Source::Buffered && value.kind == json::Kind::Object &&
        value.members().empty()) {
      return {};
    }
    return r.invalid_type(value, "unit");
  };

  if (node.kind == json::Kind::String) return lookup(node.text(), node.end);
  if (node.kind != json::Kind::Object) {
    // The text reader wants a string or an object here and looks no further.
    if (r.source() == Source::Text) return r.fail_at("expected value", node.begin);
    return r.invalid_type(node, "string or map");
  }

  if (r.source() == Source::Text) {
    // The text reader takes the first key as the name and then wants the
    // object closed.
    if (node.members().empty()) {
      if (node.broken) return r.syntax();
      return r.fail_at("expected value", node.end - 1);
    }
    const auto& first = node.members().front();
    if (auto st = lookup(first.key, first.key_end); !st) return st;
    if (auto st = unit(first.value); !st) return st;
    std::string_view text = r.document()->text;
    std::size_t i = skip_ws(text, first.value.end);
    if (i >= text.size()) return r.fail_after("EOF while parsing an object", i);
    if (text[i] != '}') return r.fail_after("expected value", i);
    return {};
  }

  if (node.members().size() != 1) return r.invalid_value(node, "map with a single key");
  const auto& only = node.members().front();
  if (auto st = lookup(only.key, 0); !st) return st;
  return unit(only.value);
}

// ---------------------------------------------------------------------------
// Records

int RecordBase::find(std::string_view key, std::size_t likely) const {
  if (likely < fields_.size() && fields_[likely].key == key) return static_cast<int>(likely);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) return static_cast<int>(i);
    for (const auto& alias : fields_[i].aliases) {
      if (alias == key) return static_cast<int>(i);
    }
  }
  return -1;
}

bool RecordBase::owns_key(std::string_view key) const {
  if (find(key) >= 0) return true;
  for (const auto& f : flattens_) {
    if (f.record()->owns_key(key)) return true;
  }
  return false;
}

ReadStatus RecordBase::read(const json::Node& node, const Reader& reader, void* obj) const {
  if (node.kind == json::Kind::Invalid) return reader.syntax();
  if (node.kind == json::Kind::Object) return read_object(node, reader, obj);
  if (node.kind == json::Kind::Array && flattens_.empty()) return read_array(node, reader, obj);
  return reader.invalid_type(node, expected());
}

ReadStatus RecordBase::read_members(const std::vector<const json::Member*>& members,
                                    const Reader& reader, void* obj,
                                    std::vector<const json::Member*>* rest,
                                    std::vector<bool>& seen) const {
  seen.assign(fields_.size(), false);
  // What a program wrote has its members in the fields' order.
  std::size_t next = 0;
  for (const json::Member* m : members) {
    int idx = find(m->key, next);
    if (idx >= 0) next = static_cast<std::size_t>(idx) + 1;
    if (idx < 0) {
      // Skipped or set aside, but never half-read.
      if (m->value.broken) return reader.syntax();
      if (rest != nullptr) rest->push_back(m);
      continue;
    }
    const FieldOps& f = fields_[static_cast<std::size_t>(idx)];
    if (seen[static_cast<std::size_t>(idx)]) {
      // The text reader stops after the key and its white space, or just
      // past a closing brace that follows them.
      std::size_t where = m->colon;
      if (reader.source() == Source::Text && where < reader.document()->text.size() &&
          reader.document()->text[where] == '}') {
        ++where;
      }
      return reader.fail_after(fmt::format("duplicate field `{}`", f.key), where);
    }
    seen[static_cast<std::size_t>(idx)] = true;
    if (auto st = f.read(m->value, reader, obj); !st) return st;
  }
  return {};
}

ReadStatus RecordBase::fill_missing(const std::vector<bool>& seen, const Reader& reader,
                                    void* obj) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) continue;
    const FieldOps& f = fields_[i];
    if (has_default(f)) {
      f.set_default(obj);
    } else if (f.optional) {
      f.reset(obj);
    } else {
      return reader.fail(fmt::format("missing field `{}`", f.key));
    }
  }
  return {};
}

ReadStatus RecordBase::read_flattened(std::vector<const json::Member*>& rest, const Reader& reader,
                                      void* obj) const {
  Reader buffered = reader.buffered();
  for (const auto& flat : flattens_) {
    const RecordBase* sub = flat.record();
    std::vector<const json::Member*> taken;
    std::vector<const json::Member*> left;
    for (const json::Member* m : rest) {
      (sub->owns_key(m->key) ? taken : left).push_back(m);
    }
    rest = std::move(left);
    std::vector<bool> seen;
    void* target = flat.member(obj);
    if (auto st = sub->read_members(taken, buffered, target, nullptr, seen); !st) return st;
    if (auto st = sub->fill_missing(seen, buffered, target); !st) return st;
  }
  return {};
}

ReadStatus RecordBase::read_object(const json::Node& node, const Reader& reader, void* obj) const {
  std::vector<const json::Member*> members;
  members.reserve(node.members().size());
  for (const auto& m : node.members()) members.push_back(&m);
  std::vector<const json::Member*> rest;
  std::vector<bool> seen;
  if (auto st = read_members(members, reader, obj, flattens_.empty() ? nullptr : &rest, seen);
      !st) {
    return st;
  }
  if (node.broken) return reader.syntax();
  // Faults found from here on stand at the closing brace.
  if (auto st = fill_missing(seen, reader, obj); !st) {
    return std::unexpected(reader.fix(st.error(), node.end));
  }
  if (!flattens_.empty()) {
    if (auto st = read_flattened(rest, reader, obj); !st) {
      return std::unexpected(reader.fix(st.error(), node.end));
    }
  }
  return {};
}

ReadStatus RecordBase::read_array(const json::Node& node, const Reader& reader, void* obj) const {
  std::size_t consumed = 0;
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    const FieldOps& f = fields_[k];
    if (consumed < node.items().size()) {
      if (auto st = f.read(node.items()[consumed], reader, obj); !st) return st;
      ++consumed;
      continue;
    }
    if (node.broken) return reader.syntax();
    if (has_default(f)) {
      f.set_default(obj);
      continue;
    }
    auto err = reader.fail(fmt::format("invalid length {}, expected {} with {} {}", k, expected(),
                                       fields_.size(), fields_.size() == 1 ? "element" : "elements"));
    return std::unexpected(reader.fix(err.error(), node.end));
  }
  return reader.end_of_array(node, consumed);
}

void RecordBase::write_members(const void* obj, json::Node& out) const {
  for (std::size_t k = 0; k <= fields_.size(); ++k) {
    for (const auto& flat : flattens_) {
      if (flat.position == k && !flat.read_only) {
        flat.record()->write_members(flat.const_member(obj), out);
      }
    }
    if (k == fields_.size()) break;
    const FieldOps& f = fields_[k];
    if (f.never_written) continue;
    if ((f.omit_if_absent || f.omit_if_empty) && f.is_absent(obj)) continue;
    out.add(f.key, f.write(obj));
  }
}

json::Node RecordBase::write(const void* obj) const {
  json::Node out = json::Node::object();
  write_members(obj, out);
  return out;
}

// ---------------------------------------------------------------------------
// Entry points

std::string render(const ReadError& error, const json::TextDocument* doc) {
  if (doc == nullptr) return error.message;
  json::Position where = error.positioned ? error.where : doc->position_of(doc->root.end);
  return fmt::format("{} at line {} column {}", error.message, where.line, where.column);
}

std::optional<std::string> trailing_fault(const json::TextDocument& doc) {
  if (!doc.trailing) return std::nullopt;
  return fmt::format("{} at line {} column {}", doc.trailing->message, doc.trailing->where.line,
                     doc.trailing->where.column);
}

std::string write_pretty_node(const json::Node& node) { return json::write_pretty(node); }
std::string write_compact_node(const json::Node& node) { return json::write_compact(node); }
nlohmann::json to_library_value(const json::Node& node) { return json::to_library(node); }

}  // namespace config::record
