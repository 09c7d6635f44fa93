#pragma once
// One child process of the local Codex runtime, in a container of its own
// (see base/child_process): a cancel, a time limit or the close ends the
// agent with every helper it started, also those that left its process group
// or session.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/codex/env.hpp"
#include "base/result.hpp"
#include "rt/clock.hpp"

namespace child_process {
class Process;
}

namespace agent::codex_runtime {

// Why a child did not start: the system's error number and text.
struct SpawnError {
  int error = 0;
  std::string message;
};

// Not thread-safe, except `terminate`, which any thread may call.
class ChildProcess {
 public:
  // Pipes for the three streams when `stdin_pipe`; otherwise standard input
  // is empty and output and error are still captured through pipes.
  static std::expected<std::unique_ptr<ChildProcess>, SpawnError> spawn(const ChildCommand& command, bool stdin_pipe);
  // Ends what is left at once: the command was marked to die with its handle.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  // Readable from the agent's own end on (see child_process::Process).
  int ended_fd() const;
  void close_stdin();

  // SIGTERM to the agent and everything it started; returns at once.
  void terminate();
  // Ends the agent and everything it started (SIGTERM, SIGKILL after the
  // grace on `clock`) and waits; an error when it had been ended before.
  Status end(rt::Clock& clock);
  // Every process it holds now, the agent included.
  std::vector<pid_t> members();

 private:
  ChildProcess() = default;
  std::unique_ptr<child_process::Process> process_;
  bool ended_ = false;
};

// The path `program` names for a child whose PATH is `path` (a bare name is
// looked up there); empty when no executable file is found.
std::string resolve_program(const std::string& program, const std::string& path);

// What a check keeps of each output: far more than a version or a usage
// text, so a launcher that floods cannot fill the memory.
inline constexpr std::size_t kCheckKeepBytes = 1u << 20;

struct CapturedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int wait_status = 0;
  bool exited_ok() const;
};

enum class CheckEnd { Limit, Cancelled };
// Why a check gave no output: not started (a SpawnError), or ended early.
struct CheckFailure {
  std::optional<SpawnError> spawn;
  CheckEnd end = CheckEnd::Limit;
};

// Runs a short check command with standard input empty, capturing both
// outputs (up to kCheckKeepBytes each). It ends at the command's own end, at
// `limit` on `clock`, or at `cancel`; whatever the command started ends with it.
std::expected<CapturedOutput, CheckFailure> run_captured(const ChildCommand& command, rt::Duration limit,
                                                         rt::Clock& clock, std::stop_token cancel = {});

}  // namespace agent::codex_runtime
