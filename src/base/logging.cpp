#include "base/logging.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/unicode_text.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"

namespace logging {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error},
      {"off", Level::Off}};
  for (auto [name, level] : kNames) {
    if (iequals(s, name)) return level;
  }
  return std::nullopt;
}

std::string utc_day(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends lines to the file of the current UTC day, on its own thread, so that
// a logging call never waits for the disk.
class FileWriter {
 public:
  FileWriter(std::filesystem::path dir, std::optional<std::size_t> keep_files)
      : dir_(std::move(dir)), keep_files_(keep_files), queue_(kFileQueueLines) {}
  ~FileWriter() { stop(); }

  Status open_today() { return reopen(utc_day(unix_now())); }

  void start() {
    thread_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "log-writer");  // told apart from the toolkit's threads
      while (auto line = queue_.recv()) {
        if (line->empty()) {  // flush marker
          out_.flush();
          rt::MutexLock lock(flush_mutex_);
          ++flushed_;
          flush_cv_.notify_all();
          continue;
        }
        std::string day = utc_day(unix_now());
        if (day != day_) (void)reopen(day);
        out_ << *line << '\n';
        if (queue_.size() == 0) out_.flush();
      }
      out_.flush();
    });
  }

  // Dropped when the queue is full: callers are never held up.
  void push(std::string line) { (void)queue_.try_send(std::move(line)); }

  void flush() {
    rt::UniqueLock lock(flush_mutex_);
    std::uint64_t target = ++requested_;
    lock.unlock();
    if (!queue_.send(std::string())) return;
    lock.lock();
    flush_cv_.wait_for(lock, std::chrono::seconds(5), [&]() REQUIRES(flush_mutex_) { return flushed_ >= target; });
  }

  void stop() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Status reopen(const std::string& day) {
    std::filesystem::path path = dir_ / fmt::format("{}.{}.log", kFilePrefix, day);
    // The file is made (or made again) the owner's alone before the stream opens it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("cannot open {}", path.string()));
    (void)::fchmod(fd, 0600);
    ::close(fd);
    std::ofstream next(path, std::ios::app);
    if (!next) return fail(fmt::format("cannot open {}", path.string()));
    out_ = std::move(next);
    day_ = day;
    if (keep_files_) prune_log_files(dir_, *keep_files_);
    return {};
  }

  std::filesystem::path dir_;
  std::optional<std::size_t> keep_files_;
  rt::Channel<std::string> queue_;
  std::ofstream out_;
  std::string day_;
  std::jthread thread_;
  rt::Mutex flush_mutex_;
  rt::CondVar flush_cv_;
  std::uint64_t requested_ GUARDED_BY(flush_mutex_) = 0;
  std::uint64_t flushed_ GUARDED_BY(flush_mutex_) = 0;
};

struct Logger {
  Options options;
  std::unique_ptr<FileWriter> file;
};

