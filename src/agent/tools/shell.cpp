#include "agent/tools/shell.hpp"

#include <signal.h>

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/env_sanitizer.hpp"
#include "agent/memory_watch.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_text.hpp"
#include "base/child_process.hpp"
#include "base/edition.hpp"
#include "base/unicode_text.hpp"
#include "rt/clock.hpp"

extern char** environ;

namespace agent::tools::shell {
namespace {

constexpr std::string_view kDescription =
    "Execute a shell command in the user's home directory (60s timeout).\n\n"
    "Locked by default \u2014 available only when the user's spoken command explicitly asks to run a command / use "
    "the terminal, or an enabled user skill instructs it; locked calls are rejected. Destructive commands (rm, sudo, "
    "shutdown, \u2026), subshells, and background processes are blocked. Never touch app data (memory/, skills/, "
    "transcriptions) with shell \u2014 use read_file/write_file/edit_file.";

constexpr std::string_view kLockMessage =
    "Shell is locked for this run: the user's command did not explicitly ask to run a command, and no enabled skill "
    "instructed it. Do not retry. If the task truly needs a command, tell the user via respond(mode=\"notify\") to say "
    "so explicitly (e.g. \"run ls\").";
constexpr std::string_view kProtectedMessage =
    "Command blocked: it touches protected app data. Use the dedicated tools instead: read_file / write_file / "
    "edit_file.";
constexpr std::string_view kBackgroundMessage = "Background processes (ending with &) are not allowed";
constexpr std::string_view kContainerLost =
    "Command killed or stopped the process that holds it, so everything it started has been ended and its result is "
    "unknown. Do not retry it; tell the user.";
constexpr std::string_view kNotAllEnded = edition::text(
    "未能全部结束：命令破坏了容纳它的容器，它启动的部分进程可能仍在运行。不要重试，请告诉用户。",
    "Not everything could be ended: the command broke the container that holds it, and some of what it started "
    "may still be running. Do not retry it; tell the user.");

constexpr std::array<std::string_view, 23> kDeniedWords = {
    "rm",       "dd",   "mkfs",   "shred", "fdisk",   "parted",  "sudo", "su",    "doas", "runas", "shutdown", "halt",
    "reboot",   "poweroff", "init", "pkill", "killall", "del", "erase", "rd", "rmdir", "format", "diskpart"};
constexpr std::array<std::string_view, 3> kProtectedNames = {"memory", "skills", "transcriptions.json"};
constexpr std::array<std::string_view, 5> kGateChinese = {"命令", "终端", "脚本", "运行", "执行"};
constexpr std::array<std::string_view, 20> kGateEnglish = {
    "zsh",  "run",  "git",   "npm",   "pip",    "bash",   "pnpm",   "yarn",    "brew",    "node",
    "curl", "make", "shell", "cargo", "script", "python", "docker", "command", "execute", "terminal"};
// Words that open a compound command; the program is the word after them.
constexpr std::array<std::string_view, 10> kReservedWords = {"if",    "then", "else", "elif", "do",
                                                             "while", "until", "!",   "{",    "time"};

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// A word `name=value` with a valid name: the name, else nothing.
std::optional<std::string_view> assignment_name(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || !is_ident_start(word[0])) return std::nullopt;
  auto name = word.substr(0, eq);
  for (char c : name)
    if (!is_ident_char(c)) return std::nullopt;
  return name;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  std::vector<Segment> run() {
    parse(0, text_.size());
    end_segment();
    return std::move(segments_);
  }

 private:
  void end_word() {
    if (!in_word_) return;
    if (skip_word_) {
      skip_word_ = false;
    } else {
      current_.push_back(std::move(word_));
    }
    word_.clear();
    in_word_ = false;
  }
  void end_segment() {
    end_word();
    skip_word_ = false;
    if (!current_.empty()) segments_.push_back(std::move(current_));
    current_.clear();
  }
  // The end of a `$(` ... `)` starting after the "(" at `i` (nesting counted).
  std::size_t matching_paren(std::size_t i, std::size_t end) const {
    int depth = 1;
    for (; i < end; ++i) {
      if (text_[i] == '(') ++depth;
      if (text_[i] == ')' && --depth == 0) return i;
    }
    return end;
  }
  std::size_t closing_backquote(std::size_t i, std::size_t end) const {
    for (; i < end; ++i) {
      if (text_[i] == '\\') {
        ++i;
        continue;
      }
      if (text_[i] == '`') return i;
    }
    return end;
  }
  // The inner command of a substitution is split on its own; the word around
  // it goes on.
  void substitution(std::size_t from, std::size_t to) {
    Tokenizer inner(text_.substr(from, to - from));
    for (auto& segment : inner.run()) segments_.push_back(std::move(segment));
  }

