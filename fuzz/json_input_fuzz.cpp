// The shared reader of outside JSON against the JSON library's own reader:
// both accept the same texts (below the nesting limit), give the same value,
// and the compact form reads as that value again.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_input.hpp"
#include "harness.hpp"

namespace {

constexpr json_input::Limits kRoomy{std::size_t{1} << 24};

// The library's reader, when the text nests less deeply than the limit.
std::optional<nlohmann::json> library(std::string_view text) {
  int depth = 0;
  bool too_deep = false;
  auto limit = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      depth = std::max(depth, d + 1);
      if (d + 1 >= json_input::kMaxDepth) too_deep = true;
    }
    return !too_deep;
  };
  auto value = nlohmann::json::parse(text, limit, false);
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json_input::parse(text, kRoomy);
  auto ordered = json_input::parse_ordered(text, kRoomy);
  auto compact = json_input::compact(text, kRoomy);
  auto reference = library(text);
  fuzz::expect(tree.has_value() == reference.has_value(), "accepts other texts than the library");
  fuzz::expect(ordered.has_value() == tree.has_value() && compact.has_value() == tree.has_value(),
               "the ways of reading disagree");
  if (!tree) return 0;
  fuzz::expect(*tree == *reference, "a value other than the library's");
  fuzz::expect(nlohmann::json::parse(ordered->dump()) == *tree, "the ordered tree differs");
  auto again = json_input::parse(*compact, kRoomy);
  fuzz::expect(again && *again == *tree, "the compact form changed the value");
  fuzz::expect(compact->size() <= text.size(), "the compact form is longer than the text");
  return 0;
}
