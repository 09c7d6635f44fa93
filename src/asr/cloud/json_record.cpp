#include "asr/cloud/json_record.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "base/json_input.hpp"

namespace asr::cloud::json_record {

using nlohmann::json;

namespace {

std::string_view type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value";
  }
}

std::string wrong_type(const json& v, std::string_view key, std::string_view expected, const Shape& shape) {
  return fmt::format("invalid type: {} for field `{}`, expected {} in {}", type_word(v), key, expected, shape.name);
}

const json* field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Watches the keys of each object for a repeated known field; the reading
// itself goes on, so that a syntax fault later in the text is reported first.
class RepeatWatch : public json_input::AcceptAll {
 public:
  explicit RepeatWatch(std::span<const Shape> known) : known_(known) {}

  bool begin_object() override {
    keys_.emplace_back();
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool key(std::string& key) override {
    if (!keys_.back().insert(key).second && !duplicate_ && is_known(key)) duplicate_ = key;
    return true;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  bool is_known(const std::string& key) const {
    return std::any_of(known_.begin(), known_.end(), [&](const Shape& s) {
      return std::find(s.fields.begin(), s.fields.end(), key) != s.fields.end();
    });
  }

  std::span<const Shape> known_;
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
};

}  // namespace

Result<json> parse(std::string_view text, std::span<const Shape> known) {
  RepeatWatch watch(known);
  if (auto read = json_input::read_events(text, json_input::kServiceReply, watch); !read) return fail(read.error());
  if (watch.duplicate()) return fail(fmt::format("duplicate field `{}`", *watch.duplicate()));
  return json_input::parse(text, json_input::kServiceReply);
}

Result<json> as_object(const json& value, const Shape& shape) {
  if (value.is_object()) return value;
  if (value.is_array()) {
    if (value.size() > shape.fields.size()) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), shape.name,
                              shape.fields.size()));
    }
    json object = json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(shape.fields[i])] = value[i];
    return object;
  }
  return fail(fmt::format("invalid type: {}, expected {}", type_word(value), shape.name));
}

Result<std::optional<std::string>> optional_string(const json& object, std::string_view key, const Shape& shape) {
  const json* v = field(object, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail(wrong_type(*v, key, "a string", shape));
  return std::optional<std::string>(v->get<std::string>());
}

Status read_optional_strings(const json& object, const Shape& shape, std::initializer_list<OptionalText> fields) {
  for (const auto& f : fields) {
    auto v = optional_string(object, f.key, shape);
    if (!v) return fail(v.error());
    *f.slot = std::move(*v);
  }
  return {};
}

Result<std::string> string_or_empty(const json& object, std::string_view key, const Shape& shape) {
  auto v = optional_string(object, key, shape);
  if (!v) return fail(v.error());
  return v->value_or("");
}

Result<bool> bool_or_false(const json& object, std::string_view key, const Shape& shape) {
  const json* v = field(object, key);
  if (!v) return false;
  if (!v->is_boolean()) return fail(wrong_type(*v, key, "a boolean", shape));
  return v->get<bool>();
}

Result<std::optional<std::uint64_t>> optional_u64(const json& object, std::string_view key, const Shape& shape) {
  const json* v = field(object, key);
  if (!v) return std::optional<std::uint64_t>();
  if (!v->is_number_unsigned()) return fail(wrong_type(*v, key, "u64", shape));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

}  // namespace asr::cloud::json_record
