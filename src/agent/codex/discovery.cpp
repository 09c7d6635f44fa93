#include "agent/codex/discovery.hpp"

#include <cerrno>
#include <fstream>
#include <span>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"

namespace agent::codex_runtime {
namespace {

namespace fs = std::filesystem;
using K = CodexDiscoveryFailureKind;

struct KindRow {
  K kind;
  std::string_view name;
  std::string_view message;
  int rank;
};

constexpr KindRow kKinds[] = {
    {K::NotFound, "not_found", edition::text("未找到可用的 Codex CLI", "No working Codex command-line agent was found"), 0},
    {K::InvalidExplicitPath, "invalid_explicit_path",
     edition::text("指定的 Codex CLI 路径无效", "The Codex path that was set is not valid"), 8},
    {K::StaleLauncher, "stale_launcher",
     edition::text("PATH 中的 codex 命令无法运行，请检查 PATH 或重新安装 Codex CLI",
                   "The codex command on PATH does not run. Reinstall Codex"),
     1},
    {K::MissingDependency, "missing_dependency",
     edition::text("已找到 Codex 启动器，但缺少它依赖的运行环境", "Codex was found, but the Node.js it needs is missing"),
     7},
    {K::UnsupportedVersion, "unsupported_version",
     edition::text("当前 Codex 版本不支持所需的 app-server 协议",
                   "This Codex version has no app-server. Update Codex"),
     6},
    {K::PermissionDenied, "permission_denied",
     edition::text("没有权限运行找到的 Codex CLI", "The Codex that was found may not be run (no permission)"), 5},
    {K::LaunchFailed, "launch_failed", edition::text("Codex CLI 启动失败", "Codex did not start"), 4},
    {K::LaunchTimeout, "launch_timeout", edition::text("Codex CLI 启动超时", "Codex took too long to start"), 3},
    {K::HandshakeFailed, "handshake_failed",
     edition::text("Codex CLI 可以启动，但 app-server 初始化失败", "Codex starts, but its app-server did not answer"),
     2},
};

const KindRow& row(K kind) {
  for (const auto& r : kKinds) {
    if (r.kind == kind) return r;
  }
  return kKinds[0];
}

std::string decode(const std::string& bytes) { return unicode_text::sanitize_utf8(bytes); }

std::string args_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

}  // namespace

std::string_view failure_kind_name(K kind) { return row(kind).name; }
std::string_view failure_kind_message(K kind) { return row(kind).message; }
std::vector<std::string_view> failure_kind_messages() {
  std::vector<std::string_view> out;
  for (const auto& r : kKinds) out.push_back(r.message);
  return out;
}
int failure_kind_rank(K kind) { return row(kind).rank; }

std::string LocalCodexRuntimeStatus::serialize() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j;
  j["available"] = available;
  j["can_start_app_server"] = can_start_app_server;
  j["command"] = opt(command);
  j["version"] = opt(version);
  j["failure_kind"] = opt(failure_kind);
  j["message"] = message;
  return j.dump();
}

std::string display_command(const fs::path& path) { return decode(path.string()); }

std::vector<fs::path> candidate_codex_commands(const EnvLookup& env) {
  std::vector<fs::path> out;
  if (auto v = env(kExplicitCommandVariable); v && unicode_text::is_valid_utf8(*v)) {
    std::string_view t = config::text::trim(*v);
    if (!t.empty()) push_unique_path(out, fs::path(t));
  }
  auto home = env("HOME");
  if (home) push_unique_path(out, fs::path(*home) / ".local/bin/codex");
  // The macOS application bundles have no counterpart here.
  push_unique_path(out, "/usr/local/bin/codex");
  push_unique_path(out, "codex");
  return out;
}

namespace {

// Whether the file a check would start exists, a bare name looked up on the
// child's search path.
bool launcher_is_present(const fs::path& candidate, const EnvLookup& env) {
  std::error_code ec;
  if (candidate.has_parent_path()) return fs::is_regular_file(candidate, ec);
  const std::string path = local_codex_command_path(env).value_or(env("PATH").value_or(""));
  const std::string found = resolve_program(candidate.string(), path);
  return !found.empty() && fs::is_regular_file(found, ec);
}

}  // namespace

