#pragma once
// The shell tool: one command line through /bin/sh -c in the user's home
// directory, with a cleaned environment, for at most 60 seconds, after the
// command policy and, in voice-assistant runs, the lock gate. The policy is a
// set of text rules over a real shell tokenization; it keeps obvious mistakes
// out, it is not a sandbox: what passes runs with the user's rights.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_registry.hpp"
#include "base/child_process.hpp"
#include "base/result.hpp"

namespace rt {
class Clock;
}

namespace agent::tools::shell {

inline constexpr std::chrono::seconds kCommandLimit{60};
// After SIGTERM, how long what the command started gets before SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace = child_process::kEndGrace;
inline constexpr std::size_t kOutputCapChars = 10000;
// What is kept of each stream: enough for the cap in any UTF-8 text.
inline constexpr std::size_t kStreamKeepBytes = 4 * kOutputCapChars + 4;

// The command itself up to 80 bytes, else its longest prefix of at most 80
// bytes on a character boundary and "...".
std::string truncate_preview(std::string_view text);
// Every byte `from` replaced by `to`.
std::string replace_char(std::string_view text, char from, char to);

// --- command policy ---

// One simple command of a command line: its words with quotes removed, in
// order. Words inside `$( )` and backquotes form segments of their own.
using Segment = std::vector<std::string>;
// Splits at ";", "|", "||", "&&", "&", "(", ")", line feeds, and at `$( )`
// and backquotes; quotes and backslashes keep separators inside a word.
std::vector<Segment> split_segments(std::string_view command);

// Rule 1: the command names the protected data (memory, skills,
// transcriptions.json under the data directory, however the directory is
// written). `home` empty: only the data directory's own form is tested.
std::optional<std::string> check_protected_data(std::string_view command, const std::filesystem::path& data_dir,
                                                const std::optional<std::filesystem::path>& home);
// Rules 2 to 5 in order: subshell operators, denied programs, dangerous
// leading variables (of every segment), a background start (a trailing "&",
// or `setsid -f`).
std::optional<std::string> check_policy(std::string_view command);

// Lock gate: the spoken request asks for a command (Chinese words as
// substrings, English words as whole ASCII tokens).
bool transcript_asks_for_command(std::string_view transcript);

// --- running ---

struct CommandRun {
  std::string command;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
  std::chrono::steady_clock::duration limit = kCommandLimit;
  std::chrono::steady_clock::duration kill_grace = kKillGrace;
  std::size_t keep_bytes = kStreamKeepBytes;
  // What is asked which containers hold the command; none: the system's.
  child_process::ConfinementProbe* confinement = nullptr;
};

struct CommandOutput {
  int exit_code = 0;  // -1 when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
  bool cancelled = false;
  bool container_lost = false;  // the command killed or stopped what held it: its result is not to be trusted
  bool all_ended = true;        // false: not everything the command started could be ended
};

// Starts /bin/sh -c in its own process group and container with an empty
// stdin and reads both streams (keeping at most `keep_bytes` of each) until
// the shell's own end, the limit or a stop request; then ends everything the
// command started, whether it left the group or not, and whatever it killed
// or stopped: SIGTERM, then SIGKILL after the grace. Times run on `clock`. Fails with
// "Failed to execute: {}".
Result<CommandOutput> run_command(const CommandRun& run, rt::Clock& clock, std::stop_token stop);

// The text handed back: stdout, the "[stderr] " part, the exit-code note, or
// "(no output)"; not yet capped.
std::string command_text(const CommandOutput& output);

class ShellTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "shell"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // Every command that would run.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;
};

}  // namespace agent::tools::shell
