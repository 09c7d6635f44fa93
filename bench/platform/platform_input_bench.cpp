// Memory of the readers of what pages and later launches send: a page's
// bridge message and a single-instance request, as a multiple of their input.
#include "platform/bridge_message.hpp"
#include "platform/instance_socket.hpp"
#include "support/read_memory.hpp"

namespace {

using json_shapes::Shape;

const bool kRegistered = [] {
  read_memory::register_reader(
      "BridgeMessage",
      {Shape::Numbers, Shape::EmptyArrays, Shape::EmptyObjects, Shape::EmptyStrings, Shape::ShortMembers, Shape::Words},
      [](Shape shape) {
        return R"({"id":1,"cmd":"save_config","args":{"value":)" + json_shapes::make(shape, read_memory::kInputBytes) +
               "}}";
      },
      [](const std::string& text) { return platform::bridge_message::parse_request(text); });
  read_memory::register_reader(
      "InstanceRequest", {Shape::EmptyStrings, Shape::Words},
      [](Shape shape) {
        return R"({"args":)" + json_shapes::make(shape, read_memory::kInputBytes) + R"(,"cwd":"/home/user"})";
      },
      [](const std::string& text) { return platform::instance_socket::decode_request(text); });
  return true;
}();

}  // namespace
