#pragma once
// The one place the program starts a child process. Every caller (the helper
// runner, the assistant's shell, the local Codex agent, the desktop opener)
// says what it needs of the child here: its program and arguments, its
// environment and folder, which streams are pipes, a process group of its
// own and its signal dispositions. Waiting for the child and ending it stay
// with the caller.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs_util.hpp"

namespace child_process {

enum class Stream {
  Null,     // /dev/null (standard input only)
  Pipe,     // a pipe whose other end the caller gets
  Inherit,  // this process's own
};

struct Launch {
  // The file to run: a path, or with `search_path` a bare name looked up in
  // this process's PATH.
  std::string program;
  bool search_path = false;
  // The arguments, the program's own name first.
  std::vector<std::string> argv;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> cwd;
  Stream input = Stream::Null;
  Stream output = Stream::Pipe;  // standard output and standard error alike
  // A process group of its own, numbered by the child's pid, so a signal to
  // -pid reaches every process it starts.
  bool own_group = false;
  // Signals set back to their default action in the child (SIGPIPE, which
  // this process ignores, above all), and whether it starts with none blocked.
  std::vector<int> default_signals;
  bool clear_signal_mask = false;
};

struct Child {
  pid_t pid = -1;
  // This process's ends of the pipes asked for; invalid for the other streams.
  fs_util::UniqueFd input, output, error;
};

struct LaunchError {
  enum class Step { Pipe, Start };
  Step step = Step::Start;
  int error = 0;  // the system's error number
};

// Pipes are close-on-exec on this side, so no other child inherits them.
std::expected<Child, LaunchError> launch(const Launch& launch);

}  // namespace child_process