  void parse(std::size_t i, std::size_t end) {
    while (i < end) {
      char c = text_[i];
      if (c == '\\') {
        if (i + 1 < end && text_[i + 1] != '\n') {
          word_ += text_[i + 1];
          in_word_ = true;
        }
        i += 2;
      } else if (c == '\'') {
        auto close = text_.find('\'', i + 1);
        if (close == std::string_view::npos || close > end) close = end;
        word_.append(text_.substr(i + 1, close - i - 1));
        in_word_ = true;
        i = close + 1;
      } else if (c == '"') {
        in_word_ = true;
        ++i;
        while (i < end && text_[i] != '"') {
          if (text_[i] == '\\' && i + 1 < end) {
            word_ += text_[i + 1];
            i += 2;
          } else if (text_[i] == '$' && i + 1 < end && text_[i + 1] == '(') {
            auto close = matching_paren(i + 2, end);
            substitution(i + 2, close);
            i = close + 1;
          } else if (text_[i] == '`') {
            auto close = closing_backquote(i + 1, end);
            substitution(i + 1, close);
            i = close + 1;
          } else {
            word_ += text_[i++];
          }
        }
        ++i;
      } else if (c == '$' && i + 1 < end && text_[i + 1] == '(') {
        auto close = matching_paren(i + 2, end);
        substitution(i + 2, close);
        in_word_ = true;
        i = close + 1;
      } else if (c == '`') {
        auto close = closing_backquote(i + 1, end);
        substitution(i + 1, close);
        in_word_ = true;
        i = close + 1;
      } else if (c == '#' && !in_word_) {
        while (i < end && text_[i] != '\n') ++i;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        end_word();
        ++i;
      } else if (c == '\n' || c == ';' || c == '|' || c == '&' || c == '(' || c == ')') {
        end_segment();
        ++i;
      } else if (c == '<' || c == '>') {
        // A file-descriptor number written right before belongs to the operator.
        if (in_word_ && !word_.empty() && word_.find_first_not_of("0123456789") == std::string::npos) {
          word_.clear();
          in_word_ = false;
        }
        end_word();
        ++i;
        while (i < end && (text_[i] == '<' || text_[i] == '>' || text_[i] == '&' || text_[i] == '|')) ++i;
        skip_word_ = true;  // the target is no command word
      } else {
        word_ += c;
        in_word_ = true;
        ++i;
      }
    }
  }

