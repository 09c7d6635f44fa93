// The one launcher: each caller's wishes (pipes, environment, folder, group,
// signal dispositions) reach the child, and a failed start says which step.
#include "base/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using child_process::Launch;
using child_process::LaunchError;
using child_process::Stream;

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Launch shell(std::string script) { return {.program = "/bin/sh", .argv = {"/bin/sh", "-c", std::move(script)}}; }

struct Ran {
  std::string out, err;
  int code = -1;
};
Ran run(const Launch& launch) {
  auto child = child_process::launch(launch);
  EXPECT_TRUE(child) << child.error().error;
  if (!child) return {};
  Ran ran;
  ran.out = read_all(child->output.get());
  ran.err = read_all(child->error.get());
  ran.code = wait_for(child->pid);
  return ran;
}

// While alive, this process ignores SIGPIPE, as the program does.
struct IgnoringSigpipe {
  IgnoringSigpipe() { old = ::signal(SIGPIPE, SIG_IGN); }
  ~IgnoringSigpipe() { ::signal(SIGPIPE, old); }
  sighandler_t old;
};

TEST(ChildProcess, TheArgumentsEnvironmentFolderAndPipesReachTheChild) {
  test_support::TempDir dir;
  auto launch = shell(R"sh(printf '%s|%s|%s|%s' "$0" "$1" "$ONLY" "$(pwd)"; printf 'to error' >&2; exit 3)sh");
  launch.argv.insert(launch.argv.end(), {"zero", "one"});
  launch.environment = std::vector<std::string>{"ONLY=this"};
  launch.cwd = dir.path();
  auto ran = run(launch);
  EXPECT_EQ(ran.out, "zero|one|this|" + std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(ran.err, "to error");
  EXPECT_EQ(ran.code, 3);
}

TEST(ChildProcess, StandardInputIsEmptyOrAPipe) {
  EXPECT_EQ(run(shell("cat")).out, "");
  auto launch = shell("cat");
  launch.input = Stream::Pipe;
  auto child = child_process::launch(launch);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->input.get(), "typed", 5), 5);
  child->input = {};
  EXPECT_EQ(read_all(child->output.get()), "typed");
  EXPECT_EQ(wait_for(child->pid), 0);
}

TEST(ChildProcess, AGroupOfItsOwnAndTheSignalDispositionsAsAsked) {
  IgnoringSigpipe ignoring;
  // The child's process group, and whether it ignores SIGPIPE (bit 13 of SigIgn).
  const std::string script =
      R"(cut -d' ' -f5 /proc/$$/stat; echo $$; sed -n 's/^SigIgn:\t//p' /proc/$$/status)";
  auto group_and_pipe = [&](bool own_group, bool defaults) {
    auto launch = shell(script);
    launch.own_group = own_group;
    if (defaults) launch.default_signals = {SIGPIPE};
    auto out = run(launch).out;
    std::istringstream lines(out);
    std::string group, pid, ignored;
    lines >> group >> pid >> ignored;
    const bool ignores_pipe = (std::stoull(ignored, nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return std::pair(group == pid, ignores_pipe);
  };
  EXPECT_EQ(group_and_pipe(true, true), std::pair(true, false));
  EXPECT_EQ(group_and_pipe(false, false), std::pair(false, true));
}

TEST(ChildProcess, AFailedStartNamesItsStepAndError) {
  const struct {
    Launch launch;
    int error;
  } cases[] = {
      {{.program = "/no/such/program", .argv = {"x"}}, ENOENT},
      {{.program = "no-such-program-anywhere", .search_path = true, .argv = {"x"}}, ENOENT},
      {{.program = "/dev/null", .argv = {"x"}}, EACCES},
  };
  for (const auto& c : cases) {
    auto child = child_process::launch(c.launch);
    ASSERT_FALSE(child) << c.launch.program;
    EXPECT_EQ(child.error().step, LaunchError::Step::Start);
    EXPECT_EQ(child.error().error, c.error) << c.launch.program;
  }
  // A name is looked up in this process's PATH when asked.
  auto found = shell("true");
  found.program = "sh";
  found.search_path = true;
  EXPECT_EQ(run(found).code, 0);
}

}  // namespace
