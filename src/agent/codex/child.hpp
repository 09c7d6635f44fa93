#pragma once
// One child process of the local Codex runtime, started in a process group
// of its own so that a cancel or a time limit ends the agent with every
// helper it started.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/codex/env.hpp"
#include "base/result.hpp"
#include "rt/clock.hpp"

namespace agent::codex_runtime {

// Why a child did not start: the system's error number and text.
struct SpawnError {
  int error = 0;
  std::string message;
};

// Not thread-safe, except `kill_group`, which any thread may call.
class ChildProcess {
 public:
  // Pipes for the three streams when `pipes`; otherwise standard input is
  // empty and output and error are still captured through pipes.
  static std::expected<std::unique_ptr<ChildProcess>, SpawnError> spawn(const ChildCommand& command, bool stdin_pipe);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();

  // SIGKILL to the whole group; harmless once the child was reaped.
  void kill_group();
  // Kills the group and reaps the child; an error when it had been reaped.
  Status kill_and_wait();
  // Waits for the child's end; its wait status.
  Result<int> wait();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  bool reaped_ = false;
  bool kill_on_drop_ = false;
};

// The path `program` names for a child whose PATH is `path` (a bare name is
// looked up there); empty when no executable file is found.
std::string resolve_program(const std::string& program, const std::string& path);

struct CapturedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int wait_status = 0;
  bool exited_ok() const;
};

// Runs a short check command with standard input empty, capturing both
// outputs; the limit runs on `clock` and kills the group when it passes.
// Failure: a SpawnError (not started) or a time-out (error 0, empty text).
std::expected<CapturedOutput, SpawnError> run_captured(const ChildCommand& command, rt::Duration limit,
                                                       rt::Clock& clock);

}  // namespace agent::codex_runtime
