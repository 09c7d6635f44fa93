#pragma once
// Reading the services' JSON messages as records: a known field that occurs
// twice is an error ("duplicate field `{}`"), unknown fields are ignored, a
// record may come as an array of its fields in order, and a field of the wrong
// type names the record it belongs to.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace asr::cloud::json_record {

// One record type: its name ("struct SonioxResponse") and fields in order.
struct Shape {
  std::string_view name;
  std::span<const std::string_view> fields;
};

// Parses one JSON text; a repeated key of any of `known` fields in one object
// fails with "duplicate field `{}`".
Result<nlohmann::json> parse(std::string_view text, std::span<const Shape> known);

// The value as an object of `shape`: an array maps onto the fields by position.
Result<nlohmann::json> as_object(const nlohmann::json& value, const Shape& shape);

// Fields of an object made by `as_object`. Absent and null read as none (or
// the default); another type is an error that names the field and the record.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key,
                                                   const Shape& shape);
// Reads several optional text fields into their slots; the first fault fails.
struct OptionalText {
  std::string_view key;
  std::optional<std::string>* slot;
};
Status read_optional_strings(const nlohmann::json& object, const Shape& shape,
                             std::initializer_list<OptionalText> fields);
Result<std::string> string_or_empty(const nlohmann::json& object, std::string_view key, const Shape& shape);
Result<bool> bool_or_false(const nlohmann::json& object, std::string_view key, const Shape& shape);
Result<std::optional<std::uint64_t>> optional_u64(const nlohmann::json& object, std::string_view key,
                                                  const Shape& shape);

}  // namespace asr::cloud::json_record
