#include "agent/codex/child.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/child_process.hpp"

extern char** environ;

namespace agent::codex_runtime {
namespace {

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  }
  return {};
}

// The launch of `command`, or why it cannot start.
std::expected<child_process::Launch, SpawnError> launch_of(const ChildCommand& command, bool stdin_pipe) {
  std::vector<std::string> env = command.environment(current_environment());
  std::string program = resolve_program(command.program, env_value(env, "PATH"));
  if (program.empty()) return std::unexpected(SpawnError{ENOENT, std::strerror(ENOENT)});
  child_process::Launch launch;
  launch.program = program;
  launch.argv.push_back(command.program);
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  launch.environment = std::move(env);
  launch.cwd = command.cwd;
  launch.input = stdin_pipe ? child_process::Stream::Pipe : child_process::Stream::Null;
  launch.own_group = true;
  launch.default_signals = {SIGPIPE};
  return launch;
}

SpawnError spawn_error(const child_process::LaunchError& e) { return SpawnError{e.error, std::strerror(e.error)}; }

}  // namespace

std::string resolve_program(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::expected<std::unique_ptr<ChildProcess>, SpawnError> ChildProcess::spawn(const ChildCommand& command,
                                                                           bool stdin_pipe) {
  auto launch = launch_of(command, stdin_pipe);
  if (!launch) return std::unexpected(launch.error());
  auto started = child_process::start(*launch);
  if (!started) return std::unexpected(spawn_error(started.error()));
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->process_ = std::move(*started);
  return child;
}

ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return process_->pid(); }
int ChildProcess::stdin_fd() const { return process_->input.get(); }
int ChildProcess::stdout_fd() const { return process_->output.get(); }
int ChildProcess::stderr_fd() const { return process_->error.get(); }
int ChildProcess::ended_fd() const { return process_->ended_fd(); }
void ChildProcess::close_stdin() { process_->input = {}; }
void ChildProcess::terminate() { process_->terminate(); }

Status ChildProcess::end(rt::Clock& clock) {
  if (ended_) return fail("the process was already waited for");
  ended_ = true;
  process_->end(child_process::kEndGrace, clock);
  if (!process_->all_ended()) {
    return fail("the agent broke the container that held it: not everything could be ended, some of what it started "
                "may still be running");
  }
  if (process_->lost()) {
    return fail("the agent killed or stopped the process that held it; everything it started was ended");
  }
  return {};
}

std::vector<pid_t> ChildProcess::members() { return process_->members(); }

bool CapturedOutput::exited_ok() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<CapturedOutput, CheckFailure> run_captured(const ChildCommand& command, rt::Duration limit,
                                                         rt::Clock& clock, std::stop_token cancel) {
  auto launch = launch_of(command, false);
  if (!launch) return std::unexpected(CheckFailure{launch.error()});
  auto ran = child_process::capture(*launch, {.limit = limit, .keep_bytes = kCheckKeepBytes}, clock, cancel);
  if (!ran) return std::unexpected(CheckFailure{spawn_error(ran.error())});
  if (ran->timed_out) return std::unexpected(CheckFailure{std::nullopt, CheckEnd::Limit});
  if (ran->stopped) return std::unexpected(CheckFailure{std::nullopt, CheckEnd::Cancelled});
  return CapturedOutput{std::move(ran->output), std::move(ran->error), ran->wait_status};
}

}  // namespace agent::codex_runtime
