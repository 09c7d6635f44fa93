#include "agent/codex/app_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/child_process.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"
#include "net/deadline.hpp"
#include "rt/mutex.hpp"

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
  rt::Mutex mutex;
  rt::CondVar changed;
  std::deque<std::string> lines GUARDED_BY(mutex);
  std::size_t bytes GUARDED_BY(mutex) = 0;  // of `lines`
  // Of everything held at once, the client's set-aside lines included.
  std::size_t peak GUARDED_BY(mutex) = 0;
  bool eof GUARDED_BY(mutex) = false;
  std::optional<std::string> read_error GUARDED_BY(mutex);
  bool flooded GUARDED_BY(mutex) = false;
  std::optional<std::string> interrupted GUARDED_BY(mutex);
  bool timer_fired GUARDED_BY(mutex) = false;
  bool closing GUARDED_BY(mutex) = false;
  // Wakes the reader: the close, or room again after a full queue.
  child_process::Waker wake;
  // Wakes a write the agent does not take: an interrupt or its time-out.
  child_process::Waker writer_wake;

  void notice(std::size_t held) REQUIRES(mutex) { peak = std::max(peak, held); }
};

namespace {

// The agent's output into lines and its error into nothing, until the end of
// its output, its own end (a helper may hold the pipes much longer) or the
// close.
void read_output(int out, int err, int ended_fd, const std::shared_ptr<LineQueue>& queue) {
  fs_util::set_nonblocking(out);
  fs_util::set_nonblocking(err);
  LineSplitter splitter;
  std::vector<std::string> complete;
  bool err_open = true, ended = false;
  char buf[65536];
  auto finish = [&](std::optional<std::string> error, bool flooded) {
    rt::MutexLock lock(queue->mutex);
    if (error) queue->read_error = std::move(error);
    queue->flooded = flooded;
    queue->eof = true;
    queue->changed.notify_all();
  };
  while (true) {
    bool room;
    {
      rt::MutexLock lock(queue->mutex);
      if (queue->closing) return;
      room = queue->bytes < kMaxQueuedBytes;
    }
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {queue->wake.fd(), POLLIN, 0};
    const nfds_t at_out = room ? n : 99;
    if (room) fds[n++] = {out, POLLIN, 0};
    const nfds_t at_err = err_open ? n : 99;
    if (err_open) fds[n++] = {err, POLLIN, 0};
    const nfds_t at_ended = ended ? 99 : n;
    if (!ended) fds[n++] = {ended_fd, POLLIN, 0};
    // Once the agent has ended, what its output still holds is read without waiting.
    const int timeout = ended && room ? 0 : -1;
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return finish(std::string(std::strerror(errno)), false);
    }
    queue->wake.clear();
    if (at_err != 99 && fds[at_err].revents) {
      ssize_t got = ::read(err, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        if (got < 0) logging::warn("[CodexRuntime] Failed to read app-server stderr: {}", std::strerror(errno));
        err_open = false;
      }
    }
    if (at_ended != 99 && fds[at_ended].revents) ended = true;
    if (at_out == 99) continue;
    if (!fds[at_out].revents) {
      if (ended && timeout == 0) return finish(std::nullopt, false);
      continue;
    }
    ssize_t got = ::read(out, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return finish(std::string(std::strerror(errno)), false);
    if (got == 0) return finish(std::nullopt, false);
    complete.clear();
    const bool fits = splitter.feed(std::string_view(buf, static_cast<std::size_t>(got)), complete);
    {
      rt::MutexLock lock(queue->mutex);
      for (auto& line : complete) {
        queue->bytes += line.size();
        queue->lines.push_back(std::move(line));
      }
      queue->notice(queue->bytes + splitter.unfinished());
      if (!complete.empty()) queue->changed.notify_all();
    }
    if (!fits) {
      logging::warn("[CodexRuntime] The app-server sent a line of more than {} bytes", kMaxLineBytes);
      return finish(std::nullopt, true);
    }
  }
}

// A child that went away must not end the program through a write. Set on
// every start: the disposition is the process's, and setting it again costs a
// call and holds nothing.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace

bool LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  // Only the new bytes are searched: a long line costs its length once.
  std::size_t scan = partial_.size();
  partial_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', std::max(start, scan))) != std::string::npos; start = nl + 1) {
    std::size_t length = nl - start;
    if (length > max_line_) {
      partial_.clear();
      return false;
    }
    if (length > 0 && partial_[nl - 1] == '\r') --length;
    lines.emplace_back(partial_, start, length);
  }
  partial_.erase(0, start);
  if (partial_.size() > max_line_) {
    partial_.clear();
    return false;
  }
  return true;
}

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
  // The JSON library ends its input at a NUL byte; a line is read whole.
  if (line.find('\0') != std::string_view::npos) {
    return fail(localized::format_localized("解析 Codex app-server 响应失败: {}",
                                            "Could not parse the Codex app-server reply: {}", "a NUL byte in the line"));
  }
  auto parsed = json_input::parse(config::text::trim(line), {kMaxLineBytes});
  if (!parsed) {
    return fail(localized::format_localized("解析 Codex app-server 响应失败: {}",
                                            "Could not parse the Codex app-server reply: {}", parsed.error()));
  }
  return std::move(*parsed);
}