std::expected<CapturedOutput, CodexDiscoveryFailure> run_codex_check_command(rt::Duration timeout,
                                                                             const fs::path& candidate,
                                                                             const std::vector<std::string>& args,
                                                                             const DiscoveryEnv& denv) {
  ChildCommand cmd;
  cmd.program = candidate.string();
  cmd.args = args;
  apply_local_codex_command_env(cmd, denv.env);
  rt::Clock& clock = denv.clock ? *denv.clock : rt::default_clock();
  auto out = run_captured(cmd, timeout, clock, denv.cancel);
  if (out) return *out;
  if (!out.error().spawn) {
    if (out.error().end == CheckEnd::Cancelled) {
      return std::unexpected(CodexDiscoveryFailure{
          K::LaunchFailed, fmt::format("{} {} was cancelled", display_command(candidate), args_list(args))});
    }
    return std::unexpected(
        CodexDiscoveryFailure{K::LaunchTimeout,
                              fmt::format("{} {} timed out", display_command(candidate), args_list(args))});
  }
  const SpawnError& e = *out.error().spawn;
  K kind = e.error == ENOENT ? K::NotFound : (e.error == EPERM || e.error == EACCES) ? K::PermissionDenied
                                                                                    : K::LaunchFailed;
  // The kernel answers ENOENT also for a launcher that is there but whose
  // "#!" runtime (or loader) is gone: that copy is found, what it needs is not.
  if (e.error == ENOENT && launcher_is_present(candidate, denv.env)) kind = K::MissingDependency;
  return std::unexpected(
      CodexDiscoveryFailure{kind, fmt::format("Running {} failed: {}", display_command(candidate), e.message)});
}

std::optional<std::string> command_output_detail(const CapturedOutput& output) {
  std::string out(config::text::trim(decode(output.stdout_bytes)));
  std::string err(config::text::trim(decode(output.stderr_bytes)));
  if (!out.empty() && !err.empty()) return out + "; " + err;
  if (!out.empty()) return out;
  if (!err.empty()) return err;
  return std::nullopt;
}

namespace {

// The program env runs, past its own options and NAME=value settings. "-u",
// "-C" and "-P" take the next word (or the rest of their cluster) as their
// value; "-S" splits its value into further words, already split here.
std::optional<std::string> env_program(std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return i + 1 < words.size() ? std::optional(words[i + 1]) : std::nullopt;
    if (w.starts_with("--")) {
      // A long option's value comes after "=" or as the next word.
      if (w.find('=') == std::string::npos && (w == "--unset" || w == "--chdir" || w == "--split-string")) {
        if (w != "--split-string") ++i;
      }
      continue;
    }
    if (w.starts_with('-') && w.size() > 1) {
      for (std::size_t c = 1; c < w.size(); ++c) {
        const char option = w[c];
        if (option == 'u' || option == 'C' || option == 'P') {
          if (c + 1 == w.size()) ++i;  // the value is the next word
          break;
        }
        if (option == 'S') {
          // "-Snode": the rest of the cluster is the first split word.
          if (c + 1 < w.size()) {
            std::vector<std::string> rest{w.substr(c + 1)};
            rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
            return env_program(rest);
          }
          break;
        }
      }
      continue;
    }
    if (w.find('=') != std::string::npos) continue;
    return w;
  }
  return std::nullopt;
}

// The program a launcher's first line names to run it: "#!/usr/bin/env node"
// names node, "#!/opt/node/bin/node" that path; nothing for a launcher that is
// no script.
std::optional<std::string> launcher_interpreter(const fs::path& candidate) {
  std::ifstream file(candidate, std::ios::binary);
  std::string line(256, '\0');
  file.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(file.gcount()));
  if (!line.starts_with("#!")) return std::nullopt;
  const std::size_t end = line.find('\n');
  line = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string::npos) break;
    const std::size_t end = line.find_first_of(" \t\r", start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  if (words.empty()) return std::nullopt;
  if (fs::path(words.front()).filename() != "env") return words.front();
  return env_program(std::span(words).subspan(1));
}

// Whether `program` can be started with `path` as the search path.
bool program_is_found(const std::string& program, const std::string& path) {
  const std::string found = resolve_program(program, path);
  return !found.empty() && ::access(found.c_str(), X_OK) == 0;
}

}  // namespace

std::string format_command_failure(const fs::path& candidate, const std::vector<std::string>& args,
                                   const CapturedOutput& output, bool runtime_missing) {
  std::string detail = command_output_detail(output).value_or("no output");
  if (runtime_missing) {
    return fmt::format("Codex was found, but not its Node runtime: {} {} failed: {}", display_command(candidate),
                       args_list(args), detail);
  }
  return fmt::format("{} {} failed: {}", display_command(candidate), args_list(args), detail);
}

CodexDiscoveryFailure select_codex_discovery_failure(const std::vector<CodexDiscoveryFailure>& failures) {
  if (failures.empty()) return {K::NotFound, "no candidate"};
  CodexDiscoveryFailure chosen = failures.front();
  for (const auto& f : failures) {
    if (failure_kind_rank(f.kind) > failure_kind_rank(chosen.kind)) chosen = f;
  }
  return chosen;
}

