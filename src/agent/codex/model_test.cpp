#include "agent/codex/model_test.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/codex/turn.hpp"
#include "base/logging.hpp"

namespace agent::codex_runtime {

using nlohmann::json;

Status validate_local_codex_model_test_completion(const json& turn) {
  if (!turn.is_object() || !turn.contains("status") || !turn["status"].is_string()) {
    return fail("Codex app-server model test returned no status");
  }
  const std::string status = turn["status"];
  if (status == "completed") return {};
  return fail(fmt::format("Codex app-server model test ended with status: {}", status));
}

Status test_local_codex_model(const CodexUse& use, std::string_view model,
                              const std::optional<std::string>& reasoning_effort) {
  auto found = find_codex_command(use.discovery);
  if (!found) {
    logging::warn("[CodexRuntime] Local Codex model test runtime discovery failed: {}", found.error());
    return fail(std::string(kModelTestFailureText));
  }
  auto spawned = CodexAppServerClient::spawn(found->command.string(), use.spawn);
  if (!spawned) {
    logging::warn("[CodexRuntime] Failed to start Local Codex model test: {}", spawned.error());
    return fail(std::string(kModelTestFailureText));
  }
  CodexAppServerClient& c = **spawned;
  const auto selection = select_local_codex_model(model, reasoning_effort);
  const auto& dir = use.spawn.base_dir;
  auto run = [&]() -> Status {
    if (auto s = c.initialize(); !s) return s;
    auto thread = c.request("thread/start",
                            local_codex_thread_start_payload(
                                false, dir, selection,
                                "This is a connectivity test. Do not use tools. Reply with OK only.", json::array()),
                            kRequestTimeout);
    if (!thread) return fail(thread.error());
    if (!thread->is_object() || !thread->contains("thread") || !(*thread)["thread"].is_object() ||
        !(*thread)["thread"].contains("id") || !(*thread)["thread"]["id"].is_string()) {
      return fail(std::string(kNoThreadIdText));
    }
    const std::string tid = (*thread)["thread"]["id"];
    json input = json::array({json{{"text", "Reply with OK."}, {"type", "text"}}});
    auto turn = c.request("turn/start", local_codex_turn_start_payload(false, tid, input, dir, selection),
                          kRequestTimeout);
    if (!turn) return fail(turn.error());
    if (!turn->is_object() || !turn->contains("turn") || !(*turn)["turn"].is_object() ||
        !(*turn)["turn"].contains("id") || !(*turn)["turn"]["id"].is_string()) {
      return fail(std::string(kNoTurnIdText));
    }
    const std::string turn_id = (*turn)["turn"]["id"];
    while (true) {
      auto m = c.next_message_refusing_requests(kTurnSilenceTimeout);
      if (!m) return fail(m.error());
      if (!m->is_object() || !m->contains("method") || (*m)["method"] != "turn/completed") continue;
      static const json kNone;
      const json& params = m->contains("params") ? (*m)["params"] : kNone;
      if (!params.is_object() || params.value("threadId", json()) != tid || !params.contains("turn")) continue;
      const json& t = params["turn"];
      if (!t.is_object() || t.value("id", json()) != turn_id) continue;
      return validate_local_codex_model_test_completion(t);
    }
  };
  Status outcome = run();
  c.close();
  if (!outcome) {
    logging::warn("[CodexRuntime] Local Codex model test failed: {}", outcome.error());
    return fail(std::string(c.timed_out() ? kModelTestNoAnswerText : kModelTestFailureText));
  }
  return {};
}

}  // namespace agent::codex_runtime