MessageKind classify_message(const json& message) {
  if (is_server_request(message)) return MessageKind::ServerRequest;
  const bool has_id = message.is_object() && message.contains("id") && !message["id"].is_null();
  const bool has_method = message.is_object() && message.contains("method") && message["method"].is_string();
  return has_id || !has_method ? MessageKind::Response : MessageKind::Notification;
}

bool answers_request(const json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  return it != message.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

Result<json> response_outcome(std::string_view method, json&& message) {
  if (auto e = message.find("error"); e != message.end()) {
    std::string text =
        e->is_object() && e->contains("message") && (*e)["message"].is_string()
            ? (*e)["message"].get<std::string>()
            : std::string(edition::text("Codex app-server 请求失败", "The Codex app-server request failed"));
    return fail(fmt::format("{}: {}", method, text));
  }
  if (auto r = message.find("result"); r != message.end()) return std::move(*r);
  return json();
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
  ignore_sigpipe();
  auto child = ChildProcess::spawn(cmd, true);
  if (!child) {
    return fail(localized::format_localized("启动 Codex app-server 失败: {}", "Could not start the Codex app-server: {}",
                                            child.error().message));
  }
  std::unique_ptr<CodexAppServerClient> client(new CodexAppServerClient());
  client->clock_ = options.clock;
  client->child_ = std::move(*child);
  client->lines_ = std::make_shared<LineQueue>();
  fs_util::set_nonblocking(client->child_->stdin_fd());
  client->reader_ = std::jthread([c = client->child_.get(), q = client->lines_] {
    read_output(c->stdout_fd(), c->stderr_fd(), c->ended_fd(), q);
  });
  // The cancel ends every wait at once and the agent with its helpers.
  client->on_cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      options.cancel, std::function<void()>([raw = client.get()] { raw->interrupt(std::string(kCancelledText)); }));
  return client;
}

CodexAppServerClient::~CodexAppServerClient() { close(); }

rt::Clock& CodexAppServerClient::clock() const { return clock_ ? *clock_ : rt::default_clock(); }

std::size_t CodexAppServerClient::buffered_peak() const {
  rt::MutexLock lock(lines_->mutex);
  return lines_->peak;
}

std::vector<pid_t> CodexAppServerClient::members() { return child_ ? child_->members() : std::vector<pid_t>{}; }

void CodexAppServerClient::interrupt(std::string reason) {
  {
    rt::MutexLock lock(lines_->mutex);
    if (!lines_->interrupted) lines_->interrupted = std::move(reason);
  }
  lines_->changed.notify_all();
  lines_->writer_wake.wake();
  if (child_) child_->terminate();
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
  auto failed = [](int error) {
    return fail(localized::format_localized(kWriteFailedText.zh, kWriteFailedText.en, std::strerror(error)));
  };
  int fd = child_ ? child_->stdin_fd() : -1;
  if (fd < 0) return failed(EPIPE);
  // An agent that takes no input is waited for only as long as for an answer.
  auto q = lines_;
  std::atomic<bool> too_long{false};
  std::optional<net::DeadlineWatch> watch;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return failed(n < 0 ? errno : EPIPE);
    if (!watch) {
      watch.emplace(clock(), clock().now() + kRequestTimeout, [&too_long, q] {
        too_long = true;
        q->writer_wake.wake();
      });
    }
    pollfd fds[3] = {{fd, POLLOUT, 0}, {child_->ended_fd(), POLLIN, 0}, {q->writer_wake.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return failed(errno);
    q->writer_wake.clear();
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) continue;
    {
      rt::MutexLock lock(q->mutex);
      if (q->interrupted) return ended(WaitEnd::Interrupted, *q->interrupted);
    }
    if (fds[1].revents) return failed(EPIPE);
    if (too_long) return time_out();
  }
  return {};
}

