#include "platform/bridge_message.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

namespace platform::bridge_message {
namespace {

using Json = nlohmann::json;

// JSON allows these two in strings; older script engines end a line there.
std::string escape_line_separators(std::string text) {
  for (std::size_t at = 0; (at = text.find("\xE2\x80", at)) != std::string::npos;) {
    if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      text.replace(at, 3, text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      at += 6;
    } else {
      at += 2;
    }
  }
  return text;
}

std::string literal(const Json& value) {
  return escape_line_separators(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Result<std::string> script_literal(std::string_view json_text) {
  try {
    return literal(Json::parse(json_text));
  } catch (const Json::exception& e) {
    return fail(fmt::format("Invalid JSON for the page: {}", e.what()));
  }
}

Result<Request> parse_request(std::string_view message) {
  Json body;
  try {
    body = Json::parse(message);
  } catch (const Json::exception& e) {
    return fail(fmt::format("Invalid bridge message: {}", e.what()));
  }
  if (!body.is_object()) return fail("Invalid bridge message: not an object");
  Request request;
  auto id = body.find("id");
  if (id == body.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
    return fail("Invalid bridge message: \"id\" must be a positive integer");
  }
  request.id = id->get<std::uint64_t>();
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail("Invalid bridge message: \"cmd\" must be a non-empty string");
  }
  request.cmd = cmd->get<std::string>();
  if (auto args = body.find("args"); args != body.end() && !args->is_null()) {
    if (!args->is_object()) return fail("Invalid bridge message: \"args\" must be an object");
    request.args_json = args->dump();
  }
  return request;
}

Result<std::string> resolve_ok_script(std::uint64_t id, std::string_view result_json) {
  auto payload = script_literal(result_json.empty() ? std::string_view("null") : result_json);
  if (!payload) return fail(payload.error());
  return fmt::format("window.__plinva_resolve({}, true, {});", id, *payload);
}

std::string resolve_error_script(std::uint64_t id, std::string_view error) {
  return fmt::format("window.__plinva_resolve({}, false, {});", id, literal(Json(std::string(error))));
}

Result<std::string> emit_script(std::string_view name, std::string_view payload_json) {
  auto payload = script_literal(payload_json.empty() ? std::string_view("null") : payload_json);
  if (!payload) return fail(payload.error());
  return fmt::format("window.__plinva_emit({}, {});", literal(Json(std::string(name))), *payload);
}

}  // namespace platform::bridge_message
