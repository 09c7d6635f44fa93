#pragma once
// JSON texts of one size in the shapes that cost a reader the most memory per
// input byte (many tiny values) and in a realistic one (text strings), for the
// benchmarks that hold readers to a multiple of their input.
#include <cstddef>
#include <string>
#include <string_view>

namespace json_shapes {

enum class Shape { Numbers, EmptyArrays, EmptyObjects, EmptyStrings, ShortMembers, Words };

inline std::string_view name(Shape shape) {
  switch (shape) {
    case Shape::Numbers: return "numbers";
    case Shape::EmptyArrays: return "empty_arrays";
    case Shape::EmptyObjects: return "empty_objects";
    case Shape::EmptyStrings: return "empty_strings";
    case Shape::ShortMembers: return "short_members";
    case Shape::Words: return "words";
  }
  return "";
}

// A JSON array (an object for ShortMembers) of about `bytes` bytes.
inline std::string make(Shape shape, std::size_t bytes) {
  std::string out = shape == Shape::ShortMembers ? "{" : "[";
  out.reserve(bytes + 64);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    switch (shape) {
      case Shape::Numbers: out += '0'; break;
      case Shape::EmptyArrays: out += "[]"; break;
      case Shape::EmptyObjects: out += "{}"; break;
      case Shape::EmptyStrings: out += "\"\""; break;
      case Shape::ShortMembers: out += "\"" + std::to_string(i) + "\":0"; break;
      case Shape::Words: out += "\"the quick brown fox jumps over the lazy dog " + std::to_string(i) + "\""; break;
    }
  }
  out += shape == Shape::ShortMembers ? "}" : "]";
  return out;
}

}  // namespace json_shapes
