// Page-bridge messages as a page could post them. A message that is read
// must give what the JSON library's own reading of it gives; the arguments
// must be one JSON object; every script the program makes of a page's data
// must be one JSON value.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_input.hpp"
#include "harness.hpp"
#include "platform/bridge_message.hpp"

namespace {

namespace bm = platform::bridge_message;
constexpr json_input::Limits kRoomy{std::size_t{1} << 24};

// The library's reading, where it can read the text within the nesting limit.
std::optional<nlohmann::json> library_reading(std::string_view text) {
  auto limited = json_input::parse(text, kRoomy);
  if (!limited) return std::nullopt;
  return *limited;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = bm::parse_request(text);
  auto library = library_reading(text);
  if (request) {
    fuzz::expect(library.has_value(), "a request was read from text that is not JSON");
    fuzz::expect(request->id > 0 && !request->cmd.empty(), "a request without id or command");
    auto args = json_input::parse(request->args_json, kRoomy);
    fuzz::expect(args && args->is_object(), "arguments that are not a JSON object");
    const auto& body = *library;
    fuzz::expect(body.at("id") == request->id && body.at("cmd") == request->cmd, "id or command differ");
    auto expected_args = body.contains("args") && !body.at("args").is_null() ? body.at("args") : nlohmann::json::object();
    fuzz::expect(*args == expected_args, "arguments differ from the message's");
    auto script = bm::resolve_ok_script(request->id, request->args_json);
    fuzz::expect(script.has_value(), "arguments could not be answered as a script");
  } else {
    (void)bm::refused_request_id(text);
  }
  // Any text the core would put into a page: refused, or one JSON value.
  auto literal = bm::script_literal(text);
  fuzz::expect(literal.has_value() == library.has_value(), "the script form and the library disagree");
  if (literal) {
    auto back = json_input::parse(*literal, kRoomy);
    fuzz::expect(back && *back == *library, "the script form changed the value");
  }
  std::string error_script = bm::resolve_error_script(1, text);
  fuzz::expect(error_script.starts_with("window.__plinva_resolve(1, false, \"") && error_script.ends_with("\");"),
               "an error text escaped its string");
  return 0;
}
