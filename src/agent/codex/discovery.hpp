#pragma once
// Finding a working copy of the local Codex agent: the places it may be
// installed, two short checks of each, the most telling failure when none
// works; and the runtime probe the settings page shows (discovery, a real
// app-server start with its handshake, and the close).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/codex/app_server.hpp"
#include "agent/codex/child.hpp"
#include "agent/codex/env.hpp"
#include "base/edition.hpp"
#include "base/result.hpp"

namespace agent::codex_runtime {

inline constexpr std::chrono::seconds kCheckTimeout{60};
inline constexpr std::string_view kExplicitCommandVariable = "QUENLARK_CODEX_BIN";
inline constexpr std::string_view kProbeSuccessText =
    edition::text("本机 Codex app-server 已成功启动并完成初始化", "Codex is installed and starts");

enum class CodexDiscoveryFailureKind {
  NotFound,
  InvalidExplicitPath,
  StaleLauncher,
  MissingDependency,
  UnsupportedVersion,
  PermissionDenied,
  LaunchFailed,
  LaunchTimeout,
  HandshakeFailed,
};
std::string_view failure_kind_name(CodexDiscoveryFailureKind kind);
std::string_view failure_kind_message(CodexDiscoveryFailureKind kind);
// The user message of every kind, in the table's order.
std::vector<std::string_view> failure_kind_messages();
int failure_kind_rank(CodexDiscoveryFailureKind kind);

struct CodexDiscoveryFailure {
  CodexDiscoveryFailureKind kind = CodexDiscoveryFailureKind::NotFound;
  std::string message;  // for the log only
};

struct DiscoveredCodexCommand {
  std::filesystem::path command;
  std::string version;
};

struct LocalCodexRuntimeStatus {
  bool available = false;
  bool can_start_app_server = false;
  std::optional<std::string> command;
  std::optional<std::string> version;
  std::optional<std::string> failure_kind;
  std::string message;

  // The six keys in their order, absent values as null.
  std::string serialize() const;
};

// What discovery runs in: the environment it reads, the clock of the
// checks' limits (tests give both) and the cancel of the use it serves,
// which ends a check at once and the discovery with it.
struct DiscoveryEnv {
  EnvLookup env = process_env();
  std::shared_ptr<rt::Clock> clock;  // empty: the default clock
  std::stop_token cancel{};
};

std::vector<std::filesystem::path> candidate_codex_commands(const EnvLookup& env = process_env());
std::expected<CapturedOutput, CodexDiscoveryFailure> run_codex_check_command(rt::Duration timeout,
                                                                             const std::filesystem::path& candidate,
                                                                             const std::vector<std::string>& args,
                                                                             const DiscoveryEnv& denv = {});
std::expected<DiscoveredCodexCommand, CodexDiscoveryFailure> find_codex_command_detailed_in_candidates(
    const DiscoveryEnv& denv = {});
// The command, or the user message of the failure.
Result<DiscoveredCodexCommand> find_codex_command(const DiscoveryEnv& denv = {});
CodexDiscoveryFailure select_codex_discovery_failure(const std::vector<CodexDiscoveryFailure>& failures);
std::optional<std::string> command_output_detail(const CapturedOutput& output);
// `runtime_missing`: the launcher names a runtime its PATH does not hold.
std::string format_command_failure(const std::filesystem::path& candidate, const std::vector<std::string>& args,
                                   const CapturedOutput& output, bool runtime_missing = false);
std::string display_command(const std::filesystem::path& path);
LocalCodexRuntimeStatus unavailable_local_codex_runtime_status(const CodexDiscoveryFailure& failure);

// The probe: `options` as for an app-server start.
LocalCodexRuntimeStatus probe_local_codex_runtime_once(const SpawnOptions& options, const DiscoveryEnv& denv = {});
// Once more, discovery included, after a start, time-out or handshake failure.
LocalCodexRuntimeStatus probe_local_codex_runtime(const SpawnOptions& options, const DiscoveryEnv& denv = {});

}  // namespace agent::codex_runtime