std::expected<DiscoveredCodexCommand, CodexDiscoveryFailure> find_codex_command_detailed_in_candidates(
    const DiscoveryEnv& denv) {
  std::vector<CodexDiscoveryFailure> failures;
  for (const auto& candidate : candidate_codex_commands(denv.env)) {
    // A cancelled use looks no further; its caller reports the cancel.
    if (denv.cancel.stop_requested()) return std::unexpected(CodexDiscoveryFailure{K::LaunchFailed, "cancelled"});
    const std::vector<std::string> version_args = {"--version"};
    auto version = run_codex_check_command(kCheckTimeout, candidate, version_args, denv);
    if (!version) {
      failures.push_back(version.error());
      continue;
    }
    if (!version->exited_ok()) {
      // A launcher that names a runtime its PATH does not hold fails for want
      // of it; any other failing launcher is stale.
      const auto runtime = launcher_interpreter(candidate);
      const std::string path = local_codex_command_path(denv.env).value_or(denv.env("PATH").value_or(""));
      const bool runtime_missing = runtime && !program_is_found(*runtime, path);
      failures.push_back({runtime_missing ? K::MissingDependency : K::StaleLauncher,
                          format_command_failure(candidate, version_args, *version, runtime_missing)});
      continue;
    }
    std::string text(config::text::trim(decode(version->stdout_bytes)));
    if (text.empty()) text = std::string(config::text::trim(decode(version->stderr_bytes)));
    auto help = run_codex_check_command(kCheckTimeout, candidate, {"app-server", "--help"}, denv);
    if (!help) {
      failures.push_back(help.error());
      continue;
    }
    if (!help->exited_ok()) {
      std::string detail =
          command_output_detail(*help).value_or(fmt::format("{} app-server --help failed", display_command(candidate)));
      failures.push_back(
          {K::UnsupportedVersion, fmt::format("The Codex command does not support app-server: {}", detail)});
      continue;
    }
    // A bare name is the copy the child's PATH finds: that path is what the
    // log and the settings page show, and what every start runs.
    fs::path command = candidate;
    if (!candidate.has_parent_path()) {
      std::string path = local_codex_command_path(denv.env).value_or(denv.env("PATH").value_or(""));
      if (std::string resolved = resolve_program(candidate.string(), path); !resolved.empty()) command = resolved;
    }
    logging::info("[CodexRuntime] Using Codex CLI {} ({})", display_command(command), text);
    return DiscoveredCodexCommand{command, text};
  }
  if (denv.cancel.stop_requested()) return std::unexpected(CodexDiscoveryFailure{K::LaunchFailed, "cancelled"});
  for (const auto& f : failures) logging::warn("[CodexRuntime] Codex candidate unavailable: {}", f.message);
  return std::unexpected(select_codex_discovery_failure(failures));
}

Result<DiscoveredCodexCommand> find_codex_command(const DiscoveryEnv& denv) {
  auto found = find_codex_command_detailed_in_candidates(denv);
  if (!found) return fail(std::string(failure_kind_message(found.error().kind)));
  return *found;
}

LocalCodexRuntimeStatus unavailable_local_codex_runtime_status(const CodexDiscoveryFailure& failure) {
  LocalCodexRuntimeStatus s;
  s.failure_kind = std::string(failure_kind_name(failure.kind));
  s.message = std::string(failure_kind_message(failure.kind));
  return s;
}

LocalCodexRuntimeStatus probe_local_codex_runtime_once(const SpawnOptions& options, const DiscoveryEnv& denv) {
  auto found = find_codex_command_detailed_in_candidates(denv);
  if (!found) return unavailable_local_codex_runtime_status(found.error());
  auto client = CodexAppServerClient::spawn(found->command.string(), options);
  if (!client) {
    logging::warn("[CodexRuntime] Failed to launch app-server: {}", client.error());
    return unavailable_local_codex_runtime_status({K::LaunchFailed, client.error()});
  }
  if (auto s = (*client)->initialize(); !s) {
    logging::warn("[CodexRuntime] app-server initialize failed: {}", s.error());
    (*client)->close();
    return unavailable_local_codex_runtime_status({K::HandshakeFailed, s.error()});
  }
  (*client)->close();
  LocalCodexRuntimeStatus s;
  s.available = s.can_start_app_server = true;
  s.command = display_command(found->command);
  s.version = found->version;
  s.message = std::string(kProbeSuccessText);
  return s;
}

LocalCodexRuntimeStatus probe_local_codex_runtime(const SpawnOptions& options, const DiscoveryEnv& denv) {
  LocalCodexRuntimeStatus s = probe_local_codex_runtime_once(options, denv);
  if (s.failure_kind &&
      (*s.failure_kind == "launch_timeout" || *s.failure_kind == "launch_failed" || *s.failure_kind == "handshake_failed")) {
    logging::debug("[CodexRuntime] Readiness failed before use; rescanning once");
    s = probe_local_codex_runtime_once(options, denv);
  }
  return s;
}

}  // namespace agent::codex_runtime
