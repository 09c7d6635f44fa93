#pragma once
// One app-server child of the local Codex agent and its line-delimited
// JSON-RPC exchange over standard input and output: requests matched to
// their responses, notifications set aside while a request waits, requests
// of the agent refused by a fixed policy, waits bounded on the injectable
// clock, and a cancel that kills the child's whole process group.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/child.hpp"
#include "base/edition.hpp"
#include "base/result.hpp"
#include "config/network_config.hpp"
#include "rt/clock.hpp"

namespace agent::codex_runtime {

inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::chrono::seconds kTurnSilenceTimeout{180};
inline constexpr std::string_view kTimeoutText =
    edition::text("等待 Codex app-server 响应超时", "The Codex app-server did not answer in time");
inline constexpr std::string_view kExitedText = edition::text("Codex app-server 已退出", "The Codex app-server has exited");
inline constexpr std::string_view kCancelledText = edition::text("Codex 任务已取消", "The Codex task was cancelled");

// What the child's start needs besides the command.
struct SpawnOptions {
  std::string auth_mode = "system";
  std::filesystem::path base_dir;
  config::ai_correction::LocalCodexProxySettings proxy;
  std::vector<std::string> auto_proxy_candidates;  // empty: the two defaults
  std::shared_ptr<rt::Clock> clock;                // empty: the default clock
  std::stop_token cancel;                          // ends every wait and the child at once
};

struct LineQueue;

// Used by one thread at a time; `interrupt` may be called from any thread.
class CodexAppServerClient {
 public:
  static Result<std::unique_ptr<CodexAppServerClient>> spawn(const std::string& command, const SpawnOptions& options);
  ~CodexAppServerClient();
  CodexAppServerClient(const CodexAppServerClient&) = delete;
  CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

  Status initialize();
  Result<nlohmann::json> request(std::string_view method, const nlohmann::json& params, rt::Duration timeout);
  // The oldest set-aside line, else the next line of the child.
  Result<std::string> next_message_line(rt::Duration timeout);
  // A line, nothing at the time-out, or an error (end of output, cancel).
  Result<std::optional<std::string>> read_rpc_line(rt::Duration timeout);
  // The next message that is not a request of the agent; each request met on
  // the way is refused by the fixed policy.
  Result<nlohmann::json> next_message_refusing_requests(rt::Duration timeout);
  Status send_response(const nlohmann::json& id, const nlohmann::json& result);
  Status respond_fail_closed(const nlohmann::json& message);
  Status write_rpc_line(const nlohmann::json& value);
  // Kills the child (and its group) and reaps it; never fails.
  void close();
  // Ends every wait at once with `reason` and kills the child's group (a
  // cancel, the overall limit of a turn).
  void interrupt(std::string reason);

  std::uint64_t next_id() const { return next_id_; }
  std::size_t pending_lines() const { return pending_.size(); }
  rt::Clock& clock() const;

 private:
  CodexAppServerClient() = default;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<LineQueue> lines_;
  std::jthread stdout_reader_;
  std::jthread stderr_drain_;
  std::deque<std::string> pending_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<rt::Clock> clock_;
  // Interrupts the client when the run's cancel is asked for; dropped first.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_cancel_;
  bool closed_ = false;
};

// Exactly one JSON value (surrounding white space allowed).
Result<nlohmann::json> parse_rpc_line(std::string_view line);
// The answer to a request of the agent that no bridge serves.
nlohmann::json fail_closed_request_result(std::string_view method);
// {"contentItems": [{"type": "inputText", "text"}], "success"}.
nlohmann::json dynamic_tool_response(std::string_view text, bool success);
nlohmann::json dynamic_tool_response_items(nlohmann::json items, bool success);
// A message of the agent with a non-null "id" and a text "method".
bool is_server_request(const nlohmann::json& message);

}  // namespace agent::codex_runtime
