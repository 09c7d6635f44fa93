#include "agent/codex/discovery.hpp"

#include <future>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/child_process.hpp"
#include "base/edition.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace codex = agent::codex_runtime;
namespace fs = std::filesystem;
using nlohmann::json;
using codex::CodexDiscoveryFailureKind;
using codex_test::env_of;
using codex_test::write_script;

// Discovery over one explicit candidate, with HOME an empty folder.
struct Discovery {
  test_support::TempDir home;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  codex::DiscoveryEnv env(const fs::path& explicit_command) const {
    return {env_of({{"QUENLARK_CODEX_BIN", explicit_command.string()}, {"HOME", home.path().string()}}), clock};
  }
};

TEST(CodexDiscovery, CandidatesOnLinux) {
  auto list = codex::candidate_codex_commands(env_of({{"QUENLARK_CODEX_BIN", " /usr/local/bin/codex "}}));
  EXPECT_EQ(list, (std::vector<fs::path>{"/usr/local/bin/codex", "codex"}));
  auto with_home = codex::candidate_codex_commands(env_of({{"QUENLARK_CODEX_BIN", "  "}, {"HOME", "/h"}}));
  EXPECT_EQ(with_home, (std::vector<fs::path>{"/h/.local/bin/codex", "/usr/local/bin/codex", "codex"}));
}

TEST(CodexDiscovery, VersionOnStdoutOrStderr) {
  Discovery d;
  auto on_err = write_script(d.home / "bin", "codex", "[ \"$1\" = --version ] && { echo ' codex 1.2 ' >&2; exit 0; }\nexit 0");
  auto found = codex::find_codex_command_detailed_in_candidates(d.env(on_err));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->command, on_err);
  EXPECT_EQ(found->version, "codex 1.2");
  auto fake = codex::find_codex_command(d.env(codex_test::fake_codex()));
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->version, "codex-cli 0.0.0-fake");
}

// A user's install on PATH is reported (and started) by its full path.
TEST(CodexDiscovery, TheCopyOnPathIsNamedByItsFullPath) {
  Discovery d;
  auto script = write_script(d.home / "tools", "codex", "[ \"$1\" = --version ] && echo 'codex 2.0'\nexit 0");
  auto found = codex::find_codex_command_detailed_in_candidates(
      {env_of({{"HOME", d.home.path().string()}, {"PATH", "/nonexistent:" + (d.home / "tools").string()}}), d.clock});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->command, script);
  EXPECT_EQ(found->version, "codex 2.0");
}

