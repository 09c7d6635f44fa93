#pragma once
// Helpers of the local Codex tests: scenario files for the fake app-server,
// fake launchers for discovery and an environment that names them.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/env.hpp"
#include "support/temp_dir.hpp"

namespace codex_test {

inline std::filesystem::path fake_codex() { return PLINVA_FAKE_CODEX; }

// A launcher script in `dir` named `name` with `body` after the shebang.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body,
                                   bool executable = true);

// A scenario for the fake app-server: writes the steps and sets the
// variables the fake reads (for the whole test process).
class Scenario {
 public:
  explicit Scenario(nlohmann::json steps);
  ~Scenario();
  // Every line the fake received, parsed.
  std::vector<nlohmann::json> received() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
};

// The handshake steps every scenario starts with.
nlohmann::json handshake();
// A step sending a notification; one sending the agent's dynamic tool call
// `call_id` (request id "c-<call_id>") of thread "thr" and turn `turn`.
nlohmann::json note(const std::string& method, nlohmann::json params);
nlohmann::json tool_call(const std::string& call_id, const std::string& tool, nlohmann::json args,
                         const std::string& turn = "tu");
// The handshake, thread "thr" and turn "tu" started, then `rest`.
nlohmann::json turn_steps(std::initializer_list<nlohmann::json> rest);

// A lookup over a fixed map (no other variable is set).
agent::codex_runtime::EnvLookup env_of(std::map<std::string, std::string> vars);

// --- helpers that leave their process group, as daemons and build tools do ---

// The three ways: a session of its own, orphaned in a session of its own, a
// process group of its own.
inline const std::vector<std::string> kLeaveWays = {"setsid", "double_fork", "setpgid"};
// A shell command line that starts such a helper (holding the command's
// output, sleeping until killed) and returns once it has written its pid.
// `program` is the fake agent to run (a copy where another user may run it).
std::string leave_command(const std::string& how, const std::filesystem::path& pidfile, bool ignore_term = false,
                          const std::filesystem::path& program = fake_codex());
// The fake app-server's step that does the same.
nlohmann::json leave_step(const std::string& how, const std::filesystem::path& pidfile, bool ignore_term = false);
// The pid in `pidfile` once it is there; 0 when it never comes.
pid_t wait_for_pid(const std::filesystem::path& pidfile);
// Whether a helper that outlives SIGTERM got one (then its end's grace runs).
bool wait_for_term(const std::filesystem::path& pidfile);
// Alive and not a zombie.
bool running(pid_t pid);

}  // namespace codex_test