  std::string_view text_;
  std::vector<Segment> segments_;
  Segment current_;
  std::string word_;
  bool in_word_ = false;
  bool skip_word_ = false;
};

std::string normalized_path_text(const std::filesystem::path& path) {
  auto text = path.string();
  for (auto& c : text)
    if (c == '\\') c = '/';
  return unicode_text::to_lower(text);
}

// Where the program word of a segment stands, after assignments and reserved words.
std::optional<std::size_t> program_index(const Segment& segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto& word = segment[i];
    if (assignment_name(word)) continue;
    bool reserved = false;
    for (auto r : kReservedWords) reserved = reserved || word == r;
    if (reserved) continue;
    return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> program_word(const Segment& segment) {
  auto at = program_index(segment);
  if (!at) return std::nullopt;
  return segment[*at];
}

std::string_view base_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// `setsid -f` (or --fork) starts its program in the background, as a final
// "&" does.
bool starts_in_background(const Segment& segment) {
  auto at = program_index(segment);
  if (!at || base_name(segment[*at]) != "setsid") return false;
  for (std::size_t i = *at + 1; i < segment.size(); ++i) {
    std::string_view option = segment[i];
    if (option == "--") return false;
    if (option == "--fork") return true;
    if (option.size() < 2 || option[0] != '-') return false;  // the program: options end
    if (option[1] != '-' && option.find('f') != std::string_view::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> process_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Variables that are not UTF-8 text are not passed on.
    if (!unicode_text::is_valid_utf8(entry)) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Both ends of a pipe, closed when dropped.
Result<void> spawn_error(const char* what, int err) {
  return std::unexpected(fmt::format("Failed to execute: {}: {}", what, std::strerror(err)));
}

}  // namespace

std::string truncate_preview(std::string_view text) { return truncate_bytes(text, 80); }

std::string replace_char(std::string_view text, char from, char to) {
  std::string out(text);
  for (auto& c : out)
    if (c == from) c = to;
  return out;
}

std::vector<Segment> split_segments(std::string_view command) { return Tokenizer(command).run(); }

std::optional<std::string> check_protected_data(std::string_view command, const std::filesystem::path& data_dir,
                                                const std::optional<std::filesystem::path>& home) {
  std::string spaced;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == ' ') {
      spaced += ' ';
      ++i;
    } else {
      spaced += command[i] == '\\' ? '/' : command[i];
    }
  }
  auto normalized = unicode_text::to_lower(spaced);
  auto d = normalized_path_text(data_dir);
  std::vector<std::string> roots = {d};
  if (home) {
    auto h = normalized_path_text(*home);
    if (!h.empty() && d.starts_with(h)) {
      auto rest = std::string_view(d).substr(h.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (!rest.empty()) {
        roots.push_back("~/" + std::string(rest));
        roots.push_back("$home/" + std::string(rest));
        roots.emplace_back(rest);
      }
    }
  }
  for (const auto& root : roots)
    for (auto name : kProtectedNames)
      if (normalized.find(root + "/" + std::string(name)) != std::string::npos) return std::string(kProtectedMessage);
  return std::nullopt;
}

std::optional<std::string> check_policy(std::string_view command) {
  if (command.find('`') != std::string_view::npos || command.find("$(") != std::string_view::npos ||
      command.find("${") != std::string_view::npos)
    return fmt::format("Command blocked: contains shell injection patterns (subshell operators). Command: '{}'",
                       truncate_preview(command));
  auto segments = split_segments(command);
  for (const auto& segment : segments) {
    auto word = program_word(segment);
    if (!word) continue;
    auto base = base_name(*word);
    if (base.empty()) continue;
    for (auto denied : kDeniedWords) {
      if (base == denied || (base.starts_with(denied) && base.size() > denied.size() && base[denied.size()] == '.'))
        return fmt::format("Command blocked: '{}' is in the denylist (dangerous system operations). Command: '{}'",
                           base, truncate_preview(command));
    }
  }
  auto env_refusal = [&](std::string_view name) {
    return fmt::format(
        "Command blocked: leading env var '{}' is in the blocklist. If you need to customize the environment, write a "
        "short script file that sets the var internally and run that. Command: '{}'",
        name, truncate_preview(command));
  };
  if (auto name = env_sanitizer::has_dangerous_leading_env(command)) return env_refusal(*name);
  for (const auto& segment : segments) {
    for (const auto& word : segment) {
      auto name = assignment_name(word);
      if (!name) break;
      if (env_sanitizer::is_dangerous_env_var(*name)) return env_refusal(*name);
    }
  }
  auto trimmed = unicode_text::trim(command);
  if (!trimmed.empty() && trimmed.back() == '&') return std::string(kBackgroundMessage);
  for (const auto& segment : segments) {
    if (starts_in_background(segment)) return std::string(kBackgroundMessage);
  }
  return std::nullopt;
}

bool transcript_asks_for_command(std::string_view transcript) {
  auto lower = unicode_text::to_lower(transcript);
  for (auto word : kGateChinese)
    if (lower.find(word) != std::string::npos) return true;
  for (auto token : ascii_words(lower))
    for (auto word : kGateEnglish)
      if (token == word) return true;
  return false;
}

Result<CommandOutput> run_command(const CommandRun& run, rt::Clock& clock, std::stop_token stop) {
  child_process::Launch launch;
  launch.program = "/bin/sh";
  launch.argv = {"/bin/sh", "-c", run.command};
  launch.environment.emplace();
  for (const auto& [k, v] : run.env) launch.environment->push_back(k + "=" + v);
  launch.cwd = run.cwd;
  launch.own_group = true;
  launch.default_signals = {SIGPIPE, SIGTERM, SIGINT};
  launch.clear_signal_mask = true;
  launch.probe = run.confinement;
  // Its container holds whatever the command starts, also what leaves its
  // group or session: the limit, a cancel and the command's own end end it all.
  auto ran = child_process::capture(launch, {.limit = run.limit, .keep_bytes = run.keep_bytes, .grace = run.kill_grace},
                                    clock, stop);
  if (!ran && ran.error().step == child_process::LaunchError::Step::Lost) {
    CommandOutput lost;
    lost.exit_code = -1;
    lost.container_lost = true;
    lost.all_ended = ran.error().all_ended;
    return lost;
  }
  if (!ran) {
    const bool pipe = ran.error().step == child_process::LaunchError::Step::Pipe;
    return std::unexpected(spawn_error(pipe ? "pipe" : "/bin/sh", ran.error().error).error());
  }
  CommandOutput result;
  result.exit_code = ran->exit_code();
  result.stdout_bytes = std::move(ran->output);
  result.stderr_bytes = std::move(ran->error);
  result.timed_out = ran->timed_out;
  result.cancelled = ran->stopped;
  result.container_lost = ran->lost;
  result.all_ended = ran->all_ended;
  return result;
}

std::string command_text(const CommandOutput& output) {
  auto text = unicode_text::sanitize_utf8(output.stdout_bytes);
  if (!output.stderr_bytes.empty()) {
    if (!text.empty()) text += '\n';
    text += "[stderr] " + unicode_text::sanitize_utf8(output.stderr_bytes);
  }
  if (output.exit_code != 0) {
    if (!text.empty()) {
      text += fmt::format("\n(exit code: {})", output.exit_code);
    } else {
      text = fmt::format("Command exited with code {}", output.exit_code);
    }
  }
  if (text.empty()) text = "(no output)";
  return text;
}

types::ToolDefinition ShellTool::definition() const {
  return {"shell", std::string(kDescription),
          parameters_schema({{"command", types::ToolParameterSchema::string("Shell command to execute")}}, {"command"})};
}

namespace {

// The command of a call that passes every refusal rule and the run's lock
// gate, or the refusal.
Result<std::string> runnable_command(const nlohmann::json& arguments, const types::ToolContext& context) {
  auto command = string_argument(arguments, "command");
  if (!command) return std::unexpected(missing_parameter("command"));
  if (auto refusal = check_protected_data(*command, context.data_dir, path_utils::home_dir()))
    return std::unexpected(*refusal);
  if (context.enforce_transcript_gates) {
    bool skill = context.skill_instructions_read && context.skill_instructions_read->load();
    if (!skill && !transcript_asks_for_command(context.user_command.value_or("")))
      return std::unexpected(std::string(kLockMessage));
  }
  if (auto refusal = check_policy(*command)) return std::unexpected(*refusal);
  return *command;
}

}  // namespace

std::optional<types::OutsideAction> ShellTool::outside_action(const nlohmann::json& arguments,
                                                              const types::ToolContext& context) const {
  auto command = runnable_command(arguments, context);
  if (!command) return std::nullopt;
  return types::OutsideAction{types::ActionKind::Command, "run", std::move(*command)};
}

Result<types::ToolResult> ShellTool::execute(nlohmann::json arguments, const types::ToolContext& context,
                                             std::stop_token stop) const {
  auto command = runnable_command(arguments, context);
  if (!command) return std::unexpected(command.error());
  auto home = path_utils::home_dir();

  CommandRun run;
  run.command = *command;
  run.cwd = home.value_or(context.data_dir);
  run.env = env_sanitizer::sanitize_shell_env(process_env());
  std::chrono::seconds limit = kCommandLimit;
  if (context.app.tools && context.app.tools->shell_limit) limit = *context.app.tools->shell_limit;
  run.limit = limit;
  if (context.app.tools) run.confinement = context.app.tools->confinement.get();
  rt::Clock& clock = context.app.clock ? *context.app.clock : rt::default_clock();
  // Whatever the command spells, what it did to the memory and the skills is
  // seen afterwards, however it ended.
  const memory_watch::Snapshot before = memory_watch::take(context);
  auto output = run_command(run, clock, stop);
  const std::string changed = memory_watch::report(memory_watch::settle(before, context));
  auto with_changes = [&](std::string text) { return changed.empty() ? text : text + "\n\n" + changed; };
  if (!output) return std::unexpected(with_changes("Command execution failed: " + output.error()));
  if (!output->all_ended) return std::unexpected(with_changes(std::string(kNotAllEnded)));
  if (output->container_lost) return std::unexpected(with_changes(std::string(kContainerLost)));
  if (output->timed_out) {
    return std::unexpected(with_changes(fmt::format("Command timed out after {} seconds", limit.count())));
  }
  if (output->cancelled) return std::unexpected(with_changes("Command cancelled"));

  types::ToolResult result;
  auto text = command_text(*output);
  if (unicode_text::count_chars(text) > kOutputCapChars) {
    text = fmt::format("{}\n\n(Output truncated at {} chars)", prefix_chars(text, kOutputCapChars), kOutputCapChars);
    result.truncated = true;
  }
  result.title = "$ " + truncate_bytes(*command, 50);
  result.preview = first_lines(text, 10);
  result.output = with_changes(std::move(text));
  return result;
}

}  // namespace agent::tools::shell
