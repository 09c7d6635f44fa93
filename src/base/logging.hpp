#pragma once
// The process-wide logger. Every line starts with a bracketed component tag
// ("[ASR] ...", "[Config] ..."); the tag also selects per-component filter
// directives (PLINVA_LOG="info,ASR=debug,Config=trace").
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace logging {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

inline constexpr const char* kFilterEnvVar = "PLINVA_LOG";
inline constexpr const char* kDefaultFilter = "info";
inline constexpr const char* kFilePrefix = "plinva";
inline constexpr std::size_t kFileQueueLines = 128000;

// Level names as shown in a line: right-aligned in five characters.
std::string_view level_label(Level level);

struct Filter {
  Level default_level = Level::Info;
  // (component tag without brackets, level); the last matching directive wins.
  std::vector<std::pair<std::string, Level>> directives;

  // "level", "Tag=level", comma separated; nullopt when any part is unknown.
  static std::optional<Filter> parse(std::string_view text);
  // The environment's filter, or "info" when unset or unparsable.
  static Filter from_env();
  Level level_for(std::string_view component) const;
  Level max_level() const;
};

// The component tag of a message ("ASR" for "[ASR] ..."), empty when none.
std::string_view component_of(std::string_view message);

// Time prefix of a line: local time "%Y-%m-%d %H:%M:%S.mmm" and " [v<version>]".
struct VersionTime {
  static std::string format_time();
};

// One complete line without colour codes and without the newline.
std::string format_line(Level level, std::string_view message);

// The name of the log file for a UTC date: plinva.2025-03-01.log.
std::string file_name_for_utc_day(std::int64_t unix_seconds);

struct Options {
  Filter filter;
  bool console = true;
  bool colour = true;  // off when NO_COLOR is non-empty (see colour_from_env)
  // Directory for the daily files; none means console only.
  std::optional<std::filesystem::path> file_dir;
  // When set, only the newest this many daily files are kept (checked at start
  // and whenever a new day's file begins).
  std::optional<std::size_t> keep_files;
};

// Removes all but the newest `keep` daily files (plinva.YYYY-MM-DD.log) in
// `dir`; other files are left alone. Returns how many were removed.
std::size_t prune_log_files(const std::filesystem::path& dir, std::size_t keep);

bool colour_from_env();

// Installs the process-wide logger once. A second call fails with
// "failed to set global default subscriber"; an unopenable file with
// "Failed to initialize rolling file appender: ...".
Status install(const Options& options);
bool installed();

bool enabled(Level level);
void write(Level level, std::string_view message);

// Every text value of a line is cut to this many bytes: values from outside
// (page arguments, service answers) must not make a line of megabytes.
inline constexpr std::size_t kMaxValueBytes = 400;

// A text value as it goes into a line.
struct BoundedText {
  std::string_view text;
};
// `text` whole when it fits, else its first bytes (never half a character)
// and "…[+{} bytes]".
std::string bounded(std::string_view text, std::size_t max_bytes = kMaxValueBytes);

namespace detail {
template <class T>
decltype(auto) bound_arg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return BoundedText{std::string_view(value)};
  } else {
    return (value);
  }
}
}  // namespace detail

template <class... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::bound_arg(args)...)));
}
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... a) { log(Level::Trace, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) { log(Level::Debug, f, std::forward<Args>(a)...); }
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... a) { log(Level::Info, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... a) { log(Level::Warn, f, std::forward<Args>(a)...); }
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... a) { log(Level::Error, f, std::forward<Args>(a)...); }

// Waits until queued file lines are on disk (tests and orderly exits).
void flush();

// Sees every message that passes the filter (or every message, when the logger
// is not installed) for as long as it lives. For tests that check what is logged.
class Capture {
 public:
  explicit Capture(Level min_level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> messages() const;
  bool contains(std::string_view needle) const;
  // Called by the logger for each message.
  void record(Level level, std::string_view message, bool passes);

 private:
  struct Impl;
  Impl* impl_;
};

// --- Masking: secrets never reach a log line in the clear. ---

inline constexpr std::string_view kMask = "***";
inline constexpr std::string_view kRedacted = "***REDACTED***";

// "***" for any non-empty secret, "" for an empty one.
std::string mask_secret(std::string_view secret);
// The first and last `keep` characters around "***" for long values (for telling
// keys apart in logs); "***" when the value is too short to show any of it.
std::string mask_middle(std::string_view secret, std::size_t keep = 4);
// Replaces the value of every "key=value" pair whose key names a secret (token,
// key, secret, password, signature, auth, ...) with "key=***REDACTED***"; the value
// runs to the next '&', white space, quote or end. Works on URLs and free text.
std::string redact_key_values(std::string_view text);
// Whether a parameter or field name names a secret.
bool is_sensitive_name(std::string_view name);

}  // namespace logging

template <>
struct fmt::formatter<logging::BoundedText> {
  std::string spec;  // what stood after ':' in the field, applied to the text as a string

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    spec.assign(ctx.begin(), it);
    return it;
  }
  template <class Context>
  auto format(const logging::BoundedText& value, Context& ctx) const {
    std::string cut;
    std::string_view text = value.text;
    if (text.size() > logging::kMaxValueBytes) text = cut = logging::bounded(text);
    if (spec.empty()) return std::copy(text.begin(), text.end(), ctx.out());
    return fmt::format_to(ctx.out(), fmt::runtime("{:" + spec + "}"), text);
  }
};