Result<std::optional<std::string>> CodexAppServerClient::read_rpc_line(rt::Duration timeout) {
  auto q = lines_;
  {
    rt::MutexLock lock(q->mutex);
    q->timer_fired = false;
  }
  std::optional<net::DeadlineWatch> watch;
  // A time-out too large to add to the clock means no limit.
  if (timeout < std::chrono::hours(24 * 365)) {
    watch.emplace(clock(), clock().now() + timeout, [q] {
      {
        rt::MutexLock lock(q->mutex);
        q->timer_fired = true;
      }
      q->changed.notify_all();
    });
  }
  rt::UniqueLock lock(q->mutex);
  while (true) {
    if (!q->lines.empty()) {
      std::string line = std::move(q->lines.front());
      q->lines.pop_front();
      // A full queue held the reader back: it may take the agent's output again.
      if (q->bytes >= kMaxQueuedBytes) q->wake.wake();
      q->bytes -= line.size();
      if (!unicode_text::is_valid_utf8(line)) {
        return fail(
            localized::format_localized(kReadFailedText.zh, kReadFailedText.en, "stream did not contain valid UTF-8"));
      }
      return std::optional<std::string>(std::move(line));
    }
    if (q->interrupted) return ended(WaitEnd::Interrupted, *q->interrupted);
    if (q->eof) {
      if (q->flooded) return ended(WaitEnd::Flooded, std::string(kFloodText));
      if (q->read_error) {
        return fail(localized::format_localized(kReadFailedText.zh, kReadFailedText.en, *q->read_error));
      }
      return ended(WaitEnd::Exited, std::string(kExitedText));
    }
    if (q->timer_fired) return std::optional<std::string>();
    q->changed.wait(lock);
  }
}

Result<std::string> CodexAppServerClient::next_message_line(rt::Duration timeout) {
  if (!pending_.empty()) {
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    pending_bytes_ -= line.size();
    return line;
  }
  auto line = read_rpc_line(timeout);
  if (!line) return fail(line.error());
  if (!*line) return time_out();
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
    if (!*line) return time_out();
    auto message = parse_rpc_line(**line);
    if (!message) return fail(message.error());
    switch (classify_message(*message)) {
      case MessageKind::ServerRequest: {
        json answer = fail_closed_request_result((*message)["method"].get<std::string>());
        if (auto s = send_response((*message)["id"], answer); !s) return fail(s.error());
        continue;
      }
      case MessageKind::Response:
        if (answers_request(*message, id)) return response_outcome(method, std::move(*message));
        continue;
      case MessageKind::Notification:
        // The reader of the turn gets it later; an agent that floods them ends the use.
        pending_bytes_ += (*line)->size();
        if (pending_bytes_ > kMaxPendingBytes) return ended(WaitEnd::Flooded, std::string(kFloodText));
        pending_.push_back(std::move(**line));
        {
          rt::MutexLock lock(lines_->mutex);
          lines_->notice(lines_->bytes + pending_bytes_);
        }
        continue;
    }
  }
}

Status CodexAppServerClient::initialize() {
  json params = {{"clientInfo", {{"name", "quenlark"}, {"title", "Quenlark"}, {"version", std::string(kClientVersion)}}},
                 {"capabilities", {{"experimentalApi", true}}}};
  if (auto r = request("initialize", params, kRequestTimeout); !r) return fail(r.error());
  return write_rpc_line(json{{"method", "initialized"}});
}

void CodexAppServerClient::close() {
  // No cancel may reach the child once it has been ended below.
  on_cancel_.reset();
  if (closed_ || !child_) return;
  closed_ = true;
  // The agent and everything it started; then the reader, which a helper
  // holding the pipes can no longer keep.
  if (auto s = child_->end(clock()); !s) logging::warn("[CodexRuntime] Failed to kill app-server: {}", s.error());
  {
    rt::MutexLock lock(lines_->mutex);
    lines_->closing = true;
  }
  lines_->wake.wake();
  if (reader_.joinable()) reader_.join();
  child_->close_stdin();
}

}  // namespace agent::codex_runtime
