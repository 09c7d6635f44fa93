// What the client makes of one message of the local Codex agent: its kind
// and whether it answers a request; the refusal of a request of the agent;
// a turn's notifications (token usage, image paths, text deltas) and tool
// calls; the account and sign-in answers and the model test's turn. None may
// crash, whatever the message holds, and every kind is exactly one.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/codex/account.hpp"
#include "agent/codex/app_server.hpp"
#include "agent/codex/bridge.hpp"
#include "agent/codex/images.hpp"
#include "agent/codex/model_test.hpp"
#include "agent/codex/turn.hpp"
#include "harness.hpp"

namespace codex = agent::codex_runtime;
using nlohmann::json;

namespace {

const json& member_or_null(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::optional<std::string> no_env(std::string_view name) {
  if (name == "HOME") return std::string("/home/fuzz");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  auto parsed = codex::parse_rpc_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const json& m = *parsed;

  const auto kind = codex::classify_message(m);
  const json& method = member_or_null(m, "method");
  const json& id = member_or_null(m, "id");
  fuzz::expect((kind == codex::MessageKind::ServerRequest) == codex::is_server_request(m),
               "a request of the agent classified otherwise");
  fuzz::expect((kind == codex::MessageKind::Notification) == (method.is_string() && id.is_null()),
               "a notification classified otherwise");
  // As a waiting request reads it: only a response can be its answer.
  if (kind == codex::MessageKind::Response) {
    for (std::uint64_t wanted : {std::uint64_t{1}, std::uint64_t{2}, ~std::uint64_t{0}}) {
      if (!codex::answers_request(m, wanted)) continue;
      fuzz::expect(id.is_number_unsigned() && id.get<std::uint64_t>() == wanted, "an answer to another request");
      json copy = m;
      auto outcome = codex::response_outcome("method/x", std::move(copy));
      if (outcome) (void)outcome->dump();
    }
  }
  const std::string method_text = method.is_string() ? method.get<std::string>() : std::string();
  (void)codex::fail_closed_request_result(method_text).dump();

  const json& params = member_or_null(m, "params");
  (void)codex::codex_token_usage_from_params(params, "tu");
  std::vector<std::filesystem::path> images;
  codex::collect_generated_image_paths(params, images, no_env);
  codex::TurnTexts texts;
  const json& delta = member_or_null(params, "delta");
  if (delta.is_string()) {
    const json& item = member_or_null(params, "itemId");
    (void)texts.apply_delta(item.is_string() ? item.get<std::string>() : "assistant", delta.get<std::string>());
  }
  if (auto call = codex::CodexDynamicToolCall::from_params(params)) (void)call->to_agent_tool_call();

  const json& result = member_or_null(m, "result");
  (void)codex::parse_account_status(result).to_json().dump();
  if (auto started = codex::parse_login_started("system", result)) (void)started->to_json().dump();
  (void)codex::validate_local_codex_model_test_completion(member_or_null(params, "turn"));
  return 0;
}
