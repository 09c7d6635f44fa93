#pragma once
// One app-server child of the local Codex agent and its line-delimited
// JSON-RPC exchange over standard input and output: requests matched to
// their responses, notifications set aside while a request waits, requests
// of the agent refused by a fixed policy, waits bounded on the injectable
// clock, and a cancel that ends the agent with everything it started.
//
// What the agent sends is outside input: every line is read through
// base/json_input (size and nesting), and every store it fills is bounded.
// The reader stops taking the agent's output while the lines read ahead are
// over their bound, so the agent waits; a single line over its bound, or too
// many notifications set aside during one request, end the use with
// kFloodText. A wait for output ends at the agent's own end, whoever else
// still holds its pipes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
inline constexpr std::string_view kFloodText =
    edition::text("Codex app-server 输出过多，已停止", "The Codex app-server sent too much output and was stopped");

// Far above any message the agent sends (a generated image inline included).
inline constexpr std::size_t kMaxLineBytes = 16u << 20;
// Lines read ahead of the turn's reader.
inline constexpr std::size_t kMaxQueuedBytes = 32u << 20;
// Notifications set aside while one request waits.
inline constexpr std::size_t kMaxPendingBytes = 32u << 20;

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
  // The most of the agent's output held at once (read ahead, set aside, or
  // an unfinished line), in bytes.
  std::size_t buffered_peak() const;
  // Every process the agent holds now, the agent included.
  std::vector<pid_t> members();
  rt::Clock& clock() const;
  // A wait of this client ended at its time-out (an answer or a line that
  // never came, input the agent never took).
  bool timed_out() const { return timed_out_; }
  // How the last failed wait ended, when the runtime ended it rather than a
  // reply: its caller tells the user by this, not by the error's words.
  enum class WaitEnd : std::uint8_t { None, TimedOut, Exited, Flooded, Interrupted };
  WaitEnd wait_end() const { return wait_end_; }

 private:
  CodexAppServerClient() = default;
  std::unexpected<std::string> time_out() {
    timed_out_ = true;
    return ended(WaitEnd::TimedOut, std::string(kTimeoutText));
  }
  std::unexpected<std::string> ended(WaitEnd end, std::string text) {
    wait_end_ = end;
    return fail(std::move(text));
  }
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<LineQueue> lines_;
  std::jthread reader_;  // the agent's output and error, until its end or the close
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  std::uint64_t next_id_ = 1;
  bool timed_out_ = false;
  WaitEnd wait_end_ = WaitEnd::None;
  std::shared_ptr<rt::Clock> clock_;
  // Interrupts the client when the run's cancel is asked for; dropped first.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_cancel_;
  bool closed_ = false;
};

// Exactly one JSON value (surrounding white space allowed), read within the
// limits of a line and of nesting.
Result<nlohmann::json> parse_rpc_line(std::string_view line);

// What a message read while a request waits is for that request.
enum class MessageKind {
  ServerRequest,  // a request of the agent: answered by the fixed policy
  Response,       // a response, or anything else that is no notification
  Notification,   // set aside for the reader of the turn
};
MessageKind classify_message(const nlohmann::json& message);
// Whether `message` (a Response) answers the request `id`: its "id" is that
// unsigned integer.
bool answers_request(const nlohmann::json& message, std::uint64_t id);
// The answer of request `method` in its response: the "result" (null when
// absent), or "{method}: {message}" for an "error".
Result<nlohmann::json> response_outcome(std::string_view method, nlohmann::json&& message);

// Cuts the agent's output into lines as it arrives: a line ends at a line
// feed, a carriage return before it is dropped. What has no line feed yet is
// kept up to `max_line` bytes; more is an overflow.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}
  // Appends the complete lines of `bytes` to `lines`; false on an overflow
  // (the lines before it are given).
  bool feed(std::string_view bytes, std::vector<std::string>& lines);
  std::size_t unfinished() const { return partial_.size(); }

 private:
  std::size_t max_line_;
  std::string partial_;
};
// The answer to a request of the agent that no bridge serves.
nlohmann::json fail_closed_request_result(std::string_view method);
// {"contentItems": [{"type": "inputText", "text"}], "success"}.
nlohmann::json dynamic_tool_response(std::string_view text, bool success);
nlohmann::json dynamic_tool_response_items(nlohmann::json items, bool success);
// A message of the agent with a non-null "id" and a text "method".
bool is_server_request(const nlohmann::json& message);

}  // namespace agent::codex_runtime
