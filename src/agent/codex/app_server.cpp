#include "agent/codex/app_server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"
#include "net/deadline.hpp"

namespace agent::codex_runtime {

using nlohmann::json;

// The version the agent is told in the handshake.
constexpr std::string_view kClientVersion = "0.7.6";

// The two texts of a pipe failure; "{}" is the system's reason.
struct TextPair {
  std::string_view zh, en;
};
constexpr TextPair kWriteFailedText{"写入 Codex app-server 失败: {}", "Could not write to the Codex app-server: {}"};
constexpr TextPair kReadFailedText{"读取 Codex app-server 响应失败: {}",
                                   "Could not read the Codex app-server reply: {}"};

// The child's output lines as they arrive, and why they stopped.
struct LineQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool eof = false;
  std::optional<std::string> read_error;
  std::optional<std::string> interrupted;
  bool timer_fired = false;

  void wake() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
};

namespace {

void read_lines(int fd, const std::shared_ptr<LineQueue>& queue) {
  char buf[8192];
  std::string partial;
  auto finish = [&](std::optional<std::string> error) {
    std::lock_guard lock(queue->mutex);
    if (error) queue->read_error = std::move(error);
    queue->eof = true;
    queue->changed.notify_all();
  };
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return finish(std::string(std::strerror(errno)));
    if (got == 0) return finish(std::nullopt);
    partial.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    std::vector<std::string> complete;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = partial.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      complete.push_back(std::move(line));
    }
    partial.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard lock(queue->mutex);
      for (auto& l : complete) queue->lines.push_back(std::move(l));
      queue->changed.notify_all();
    }
  }
}

void drain_app_server_stderr(int fd) {
  char buf[8192];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) logging::warn("[CodexRuntime] Failed to read app-server stderr: {}", std::strerror(errno));
    return;
  }
}

void ignore_sigpipe_once() {
  // A child that went away must not end the program through a write.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

bool is_server_request(const json& message) {
  return message.is_object() && message.contains("id") && !message["id"].is_null() && message.contains("method") &&
         message["method"].is_string();
}

json dynamic_tool_response_items(json items, bool success) {
  return json{{"contentItems", std::move(items)}, {"success", success}};
}

json dynamic_tool_response(std::string_view text, bool success) {
  return dynamic_tool_response_items(json::array({json{{"type", "inputText"}, {"text", std::string(text)}}}), success);
}

json fail_closed_request_result(std::string_view method) {
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    return json{{"decision", "decline"}};
  }
  if (method == "item/permissions/requestApproval") return json{{"permissions", json::object()}, {"scope", "turn"}};
  if (method == "item/tool/requestUserInput") return json{{"answers", json::object()}};
  if (method == "mcpServer/elicitation/request") return json{{"action", "decline"}};
  if (method == "item/tool/call") {
    return dynamic_tool_response("Codex tool call arrived before the Quenlark tool bridge was ready.", false);
  }
  return dynamic_tool_response(fmt::format("Unsupported Codex app-server request: {}", method), false);
}

Result<json> parse_rpc_line(std::string_view line) {
  std::string_view t = config::text::trim(line);
  try {
    return json::parse(t);
  } catch (const json::exception& e) {
    return fail(localized::format_localized("解析 Codex app-server 响应失败: {}",
                                            "Could not parse the Codex app-server reply: {}", e.what()));
  }
}

Result<std::unique_ptr<CodexAppServerClient>> CodexAppServerClient::spawn(const std::string& command,
                                                                          const SpawnOptions& options) {
  auto start = options.auto_proxy_candidates.empty()
                   ? local_codex_start_env(options.auth_mode, options.base_dir, options.proxy)
                   : local_codex_start_env(options.auth_mode, options.base_dir, options.proxy,
                                           options.auto_proxy_candidates);
  if (!start) return fail(start.error());
  ChildCommand cmd;
  cmd.program = command;
  cmd.args = {"app-server", "--disable", "plugins", "--listen", "stdio://"};
  if (start->codex_home) cmd.set_env("CODEX_HOME", start->codex_home->string());
  if (start->home) cmd.set_env("HOME", start->home->string());
  apply_local_codex_command_env(cmd);
  start->proxy_env.apply_to_command(cmd);
  ignore_sigpipe_once();
  auto child = ChildProcess::spawn(cmd, true);
  if (!child) {
    return fail(localized::format_localized("启动 Codex app-server 失败: {}", "Could not start the Codex app-server: {}",
                                            child.error().message));
  }
  std::unique_ptr<CodexAppServerClient> client(new CodexAppServerClient());
  client->clock_ = options.clock;
  client->child_ = std::move(*child);
  client->lines_ = std::make_shared<LineQueue>();
  client->stdout_reader_ = std::jthread([fd = client->child_->stdout_fd(), q = client->lines_] { read_lines(fd, q); });
  client->stderr_drain_ = std::jthread([fd = client->child_->stderr_fd()] { drain_app_server_stderr(fd); });
  // The cancel ends every wait at once and kills the child's group.
  client->on_cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      options.cancel, std::function<void()>([raw = client.get()] { raw->interrupt(std::string(kCancelledText)); }));
  return client;
}

CodexAppServerClient::~CodexAppServerClient() { close(); }

rt::Clock& CodexAppServerClient::clock() const { return clock_ ? *clock_ : rt::default_clock(); }

void CodexAppServerClient::interrupt(std::string reason) {
  {
    std::lock_guard lock(lines_->mutex);
    if (!lines_->interrupted) lines_->interrupted = std::move(reason);
  }
  lines_->changed.notify_all();
  if (child_) child_->kill_group();
}

