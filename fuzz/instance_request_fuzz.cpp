// Single-instance requests as another process could send them. A request
// that is read gives what the JSON library's reading gives, and encoding the
// launch again reads back as the same launch.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_input.hpp"
#include "harness.hpp"
#include "platform/instance_socket.hpp"

namespace {

namespace is = platform::instance_socket;

std::optional<is::Launch> library_reading(std::string_view text) {
  auto body = json_input::parse(text, json_input::kInstanceRequest);
  if (!body || !body->is_object()) return std::nullopt;
  auto args = body->find("args");
  if (args == body->end() || !args->is_array()) return std::nullopt;
  is::Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  if (auto cwd = body->find("cwd"); cwd != body->end()) {
    if (!cwd->is_string()) return std::nullopt;
    launch.cwd = cwd->get<std::string>();
  }
  return launch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto launch = is::decode_request(text);
  auto library = library_reading(text);
  fuzz::expect(launch.has_value() == library.has_value(), "the reader and the library disagree");
  if (!launch) return 0;
  fuzz::expect(*launch == *library, "the launch differs from the library's reading");
  auto again = is::decode_request(is::encode_request(*launch));
  fuzz::expect(again && *again == *launch, "a launch changed on an encode and a decode");
  return 0;
}
