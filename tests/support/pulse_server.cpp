#include "support/pulse_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/process_family.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace test_support {

using namespace std::chrono_literals;

std::string PulseServer::address_of(const std::string& name) {
  return "unix:" + (sandbox_root() / name / "native").string();
}

PulseServer::PulseServer(const std::string& name) {
  dir_ = sandbox_root() / name;
  std::filesystem::create_directories(dir_ / "runtime");
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  socket_ = (dir_ / "native").string();
  std::vector<std::string> args = {
      // A server orphaned by a crashed test ends on its own once idle.
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=20", "--disable-shm=yes", "--use-pid-file=no",
      "--log-target=file:" + (dir_ / "server.log").string(),
      "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
      "-L", "module-null-sink sink_name=testsink sink_properties=device.description=TestSink",
      "-L", "module-remap-source source_name=loopmic master=testsink.monitor "
            "source_properties=device.description=LoopMic",
      "-L", "module-always-sink"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                        "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  start_in_own_group(attr);
  const int spawned = ::posix_spawnp(&pid_, "pulseaudio", nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  // Bounds a server that never comes up; a busy machine may take seconds.
  const auto limit = std::chrono::steady_clock::now() + test_support::kHangBound;
  while (std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    auto info = tool("pactl", {"info"});
    if (info && info->exit_code == 0) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

PulseServer::~PulseServer() {
  // A server that does not end by itself must not hold the test either.
  if (pid_ > 0) (void)end_family(pid_, 5s);
}

std::filesystem::path PulseServer::crash() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return socket_;
}

Result<process_runner::Output> PulseServer::tool(const std::string& program, std::vector<std::string> args) const {
  args.insert(args.begin(), "--server=" + server());
  return process_runner::SystemRunner().run(program, args, 30000ms);
}

}  // namespace test_support
