#include "agent/read_policy.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "agent/path_utils.hpp"
#include "base/fs_util.hpp"

namespace agent::read_policy {
namespace {

namespace fs = std::filesystem;
using Kind = fs_safe::SafeOpenError::Kind;

// Where a store lies: below the home; below an XDG folder, at its default
// place and where its variable moves it; below the program's data folder;
// where a variable names it (a folder, with `below` inside it); or at a fixed
// place of the system.
enum class Under { Home, ConfigHome, DataHome, RuntimeDir, DataDir, Variable, VariableList, Root };

struct Store {
  Under under;
  std::string_view where;  // the path below it, or the variable's name; a "*" in the last component is any text
  std::string_view why;
  std::string_view below = {};
};

// Every store the policy keeps from the model, and why. A store that a
// variable can move has a row for the variable too.
constexpr Store kStores[] = {
    // Keys and logins.
    {Under::Home, ".ssh", "SSH private keys and the hosts they open"},
    {Under::Home, ".gnupg", "OpenPGP secret keys"},
    {Under::Variable, "GNUPGHOME", "moves ~/.gnupg"},
    {Under::Home, ".netrc", "the logins curl, ftp and git send to servers"},
    {Under::Variable, "NETRC", "moves ~/.netrc"},
    {Under::Home, ".pgpass", "PostgreSQL passwords"},
    {Under::Variable, "PGPASSFILE", "moves ~/.pgpass"},
    // Keyrings and password stores.
    {Under::DataHome, "keyrings", "GNOME Keyring's stores"},
    {Under::DataHome, "kwalletd", "KWallet's stores"},
    {Under::Home, ".kde/share/apps/kwallet", "older KWallet stores"},
    {Under::Home, ".kde4/share/apps/kwallet", "older KWallet stores"},
    {Under::Home, ".gnome2/keyrings", "older GNOME keyrings"},
    {Under::Home, ".password-store", "pass's passwords"},
    {Under::Variable, "PASSWORD_STORE_DIR", "moves ~/.password-store"},
    // Cloud tools.
    {Under::Home, ".aws", "AWS access keys"},
    {Under::Variable, "AWS_SHARED_CREDENTIALS_FILE", "moves ~/.aws/credentials"},
    {Under::Variable, "AWS_CONFIG_FILE", "moves ~/.aws/config, which may hold keys"},
    {Under::Home, ".azure", "Azure CLI tokens"},
    {Under::Variable, "AZURE_CONFIG_DIR", "moves ~/.azure"},
    {Under::ConfigHome, "gcloud", "Google Cloud credentials"},
    {Under::Variable, "CLOUDSDK_CONFIG", "moves the gcloud folder"},
    {Under::Home, ".kube", "Kubernetes clusters' credentials"},
    {Under::VariableList, "KUBECONFIG", "names the Kubernetes credential files"},
    {Under::Home, ".s3cfg", "s3cmd's access keys"},
    {Under::Home, ".boto", "boto's and gsutil's keys"},
    {Under::Variable, "BOTO_CONFIG", "moves ~/.boto"},
    {Under::ConfigHome, "rclone/rclone.conf", "rclone's remotes with their passwords and tokens"},
    {Under::Variable, "RCLONE_CONFIG", "moves rclone.conf"},
    {Under::Home, ".terraform.d/credentials.tfrc.json", "Terraform Cloud tokens"},
    {Under::Home, ".oci", "Oracle Cloud API keys"},
    {Under::ConfigHome, "doctl", "DigitalOcean tokens"},
    // Container registries.
    {Under::Home, ".docker/config.json", "Docker's registry logins"},
    {Under::Variable, "DOCKER_CONFIG", "moves ~/.docker"},
    {Under::ConfigHome, "containers/auth.json", "Podman's, Buildah's and Skopeo's registry logins"},
    {Under::RuntimeDir, "containers/auth.json", "the same logins for this session"},
    {Under::Variable, "REGISTRY_AUTH_FILE", "moves containers/auth.json"},
    // Version control and package managers.
    {Under::Home, ".git-credentials", "git's stored passwords and tokens"},
    {Under::ConfigHome, "git/credentials", "git's stored passwords and tokens"},
    {Under::ConfigHome, "gh/hosts.yml", "the GitHub CLI's tokens"},
    {Under::Variable, "GH_CONFIG_DIR", "moves the GitHub CLI's folder", "hosts.yml"},
    {Under::Home, ".npmrc", "npm's registry tokens"},
    {Under::Variable, "NPM_CONFIG_USERCONFIG", "moves ~/.npmrc"},
    {Under::Home, ".yarnrc.yml", "Yarn's registry tokens"},
    {Under::Home, ".pypirc", "PyPI upload tokens"},
    {Under::Home, ".cargo/credentials*", "crates.io tokens"},
    {Under::Variable, "CARGO_HOME", "moves ~/.cargo", "credentials*"},
    {Under::Home, ".gem/credentials", "RubyGems API keys"},
    {Under::Home, ".m2/settings*.xml", "Maven's server passwords and their master password"},
    {Under::Home, ".gradle/gradle.properties", "Gradle's repository passwords and signing keys"},
    {Under::Variable, "GRADLE_USER_HOME", "moves ~/.gradle", "gradle.properties"},
    // Mail clients.
    {Under::Home, ".thunderbird", "Thunderbird's mail and saved passwords"},
    {Under::Home, "snap/thunderbird", "Thunderbird's mail and saved passwords (snap)"},
    {Under::Home, ".var/app/org.mozilla.Thunderbird", "Thunderbird's mail and saved passwords (flatpak)"},
    // Shells' and interpreters' histories: commands with passwords and tokens typed in them.
    {Under::Home, ".bash_history", "bash's history"},
    {Under::Variable, "HISTFILE", "moves the shell's history"},
    {Under::Home, ".zsh_history", "zsh's history"},
    {Under::DataHome, "fish/fish_history", "fish's history"},
    {Under::Home, ".python_history", "Python's history"},
    {Under::Home, ".psql_history", "psql's history, passwords set with \\password among it"},
    {Under::Variable, "PSQL_HISTORY", "moves ~/.psql_history"},
    {Under::Home, ".mysql_history", "the MySQL client's history"},
    {Under::Variable, "MYSQL_HISTFILE", "moves ~/.mysql_history"},
    // Browsers' profiles: saved passwords, cookies, history; of the
    // distributions' packages, snaps and flatpaks.
    {Under::Home, ".mozilla", "Firefox's profiles"},
    {Under::ConfigHome, "google-chrome", "Chrome's profiles"},
    {Under::ConfigHome, "google-chrome-beta", "Chrome's profiles"},
    {Under::ConfigHome, "google-chrome-unstable", "Chrome's profiles"},
    {Under::ConfigHome, "chromium", "Chromium's profiles"},
    {Under::ConfigHome, "BraveSoftware", "Brave's profiles"},
    {Under::ConfigHome, "microsoft-edge", "Edge's profiles"},
    {Under::ConfigHome, "microsoft-edge-beta", "Edge's profiles"},
    {Under::ConfigHome, "microsoft-edge-dev", "Edge's profiles"},
    {Under::ConfigHome, "vivaldi", "Vivaldi's profiles"},
    {Under::ConfigHome, "opera", "Opera's profiles"},
    {Under::Home, "snap/firefox", "Firefox's profiles (snap)"},
    {Under::Home, "snap/chromium", "Chromium's profiles (snap)"},
    {Under::Home, ".var/app/org.mozilla.firefox", "Firefox's profiles (flatpak)"},
    {Under::Home, ".var/app/com.google.Chrome", "Chrome's profiles (flatpak)"},
    {Under::Home, ".var/app/org.chromium.Chromium", "Chromium's profiles (flatpak)"},
    {Under::Home, ".var/app/com.brave.Browser", "Brave's profiles (flatpak)"},
    {Under::Home, ".var/app/com.microsoft.Edge", "Edge's profiles (flatpak)"},
    // The Codex agent's sign-ins, which the program's Codex runtime uses.
    {Under::Home, ".codex", "the Codex agent's sign-in"},
    {Under::Variable, "CODEX_HOME", "moves ~/.codex"},
    {Under::DataDir, "codex/managed-home", "the program's own sign-in of the Codex agent"},
    // Every process's memory, environment and open files, this program's keys among them.
    {Under::Root, "/proc", "every process's memory and environment"},
};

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

// The folders a row is below: an XDG folder at its default place and where
// its variable moves it.
std::vector<fs::path> bases(Under under, const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  auto xdg = [&](const char* variable, const char* default_below_home) {
    if (home) out.push_back(*home / default_below_home);
    if (auto moved = env_path(variable)) out.push_back(*moved);
  };
  switch (under) {
    case Under::Home:
      if (home) out.push_back(*home);
      break;
    case Under::ConfigHome: xdg("XDG_CONFIG_HOME", ".config"); break;
    case Under::DataHome: xdg("XDG_DATA_HOME", ".local/share"); break;
    case Under::RuntimeDir:
      if (auto runtime = env_path("XDG_RUNTIME_DIR")) {
        out.push_back(*runtime);
      } else {
        out.push_back(fs::path("/run/user") / std::to_string(::getuid()));
      }
      break;
    default: break;
  }
  return out;
}

// Every place of the table, as written; relative ones (from a variable) name
// nothing that can be told.
std::vector<fs::path> store_places(const fs::path& data_dir) {
  const auto home = path_utils::home_dir();
  std::vector<fs::path> places;
  for (const auto& store : kStores) {
    switch (store.under) {
      case Under::Root: places.emplace_back(std::string(store.where)); break;
      case Under::DataDir:
        if (!data_dir.empty()) places.push_back(data_dir / store.where);
        break;
      case Under::Variable:
      case Under::VariableList: {
        const char* value = std::getenv(std::string(store.where).c_str());
        if (value == nullptr) break;
        std::string_view list = value;
        while (!list.empty()) {
          std::size_t end = store.under == Under::VariableList ? list.find(':') : std::string_view::npos;
          std::string_view item = list.substr(0, end);
          if (!item.empty()) places.push_back(store.below.empty() ? fs::path(item) : fs::path(item) / store.below);
          list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        }
        break;
      }
      default:
        for (const auto& base : bases(store.under, home)) places.push_back(base / store.where);
    }
  }
  std::erase_if(places, [](const fs::path& place) { return place.is_relative(); });
  return places;
}

std::vector<fs::path> protected_places(const fs::path& data_dir) {
  std::vector<fs::path> out;
  for (const auto& place : store_places(data_dir)) {
    for (auto& spelling : spellings(place)) out.push_back(std::move(spelling));
  }
  return out;
}

// A name against a last component with at most one "*".
bool name_matches(std::string_view pattern, std::string_view name) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// `target` is `place` or lies below it, compared component by component.
bool within(const fs::path& target, const fs::path& place) {
  auto t = target.begin();
  for (auto p = place.begin(); p != place.end(); ++p, ++t) {
    if (p->empty()) {  // a trailing separator
      --t;
      continue;
    }
    if (t == target.end()) return false;
    const bool last = std::next(p) == place.end() || std::next(p)->empty();
    if (last ? !name_matches(p->native(), t->native()) : *p != *t) return false;
  }
  return true;
}

bool within_any(const fs::path& target, const Vouched& folders) {
  for (const auto& folder : folders) {
    for (const auto& spelling : spellings(folder)) {
      if (within(target, spelling)) return true;
    }
  }
  return false;
}

bool is_config_name(const fs::path& name) {
  std::string text = name.string();
  return text == "config.json" || (text.starts_with(".config.") && text.ends_with(".tmp"));
}

Place place_of_spellings(const std::vector<fs::path>& targets, const fs::path& data_dir, const Vouched& vouched) {
  for (const auto& place : protected_places(data_dir)) {
    for (const auto& target : targets) {
      if (within(target, place) && !within_any(target, vouched)) return Place::Protected;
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
      if (within(target, dir) && target != dir) return Place::ConfigFile;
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

// Where the open file really is, as the system names its descriptor. For a
// file with one name that is the file's place, whatever path reached it.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path link = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return link;
}

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

void add_identity(const fs::path& path, std::vector<Identity>& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back({st.st_dev, st.st_ino});
}

// The regular files directly in `folder` whose names `pattern` matches.
void add_matching(const fs::path& folder, std::string_view pattern, std::vector<Identity>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name_matches(pattern, name)) add_identity(folder / entry->d_name, out);
  }
  ::closedir(dir);
}

// The files the table names one by one (a folder's files are not listed: a
// file of several names is refused anyway, this only says which it is).
std::vector<Identity> protected_files(const fs::path& data_dir) {
  std::vector<Identity> out;
  for (const auto& place : store_places(data_dir)) {
    const std::string name = place.filename().string();
    if (name.find('*') != std::string::npos) {
      add_matching(place.parent_path(), name, out);
    } else {
      add_identity(place, out);
    }
  }
  return out;
}

// config.json, its half-written copies and its backups.
std::vector<Identity> config_files(const fs::path& data_dir) {
  std::vector<Identity> out;
  if (data_dir.empty()) return out;
  add_identity(data_dir / "config.json", out);
  add_matching(data_dir, ".config.*.tmp", out);
  add_matching(data_dir / ".backups", "*", out);
  return out;
}

bool holds(const std::vector<Identity>& files, const Identity& id) {
  return std::find(files.begin(), files.end(), id) != files.end();
}

Failure refused(std::string_view text) { return Failure{std::nullopt, std::string(text)}; }
Failure open_failure(fs_safe::SafeOpenError error) { return Failure{std::move(error), {}}; }
fs_safe::SafeOpenError error_of(Kind kind, std::string detail = {}) {
  fs_safe::SafeOpenError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

std::optional<Failure> verdict(Place place, bool config_allowed) {
  if (place == Place::Protected) return refused(kProtectedText);
  if (place == Place::ConfigFile && !config_allowed) return refused(kConfigFileText);
  return std::nullopt;
}

// The checks before the open, the open, and the checks of what it reached.
std::expected<std::pair<fs_safe::SafeFile, Place>, Failure> open_checked(const fs::path& path,
                                                                         const fs::path& data_dir,
                                                                         std::optional<std::uint64_t> max_size,
                                                                         bool config_allowed, const fs_safe::Roots& roots,
                                                                         const Vouched& vouched,
                                                                         const fs_safe::RaceHook& race) {
  const Place named = place_of(path, data_dir, vouched);
  if (auto no = verdict(named, config_allowed)) return std::unexpected(std::move(*no));
  const auto tree = tree_relative(path, data_dir);
  if (tree && has_link_in_tree(path, data_dir)) return std::unexpected(open_failure(error_of(Kind::Symlink)));
  auto file = fs_safe::open_read_safe(path, max_size, roots, race);
  if (!file) return std::unexpected(open_failure(*file.error));
  if (tree) {
    // A link swapped in after the checks leads elsewhere than they looked.
    if (auto reached = opened_path(file->fd())) {
      std::error_code ec;
      if (*reached != fs::weakly_canonical(data_dir, ec) / *tree || ec) {
        return std::unexpected(open_failure(error_of(Kind::Symlink)));
      }
    }
  }
  auto judged = judge(file->fd(), data_dir, vouched);
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (auto no = verdict(*judged, config_allowed)) return std::unexpected(std::move(*no));
  // Masked when either the name or the file says it is a configuration file.
  const Place place = named == Place::ConfigFile ? named : *judged;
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

Place place_of(const fs::path& path, const fs::path& data_dir, const Vouched& vouched) {
  return place_of_spellings(spellings(path), data_dir, vouched);
}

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

std::expected<Place, Failure> judge(int fd, const fs::path& data_dir, const Vouched& vouched) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(open_failure(error_of(Kind::Io, std::strerror(errno))));
  if (!S_ISREG(status.st_mode)) return std::unexpected(open_failure(error_of(Kind::NotRegularFile)));
  Place place = Place::Ordinary;
  // With one name, where the descriptor leads is what the file is.
  if (auto reached = opened_path(fd)) {
    place = place_of_spellings({*reached}, data_dir, vouched);
    if (place == Place::Protected) return std::unexpected(refused(kProtectedText));
  }
  if (status.st_nlink <= 1) return place;
  // With several, the name it was reached by says nothing: which file it is does.
  const Identity id{status.st_dev, status.st_ino};
  if (holds(config_files(data_dir), id)) return Place::ConfigFile;
  if (holds(protected_files(data_dir), id)) return std::unexpected(refused(kProtectedText));
  return std::unexpected(refused(kHardLinkedText));
}

std::expected<Contents, Failure> read(const fs::path& path, const fs::path& data_dir, const ReadOptions& options) {
  auto opened = open_checked(path, data_dir, options.max_size, options.config_masked, options.roots, {}, options.race);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [file, place] = *opened;
  auto bytes = fs_util::read_all(file.fd(), options.max_size ? static_cast<std::size_t>(*options.max_size)
                                                             : fs_util::kAnySize);
  if (!bytes) return std::unexpected(open_failure(error_of(Kind::Io, bytes.error())));
  if (options.utf8) {
    if (auto problem = fs_safe::utf8_problem(*bytes)) return std::unexpected(open_failure(std::move(*problem)));
  }
  return Contents{std::move(*bytes), place};
}

std::expected<fs_safe::SafeFile, Failure> open(const fs::path& path, const fs::path& data_dir,
                                               std::optional<std::uint64_t> max_size, const Vouched& vouched,
                                               const fs_safe::RaceHook& race) {
  auto opened = open_checked(path, data_dir, max_size, false, {}, vouched, race);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->first);
}

}  // namespace agent::read_policy