Status CodexAppServerClient::write_rpc_line(const json& value) {
  std::string line;
  try {
    line = value.dump();
  } catch (const json::exception& e) {
    return fail(localized::format_localized("序列化 Codex app-server 请求失败: {}",
                                            "Could not encode the Codex app-server request: {}", e.what()));
  }
  line += '\n';
  int fd = child_ ? child_->stdin_fd() : -1;
  if (fd < 0) return fail(localized::format_localized(kWriteFailedText.zh, kWriteFailedText.en, std::strerror(EPIPE)));
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return fail(
          localized::format_localized(kWriteFailedText.zh, kWriteFailedText.en, std::strerror(n < 0 ? errno : EPIPE)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<std::string>> CodexAppServerClient::read_rpc_line(rt::Duration timeout) {
  auto q = lines_;
  {
    std::lock_guard lock(q->mutex);
    q->timer_fired = false;
  }
  std::optional<net::DeadlineWatch> watch;
  // A time-out too large to add to the clock means no limit.
  if (timeout < std::chrono::hours(24 * 365)) {
    watch.emplace(clock(), clock().now() + timeout, [q] {
      {
        std::lock_guard lock(q->mutex);
        q->timer_fired = true;
      }
      q->changed.notify_all();
    });
  }
  std::unique_lock lock(q->mutex);
  while (true) {
    if (!q->lines.empty()) {
      std::string line = std::move(q->lines.front());
      q->lines.pop_front();
      if (!unicode_text::is_valid_utf8(line)) {
        return fail(
            localized::format_localized(kReadFailedText.zh, kReadFailedText.en, "stream did not contain valid UTF-8"));
      }
      return std::optional<std::string>(std::move(line));
    }
    if (q->interrupted) return fail(*q->interrupted);
    if (q->eof) {
      if (q->read_error) {
        return fail(localized::format_localized(kReadFailedText.zh, kReadFailedText.en, *q->read_error));
      }
      return fail(std::string(kExitedText));
    }
    if (q->timer_fired) return std::optional<std::string>();
    q->changed.wait(lock);
  }
}

Result<std::string> CodexAppServerClient::next_message_line(rt::Duration timeout) {
  if (!pending_.empty()) {
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    return line;
  }
  auto line = read_rpc_line(timeout);
  if (!line) return fail(line.error());
  if (!*line) return fail(std::string(kTimeoutText));
  return std::move(**line);
}

Result<json> CodexAppServerClient::next_message_refusing_requests(rt::Duration timeout) {
  while (true) {
    auto line = next_message_line(timeout);
    if (!line) return fail(line.error());
    auto message = parse_rpc_line(*line);
    if (!message) return fail(message.error());
    if (!is_server_request(*message)) return message;
    if (auto s = respond_fail_closed(*message); !s) return fail(s.error());
  }
}

Status CodexAppServerClient::send_response(const json& id, const json& result) {
  return write_rpc_line(json{{"id", id}, {"result", result}});
}

Status CodexAppServerClient::respond_fail_closed(const json& message) {
  if (!message.is_object() || !message.contains("id")) return {};
  std::string method = message.contains("method") && message["method"].is_string()
                           ? message["method"].get<std::string>()
                           : std::string();
  return send_response(message["id"], fail_closed_request_result(method));
}

Result<json> CodexAppServerClient::request(std::string_view method, const json& params, rt::Duration timeout) {
  const std::uint64_t id = next_id_++;
  if (auto s = write_rpc_line(json{{"id", id}, {"method", std::string(method)}, {"params", params}}); !s) {
    return fail(s.error());
  }
  while (true) {
    auto line = read_rpc_line(timeout);
    if (!line) return fail(line.error());
    if (!*line) return fail(std::string(kTimeoutText));
    auto message = parse_rpc_line(**line);
    if (!message) return fail(message.error());
    if (is_server_request(*message)) {
      json answer = fail_closed_request_result((*message)["method"].get<std::string>());
      if (auto s = send_response((*message)["id"], answer); !s) return fail(s.error());
      continue;
    }
    const bool has_id = message->is_object() && message->contains("id") && !(*message)["id"].is_null();
    const bool has_method = message->is_object() && message->contains("method") && (*message)["method"].is_string();
    if (has_id || !has_method) {
      const json& m = *message;
      if (!m.is_object() || !m.contains("id") || !m["id"].is_number_unsigned() || m["id"].get<std::uint64_t>() != id) {
        continue;
      }
      if (m.contains("error")) {
        const json& e = m["error"];
        std::string text =
            e.is_object() && e.contains("message") && e["message"].is_string()
                ? e["message"].get<std::string>()
                : std::string(edition::text("Codex app-server 请求失败", "The Codex app-server request failed"));
        return fail(fmt::format("{}: {}", method, text));
      }
      return m.contains("result") ? m["result"] : json();
    }
    pending_.push_back(std::move(**line));
  }
}

Status CodexAppServerClient::initialize() {
  json params = {{"clientInfo", {{"name", "quenlark"}, {"title", "Quenlark"}, {"version", std::string(kClientVersion)}}},
                 {"capabilities", {{"experimentalApi", true}}}};
  if (auto r = request("initialize", params, kRequestTimeout); !r) return fail(r.error());
  return write_rpc_line(json{{"method", "initialized"}});
}

void CodexAppServerClient::close() {
  // No cancel may signal the group once the child is reaped below.
  on_cancel_.reset();
  if (closed_ || !child_) return;
  closed_ = true;
  if (auto s = child_->kill_and_wait(); !s) logging::warn("[CodexRuntime] Failed to kill app-server: {}", s.error());
  child_->close_stdin();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_drain_.joinable()) stderr_drain_.join();
}

}  // namespace agent::codex_runtime
