#include "platform/shell.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

namespace platform {

Status emit_json_text(Shell& shell, std::string_view event, std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail(fmt::format("payload of {} is not JSON", event));
  return shell.emit(event, payload);
}

}  // namespace platform