// The one sink every thread writes to, from any module, before the program's
// objects exist and while they end: it lives for the whole process and is
// never destroyed, so a line logged during exit still finds it.
struct Sink {
  rt::Mutex install_mutex;
  std::atomic<Logger*> logger{nullptr};
  std::atomic<int> most_verbose{static_cast<int>(Level::Off)};
  rt::Mutex captures_mutex;
  std::vector<Capture*> captures GUARDED_BY(captures_mutex);
  std::atomic<int> capture_count{0};
};
Sink& sink() {
  static auto* sink = new Sink();
  return *sink;
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

struct Capture::Impl {
  Level min_level;
  mutable rt::Mutex mutex;
  std::vector<std::string> messages GUARDED_BY(mutex);
};

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      filter.default_level = *level;
    } else {
      std::string_view name = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (name.empty() || !level) return std::nullopt;
      filter.directives.emplace_back(std::string(name), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::from_env() {
  const char* value = std::getenv(kFilterEnvVar);
  if (value != nullptr) {
    if (auto parsed = parse(value)) return *parsed;
  }
  return *parse(kDefaultFilter);
}

Level Filter::level_for(std::string_view component) const {
  Level level = default_level;
  for (const auto& [name, l] : directives) {
    if (iequals(name, component)) level = l;
  }
  return level;
}

Level Filter::max_level() const {
  Level most = default_level;
  for (const auto& d : directives) most = std::min(most, d.second);
  return most;
}

std::string_view component_of(std::string_view message) {
  if (message.empty() || message.front() != '[') return {};
  std::size_t close = message.find(']');
  if (close == std::string_view::npos) return {};
  return message.substr(1, close - 1);
}

std::string VersionTime::format_time() {
  auto now = std::chrono::system_clock::now();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03} [v{}]", tm, millis, PLINVA_VERSION);
}

std::string format_line(Level level, std::string_view message) {
  return fmt::format("{} {} {}", VersionTime::format_time(), level_label(level), message);
}

std::string file_name_for_utc_day(std::int64_t unix_seconds) {
  return fmt::format("{}.{}.log", kFilePrefix, utc_day(unix_seconds));
}

std::size_t prune_log_files(const std::filesystem::path& dir, std::size_t keep) {
  // Daily names sort by date, so the newest are the last in name order.
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    std::string prefix = std::string(kFilePrefix) + ".";
    bool daily = name.size() == prefix.size() + 14 && name.starts_with(prefix) && name.ends_with(".log") &&
                 name[prefix.size() + 4] == '-' && name[prefix.size() + 7] == '-';
    if (daily && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  if (files.size() <= keep) return 0;
  std::sort(files.begin(), files.end());
  std::size_t removed = 0;
  for (std::size_t i = 0; i + keep < files.size(); ++i) {
    if (std::filesystem::remove(files[i], ec)) ++removed;
  }
  return removed;
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

Status install(const Options& options) {
  Sink& out = sink();
  rt::MutexLock lock(out.install_mutex);
  if (out.logger.load() != nullptr) {
    return fail("failed to set global default subscriber: a global default trace dispatcher has already been set");
  }
  auto logger = std::make_unique<Logger>();
  logger->options = options;
  if (options.file_dir) {
    logger->file = std::make_unique<FileWriter>(*options.file_dir, options.keep_files);
    if (auto opened = logger->file->open_today(); !opened) {
      return fail("Failed to initialize rolling file appender: " + opened.error());
    }
    logger->file->start();
  }
  out.most_verbose.store(static_cast<int>(options.filter.max_level()));
  // Installed for the life of the process, as the shell expects.
  out.logger.store(logger.release());
  return {};
}

bool installed() { return sink().logger.load() != nullptr; }

bool enabled(Level level) {
  if (level == Level::Off) return false;
  const Sink& out = sink();
  if (out.capture_count.load(std::memory_order_relaxed) > 0) return true;
  return static_cast<int>(level) >= out.most_verbose.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view message) {
  Sink& out = sink();
  Logger* logger = out.logger.load();
  bool passes = logger != nullptr && level >= logger->options.filter.level_for(component_of(message));
  if (out.capture_count.load() > 0) {
    rt::MutexLock lock(out.captures_mutex);
    for (Capture* c : out.captures) c->record(level, message, passes || logger == nullptr);
  }
  if (!passes) return;
  std::string line = format_line(level, message);
  if (logger->options.console) {
    std::string out;
    if (logger->options.colour) {
      std::size_t time_end = line.find(']') + 1;
      out = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}\n", line.substr(0, time_end), colour_of(level),
                        level_label(level), message);
    } else {
      out = line + '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  if (logger->file) logger->file->push(std::move(line));
}

void flush() {
  if (Logger* logger = sink().logger.load(); logger != nullptr && logger->file) logger->file->flush();
}

Capture::Capture(Level min_level) : impl_(new Impl{min_level, {}, {}}) {
  Sink& out = sink();
  rt::MutexLock lock(out.captures_mutex);
  out.captures.push_back(this);
  ++out.capture_count;
}

Capture::~Capture() {
  {
    Sink& out = sink();
    rt::MutexLock lock(out.captures_mutex);
    std::erase(out.captures, this);
    --out.capture_count;
  }
  delete impl_;
}

void Capture::record(Level level, std::string_view message, bool passes) {
  if (!passes || level < impl_->min_level) return;
  rt::MutexLock lock(impl_->mutex);
  impl_->messages.emplace_back(message);
}

std::vector<std::string> Capture::messages() const {
  rt::MutexLock lock(impl_->mutex);
  return impl_->messages;
}

bool Capture::contains(std::string_view needle) const {
  rt::MutexLock lock(impl_->mutex);
  return std::any_of(impl_->messages.begin(), impl_->messages.end(),
                     [&](const std::string& m) { return m.find(needle) != std::string::npos; });
}

// --- masking ---

std::string bounded(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string_view kept = unicode_text::cut_bytes(text, max_bytes);
  return fmt::format("{}…[+{} bytes]", kept, text.size() - kept.size());
}

std::string mask_secret(std::string_view secret) { return secret.empty() ? std::string() : std::string(kMask); }

std::string mask_middle(std::string_view secret, std::size_t keep) {
  if (secret.empty()) return {};
  if (secret.size() <= keep * 2 + 4) return std::string(kMask);
  return fmt::format("{}{}{}", secret.substr(0, keep), kMask, secret.substr(secret.size() - keep));
}

bool is_sensitive_name(std::string_view name) {
  static constexpr std::string_view kMarkers[] = {"key", "token", "secret", "password", "passwd",
                                                  "signature", "auth", "credential", "ticket"};
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::string redact_key_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // The key runs back from '=' over name characters.
    std::size_t key_start = eq;
    while (key_start > i) {
      unsigned char c = static_cast<unsigned char>(text[key_start - 1]);
      if (std::isalnum(c) || c == '_' || c == '-' || c == '.') --key_start;
      else break;
    }
    std::string_view key = text.substr(key_start, eq - key_start);
    std::size_t value_end = eq + 1;
    while (value_end < text.size()) {
      char c = text[value_end];
      if (c == '&' || c == '"' || c == '\'' || c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) break;
      ++value_end;
    }
    out.append(text.substr(i, eq + 1 - i));
    if (!key.empty() && is_sensitive_name(key) && value_end > eq + 1) {
      out.append(kRedacted);
    } else {
      out.append(text.substr(eq + 1, value_end - eq - 1));
    }
    i = value_end;
  }
  return out;
}

}  // namespace logging