TEST(CodexDiscovery, FailureKindsAndTheirRanking) {
  Discovery d;
  // A launcher's first line says what runs it; the words a failing launcher
  // prints never decide.
  struct Case {
    std::string body;
    bool executable;
    CodexDiscoveryFailureKind kind;
    std::string first_line = "#!/bin/sh";
  } cases[] = {
      {"", true, CodexDiscoveryFailureKind::MissingDependency, "#!/usr/bin/env plinva-test-runtime-nowhere"},
      {"", true, CodexDiscoveryFailureKind::MissingDependency, "#!/usr/bin/env -S plinva-test-runtime-nowhere --x"},
      {"echo 'env: node: No such file or directory' >&2; exit 127", true, CodexDiscoveryFailureKind::StaleLauncher},
      {"exit 127", true, CodexDiscoveryFailureKind::StaleLauncher, "#!/usr/bin/env sh"},
      // The kernel's "no such file" for a launcher whose runtime is gone.
      {"", true, CodexDiscoveryFailureKind::MissingDependency, "#!/plinva-test-runtime-nowhere/node"},
      // env's "-u NAME" takes NAME as its value, not as the program.
      {"exit 127", true, CodexDiscoveryFailureKind::StaleLauncher, "#!/usr/bin/env -S -u HOME sh"},
      {"", true, CodexDiscoveryFailureKind::MissingDependency,
       "#!/usr/bin/env -S -u HOME -C / plinva-test-runtime-nowhere"},
      {"exit 3", true, CodexDiscoveryFailureKind::StaleLauncher},
      {"[ \"$1\" = --version ] && exit 0; echo 'unknown command' >&2; exit 2", true,
       CodexDiscoveryFailureKind::UnsupportedVersion},
      {"exit 0", false, CodexDiscoveryFailureKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    auto script = write_script(d.home / "bin", "codex", c.body, c.executable);
    {
      // write_script's own first line, replaced by the case's.
      std::ifstream in(script);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(script, std::ios::trunc) << c.first_line << text.substr(text.find('\n'));
    }
    auto found = codex::find_codex_command_detailed_in_candidates(d.env(script));
    ASSERT_FALSE(found) << c.body;
    EXPECT_EQ(found.error().kind, c.kind) << c.body << ": " << found.error().message;
  }
  auto missing = codex::find_codex_command(d.env(d.home / "nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), edition::text("未找到可用的 Codex CLI", "No working Codex command-line agent was found"));

  codex::CapturedOutput silent;
  silent.wait_status = 1 << 8;
  EXPECT_EQ(codex::format_command_failure("/x/codex", {"--version"}, silent),
            "/x/codex [\"--version\"] failed: no output");
  codex::CapturedOutput node;
  node.stderr_bytes = "env: node: No such file or directory";
  EXPECT_EQ(codex::format_command_failure("/x/codex", {"--version"}, node, true),
            "Codex was found, but not its Node runtime: /x/codex [\"--version\"] failed: env: node: No such file or "
            "directory");

  using K = CodexDiscoveryFailureKind;
  auto chosen = codex::select_codex_discovery_failure(
      {{K::NotFound, "a"}, {K::UnsupportedVersion, "b"}, {K::MissingDependency, "c"}, {K::MissingDependency, "d"}});
  EXPECT_EQ(chosen.message, "c");
}

TEST(CodexDiscovery, HangingLauncherIsKilledAtTheLimit) {
  Discovery d;
  auto script = write_script(d.home / "bin", "codex", "exec sleep 1000");
  auto pending = std::async(std::launch::async, [&] { return codex::find_codex_command_detailed_in_candidates(d.env(script)); });
  ASSERT_TRUE(d.clock->wait_for_sleepers(1, test_support::kHangBound));
  d.clock->advance(codex::kCheckTimeout);
  auto found = pending.get();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, CodexDiscoveryFailureKind::LaunchTimeout);
}

// A launcher whose check starts a helper that leaves its group and holds
// its output: the check ends with the launcher, not with the helper, and the
// helper ends with it. The runtime probe likewise with an app-server that
// does the same.
TEST(CodexDiscovery, AHelperHoldingTheOutputNeitherHoldsTheCheckNorOutlivesIt) {
  for (const std::string& how : codex_test::kLeaveWays) {
    SCOPED_TRACE(how);
    Discovery d;
    const fs::path pidfile = d.home / "helper.pid";
    auto script = write_script(d.home / "bin", "codex",
                               codex_test::leave_command(how, pidfile) + "; echo 'codex-cli 9.9'");
    auto out = codex::run_codex_check_command(codex::kCheckTimeout, script, {"--version"}, d.env(script));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "codex-cli 9.9\n");
    EXPECT_FALSE(codex_test::running(codex_test::wait_for_pid(pidfile)));

    std::filesystem::remove(pidfile);
    codex::SpawnOptions options;
    options.proxy.mode = "disabled";
    options.clock = d.clock;
    json steps = json::array({codex_test::leave_step(how, pidfile)});
    for (const auto& step : codex_test::handshake()) steps.push_back(step);
    codex_test::Scenario scenario(steps);
    auto status = codex::probe_local_codex_runtime(options, d.env(codex_test::fake_codex()));
    EXPECT_TRUE(status.available);
    EXPECT_FALSE(codex_test::running(codex_test::wait_for_pid(pidfile)));
    EXPECT_TRUE(child_process::all_members().empty());
  }
}

// A launcher that floods its output past a gigabyte: what the check keeps
// stays bounded.
TEST(CodexDiscovery, AFloodingLauncherIsKeptWithinBounds) {
  Discovery d;
  auto script = write_script(d.home / "bin", "codex", "head -c 1200000000 /dev/zero; exit 1");
  auto out = codex::run_codex_check_command(codex::kCheckTimeout, script, {"--version"}, d.env(script));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes.size(), codex::kCheckKeepBytes);
  EXPECT_FALSE(out->exited_ok());
}

TEST(CodexDiscovery, ProbeStartsTheAppServerAndShakesHands) {
  Discovery d;
  codex::SpawnOptions options;
  options.proxy.mode = "disabled";
  {
    codex_test::Scenario scenario(codex_test::handshake());
    auto status = codex::probe_local_codex_runtime(options, d.env(codex_test::fake_codex()));
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.command, codex_test::fake_codex().string());
    auto j = nlohmann::json::parse(status.serialize());
    EXPECT_EQ(j["version"], "codex-cli 0.0.0-fake");
    EXPECT_TRUE(j["failure_kind"].is_null());
    EXPECT_EQ(j["message"], codex::kProbeSuccessText);
  }
  {
    codex_test::Scenario scenario(nlohmann::json::array({{{"exit", 1}}}));
    auto status = codex::probe_local_codex_runtime(options, d.env(codex_test::fake_codex()));
    EXPECT_EQ(status.serialize(),
              R"({"available":false,"can_start_app_server":false,"command":null,"version":null,)"
              R"("failure_kind":"handshake_failed","message":)" +
                  nlohmann::json(edition::text("Codex CLI 可以启动，但 app-server 初始化失败",
                                               "Codex starts, but its app-server did not answer"))
                      .dump() +
                  "}");
  }
  auto none = codex::probe_local_codex_runtime(options, d.env(d.home / "nothing"));
  EXPECT_EQ(none.failure_kind, "not_found");
}

}  // namespace
