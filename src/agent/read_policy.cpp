#include "agent/read_policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "agent/path_utils.hpp"
#include "base/fs_util.hpp"

namespace agent::read_policy {
namespace {

namespace fs = std::filesystem;
using Kind = fs_safe::SafeOpenError::Kind;

// Below the home folder: the key folders and files, the secret stores and
// the browsers' profiles.
constexpr std::string_view kHomePlaces[] = {
    ".ssh", ".gnupg", ".aws", ".azure", ".config/gcloud", ".kube", ".docker/config.json", ".netrc", ".pgpass",
    // keyrings and password stores
    ".local/share/keyrings", ".local/share/kwalletd", ".kde/share/apps/kwallet", ".kde4/share/apps/kwallet",
    ".gnome2/keyrings", ".password-store",
    // browsers' profiles, of the distributions' packages, snaps and flatpaks
    ".mozilla", ".config/google-chrome", ".config/google-chrome-beta", ".config/google-chrome-unstable",
    ".config/chromium", ".config/BraveSoftware", ".config/microsoft-edge", ".config/microsoft-edge-beta",
    ".config/microsoft-edge-dev", ".config/vivaldi", ".config/opera", "snap/firefox", "snap/chromium",
    ".var/app/org.mozilla.firefox", ".var/app/com.google.Chrome", ".var/app/org.chromium.Chromium",
    ".var/app/com.brave.Browser", ".var/app/com.microsoft.Edge",
    // the Codex agent's sign-in, which the program's Codex runtime uses
    ".codex"};
// The same places where the XDG folders are elsewhere than their defaults.
constexpr std::string_view kConfigHomePlaces[] = {
    "gcloud", "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium", "BraveSoftware",
    "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev", "vivaldi", "opera"};
constexpr std::string_view kDataHomePlaces[] = {"keyrings", "kwalletd"};
// Variables that move one of these stores; KUBECONFIG may list several files.
constexpr std::string_view kPlaceVariables[] = {
    "GNUPGHOME", "CLOUDSDK_CONFIG", "AZURE_CONFIG_DIR", "DOCKER_CONFIG",     "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_CONFIG_FILE", "PASSWORD_STORE_DIR", "NETRC",  "PGPASSFILE", "CODEX_HOME", "KUBECONFIG"};

std::optional<fs::path> env_path(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

std::vector<fs::path> protected_places(const fs::path& data_dir) {
  std::vector<fs::path> places{"/proc"};
  if (auto home = path_utils::home_dir()) {
    for (auto place : kHomePlaces) places.push_back(*home / place);
  }
  if (auto config_home = env_path("XDG_CONFIG_HOME")) {
    for (auto place : kConfigHomePlaces) places.push_back(*config_home / place);
  }
  if (auto data_home = env_path("XDG_DATA_HOME")) {
    for (auto place : kDataHomePlaces) places.push_back(*data_home / place);
  }
  for (auto name : kPlaceVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) continue;
    std::string_view list = value;
    while (!list.empty()) {
      std::size_t end = name == "KUBECONFIG" ? list.find(':') : std::string_view::npos;
      std::string_view item = list.substr(0, end);
      if (!item.empty()) places.emplace_back(std::string(item));
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
  }
  // The program's own sign-in of the Codex agent.
  if (!data_dir.empty()) places.push_back(data_dir / "codex" / "managed-home");
  std::vector<fs::path> out;
  for (const auto& place : places) {
    if (place.is_relative()) continue;  // a variable with a relative path names nothing we can tell
    for (auto& spelling : spellings(place)) out.push_back(std::move(spelling));
  }
  return out;
}

bool is_config_name(const fs::path& name) {
  std::string text = name.string();
  return text == "config.json" || (text.starts_with(".config.") && text.ends_with(".tmp"));
}

Place place_of_spellings(const std::vector<fs::path>& targets, const fs::path& data_dir) {
  for (const auto& place : protected_places(data_dir)) {
    for (const auto& target : targets) {
      if (path_utils::is_path_within(target, place)) return Place::Protected;
    }
  }
  if (data_dir.empty()) return Place::Ordinary;
  const std::vector<fs::path> dirs = spellings(data_dir);
  const std::vector<fs::path> backups = spellings(data_dir / ".backups");
  for (const auto& target : targets) {
    const fs::path parent = target.parent_path();
    for (const auto& dir : dirs) {
      if (parent == dir && is_config_name(target.filename())) return Place::ConfigFile;
    }
    for (const auto& dir : backups) {
      if (path_utils::is_path_within(target, dir) && target != dir) return Place::ConfigFile;
    }
  }
  return Place::Ordinary;
}

// The path below the data directory when it lies in the memory or skills tree.
std::optional<fs::path> tree_relative(const fs::path& path, const fs::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  const fs::path p = absolute_normal(path);
  const fs::path dir = absolute_normal(data_dir);
  if (!path_utils::is_path_within(p, dir / "memory") && !path_utils::is_path_within(p, dir / "skills")) {
    return std::nullopt;
  }
  return p.lexically_relative(dir);
}

// Where the open file really is, as the system names its descriptor.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path link = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return link;
}

Failure refused(std::string_view text) { return Failure{std::nullopt, std::string(text)}; }
Failure open_failure(fs_safe::SafeOpenError error) { return Failure{std::move(error), {}}; }
fs_safe::SafeOpenError symlink_error() {
  fs_safe::SafeOpenError error;
  error.kind = Kind::Symlink;
  return error;
}

// The checks before the open, the open, and the checks of what it reached.
std::expected<std::pair<fs_safe::SafeFile, Place>, Failure> open_checked(const fs::path& path,
                                                                         const fs::path& data_dir,
                                                                         std::optional<std::uint64_t> max_size,
                                                                         bool config_allowed) {
  auto verdict = [&](Place place) -> std::optional<Failure> {
    if (place == Place::Protected) return refused(kProtectedText);
    if (place == Place::ConfigFile && !config_allowed) return refused(kConfigFileText);
    return std::nullopt;
  };
  Place place = place_of(path, data_dir);
  if (auto no = verdict(place)) return std::unexpected(std::move(*no));
  const auto tree = tree_relative(path, data_dir);
  if (tree && has_link_in_tree(path, data_dir)) return std::unexpected(open_failure(symlink_error()));
  auto file = fs_safe::open_read_safe(path, max_size);
  if (!file) return std::unexpected(open_failure(*file.error));
  if (auto reached = opened_path(file->fd())) {
    // A link swapped in after the checks leads elsewhere than they looked.
    if (tree) {
      std::error_code ec;
      fs::path expected = fs::weakly_canonical(data_dir, ec) / *tree;
      if (ec || *reached != expected) return std::unexpected(open_failure(symlink_error()));
    }
    Place now = place_of_spellings({*reached}, data_dir);
    if (auto no = verdict(now)) return std::unexpected(std::move(*no));
    if (now == Place::ConfigFile) place = now;
  }
  return std::pair<fs_safe::SafeFile, Place>{std::move(*file), place};
}

}  // namespace

std::vector<fs::path> spellings(const fs::path& path) {
  std::vector<fs::path> out{absolute_normal(path)};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(out.front(), ec);
  if (!ec && resolved != out.front()) out.push_back(resolved);
  if (auto target = fs_safe::canonical_target(out.front())) {
    if (*target != out.front()) out.push_back(*target);
  }
  return out;
}

Place place_of(const fs::path& path, const fs::path& data_dir) { return place_of_spellings(spellings(path), data_dir); }

bool has_link_in_tree(const fs::path& path, const fs::path& data_dir) {
  auto rel = tree_relative(path, data_dir);
  if (!rel) return false;
  fs::path at = absolute_normal(data_dir);
  for (const auto& part : *rel) {
    at /= part;
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) return false;  // what is missing leads nowhere
    if (S_ISLNK(status.st_mode)) return true;
  }
  return false;
}

std::expected<Contents, Failure> read(const fs::path& path, const fs::path& data_dir, const ReadOptions& options) {
  auto opened = open_checked(path, data_dir, options.max_size, options.config_masked);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [file, place] = *opened;
  auto bytes = fs_util::read_all(file.fd(), options.max_size ? static_cast<std::size_t>(*options.max_size)
                                                             : fs_util::kAnySize);
  if (!bytes) {
    fs_safe::SafeOpenError error;
    error.kind = Kind::Io;
    error.detail = bytes.error();
    return std::unexpected(open_failure(std::move(error)));
  }
  if (options.utf8) {
    if (auto problem = fs_safe::utf8_problem(*bytes)) return std::unexpected(open_failure(std::move(*problem)));
  }
  return Contents{std::move(*bytes), place};
}

std::expected<fs_safe::SafeFile, Failure> open(const fs::path& path, const fs::path& data_dir,
                                               std::optional<std::uint64_t> max_size) {
  auto opened = open_checked(path, data_dir, max_size, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->first);
}

}  // namespace agent::read_policy
