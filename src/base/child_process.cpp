#include "base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace child_process {
namespace {

struct Pipe {
  fs_util::UniqueFd read, write;
};

bool open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = fs_util::UniqueFd(fds[0]);
  pipe.write = fs_util::UniqueFd(fds[1]);
  return true;
}

// The spawn's file actions and attributes, released whichever way it goes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<Child, LaunchError> launch(const Launch& launch) {
  Pipe in, out, err;
  const bool pipe_in = launch.input == Stream::Pipe;
  const bool pipe_out = launch.output == Stream::Pipe;
  if ((pipe_in && !open_pipe(in)) || (pipe_out && (!open_pipe(out) || !open_pipe(err)))) {
    return std::unexpected(LaunchError{LaunchError::Step::Pipe, errno});
  }
  SpawnSetup setup;
  if (pipe_in) {
    posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  } else if (launch.input == Stream::Null) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  } else if (launch.output == Stream::Null) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, launch.cwd->c_str());
  short flags = 0;
  if (launch.own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (!launch.default_signals.empty()) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : launch.default_signals) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (launch.clear_signal_mask) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(launch.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (launch.environment) {
    for (const auto& e : *launch.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = launch.environment ? envp.data() : environ;
  pid_t pid = -1;
  int rc = launch.search_path
               ? ::posix_spawnp(&pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
               : ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(LaunchError{LaunchError::Step::Start, rc});
  Child child;
  child.pid = pid;
  child.input = std::move(in.write);
  child.output = std::move(out.read);
  child.error = std::move(err.read);
  return child;
}

}  // namespace child_process
