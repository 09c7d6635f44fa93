#include "platform/linux/desktop_entries.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

namespace platform::desktop_entries {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string basename_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program of an Exec line: its first word, without quotes or env prefix.
std::string exec_program(std::string_view exec) {
  std::string_view rest = exec;
  for (;;) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    if (!word.empty() && word.front() == '"') {
      word.remove_prefix(1);
      word = word.substr(0, word.find('"'));
    }
    if (word == "env" || word.find('=') != std::string_view::npos) {
      if (end == std::string_view::npos) return {};
      rest.remove_prefix(end);
      continue;
    }
    return std::string(word);
  }
}

}  // namespace

std::optional<DesktopEntry> read_entry(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  entry.id = file.stem().string();
  bool in_main = false, application = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (key == "Type") application = value == "Application";
    else if (key == "Name") entry.name = value;
    else if (key == "StartupWMClass") entry.startup_wm_class = value;
    else if (key == "Exec") entry.exec = exec_program(value);
  }
  // Hidden entries count: they still name their application (helpers, panels).
  if (!application || entry.name.empty()) return std::nullopt;
  return entry;
}

std::vector<std::filesystem::path> application_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home) {
    dirs.emplace_back(std::filesystem::path(data_home) / "applications");
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty()) dirs.emplace_back(std::filesystem::path(dir) / "applications");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<DesktopEntry> match(const std::vector<DesktopEntry>& entries, std::string_view window_class,
                                  std::string_view instance, std::string_view executable) {
  const std::string klass = lower(window_class), inst = lower(instance), exe = lower(basename_of(executable));
  auto named = [&](const std::string& s) { return !s.empty() && (s == klass || s == inst); };
  for (const auto& e : entries) {
    if (named(lower(e.startup_wm_class))) return e;
  }
  for (const auto& e : entries) {
    const std::string id = lower(e.id);
    const auto dot = id.rfind('.');
    if (named(id) || (dot != std::string::npos && named(id.substr(dot + 1)))) return e;
  }
  if (!exe.empty()) {
    for (const auto& e : entries) {
      if (lower(basename_of(e.exec)) == exe) return e;
    }
  }
  return std::nullopt;
}

const std::vector<DesktopEntry>& Installed::entries() const {
  std::call_once(once_, [this] {
    std::set<std::string> seen;
    for (const auto& dir : application_dirs()) {
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".desktop") continue;
        auto entry = read_entry(it->path());
        if (entry && seen.insert(entry->id).second) entries_.push_back(std::move(*entry));
      }
    }
  });
  return entries_;
}

}  // namespace platform::desktop_entries
