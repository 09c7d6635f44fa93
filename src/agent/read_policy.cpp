#include "agent/read_policy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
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
    {Under::Variable, "S3CMD_CONFIG", "moves ~/.s3cfg"},
    {Under::Home, ".boto", "boto's and gsutil's keys"},
    {Under::Variable, "BOTO_CONFIG", "moves ~/.boto"},
    {Under::ConfigHome, "rclone/rclone.conf", "rclone's remotes with their passwords and tokens"},
    {Under::Variable, "RCLONE_CONFIG", "moves rclone.conf"},
    {Under::Home, ".terraform.d/credentials.tfrc.json", "Terraform Cloud tokens"},
    {Under::Home, ".terraformrc", "the Terraform CLI's settings, whose credentials blocks hold Terraform Cloud tokens"},
    {Under::Variable, "TF_CLI_CONFIG_FILE", "moves ~/.terraformrc"},
    {Under::Home, ".oci", "Oracle Cloud API keys"},
    {Under::Variable, "OCI_CLI_CONFIG_FILE", "moves ~/.oci/config, which names the key files and may hold a pass phrase"},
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
    {Under::DataHome, "gem/credentials", "RubyGems API keys where newer RubyGems keeps them"},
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
    {Under::Variable, "PYTHON_HISTORY", "moves ~/.python_history"},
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

// The variables the places are worked out from, beside the table's own.
constexpr std::string_view kBaseVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};

std::optional<std::string> variable_now(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// A path as the comparisons read it: absolute, normal, no separator at the end.
std::string text_of(const fs::path& path) {
  std::string text = absolute_normal(path).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// A name against a last component with at most one "*".
bool name_matches(std::string_view pattern, std::string_view name) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// `target` is `folder` or lies below it (both as `text_of` writes them).
bool under(std::string_view target, std::string_view folder) {
  if (folder == "/") return target.starts_with('/');
  return target.starts_with(folder) && (target.size() == folder.size() || target[folder.size()] == '/');
}

// `folder` with `rest` (empty, or from a separator on) after it.
std::string joined(std::string_view folder, std::string_view rest) {
  if (folder == "/") return rest.empty() ? std::string("/") : std::string(rest);
  return std::string(folder) + std::string(rest);
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const Identity&) const = default;
};

bool holds(const std::vector<Identity>& sorted, const Identity& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// What the system says of an entry or an open file, with the mount it lies
// on where the system tells it.
struct Look {
  mode_t mode = 0;
  std::uint64_t links = 0;
  Identity id;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::optional<std::uint64_t> mount;
};

std::optional<Look> look_at(int dir, const char* path, int flags) {
  struct statx sx {};
  constexpr unsigned kMask =
      STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_MNT_ID;
  if (::statx(dir, path, flags, kMask, &sx) == 0) {
    Look look;
    look.mode = sx.stx_mode;
    look.links = sx.stx_nlink;
    look.id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
    look.size = sx.stx_size;
    look.modified_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
    if ((sx.stx_mask & STATX_MNT_ID) != 0) look.mount = sx.stx_mnt_id;
    return look;
  }
  if (errno != ENOSYS) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir, path, &st, flags) != 0) return std::nullopt;
  Look look;
  look.mode = st.st_mode;
  look.links = st.st_nlink;
  look.id = {st.st_dev, st.st_ino};
  look.size = static_cast<std::uint64_t>(st.st_size);
  look.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return look;
}

std::optional<Look> look_fd(int fd) { return look_at(fd, "", AT_EMPTY_PATH); }
std::optional<Look> look_path(const std::string& path) { return look_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW); }

// Where the open file really is, as the system names its descriptor. For a
// file with one name that is the file's place, whatever path reached it.
std::optional<fs::path> opened_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return fs::path(std::move(target));
}

// A folder on the way to a place as `current` compares it: the entry it is,
// and its modification time, which every entry made, removed or renamed in
// it sets (its change time moves with a mere chmod, which the program's own
// folder gets at every look-up).
struct Stamp {
  Identity id;
  mode_t type = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

Stamp stamp_of(const struct stat& st) { return {{st.st_dev, st.st_ino}, st.st_mode & S_IFMT, ns_of(st.st_mtim)}; }

std::optional<Stamp> stamp_now(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// The file system sets times from a clock that moves in ticks: a change made
// in the tick of the look may leave the time the look saw. A stamp that
// recent cannot tell, and the places are worked out again at the next look.
constexpr std::int64_t kTimeTickNs = 50'000'000;

// A mount as the system lists it: the folder of its file system it shows,
// and where.
struct Mount {
  std::uint64_t id = 0;
  dev_t dev = 0;
  std::string root;
  std::string point;
};

// The mount table's fields write a space, a tab, a line feed and a backslash
// as octal escapes.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

constexpr std::size_t kMaxMountTable = 8u << 20;

std::vector<Mount> read_mounts() {
  std::vector<Mount> out;
  auto text = fs_util::read_file(fs::path("/proc/self/mountinfo"), kMaxMountTable);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view fields[5];
    std::size_t n = 0;
    while (n < 5 && !line.empty()) {
      std::size_t space = line.find(' ');
      fields[n++] = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (n < 5) continue;
    Mount mount;
    unsigned major = 0, minor = 0;
    if (std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &major, &minor) != 2) continue;
    mount.id = std::strtoull(std::string(fields[0]).c_str(), nullptr, 10);
    mount.dev = makedev(major, minor);
    mount.root = unescaped(fields[3]);
    mount.point = unescaped(fields[4]);
    out.push_back(std::move(mount));
  }
  return out;
}

Failure refused(std::string_view text) { return Failure{std::nullopt, std::string(text)}; }
Failure open_failure(fs_safe::SafeOpenError error) { return Failure{std::move(error), {}}; }
fs_safe::SafeOpenError error_of(Kind kind, std::string detail = {}) {
  fs_safe::SafeOpenError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}
fs_safe::SafeOpenError from_errno(int err) {
  if (err == ENOENT) return error_of(Kind::NotFound);
  if (err == ELOOP) return error_of(Kind::Symlink);
  fs_safe::SafeOpenError error = error_of(Kind::Io, std::strerror(err));
  error.error_number = err;
  return error;
}

std::optional<Failure> verdict(Place place, bool config_allowed) {
  if (place == Place::Protected) return refused(kProtectedText);
  if (place == Place::ConfigFile && !config_allowed) return refused(kConfigFileText);
  return std::nullopt;
}

bool is_config_name(std::string_view name) {
  return name == "config.json" || (name.starts_with(".config.") && name.ends_with(".tmp"));
}

// The regular files directly in `folder` whose names `pattern` matches.
void add_matching(const fs::path& folder, std::string_view pattern, std::vector<Identity>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !name_matches(pattern, name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) out.push_back({st.st_dev, st.st_ino});
  }
  ::closedir(dir);
}

// config.json, its half-written copies and its backups: they change with
// every save, so they are looked up when a file of several names is met.
std::vector<Identity> config_files(const fs::path& data_dir) {
  std::vector<Identity> out;
  if (data_dir.empty()) return out;
  struct stat st {};
  if (::stat((data_dir / "config.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back({st.st_dev, st.st_ino});
  add_matching(data_dir, ".config.*.tmp", out);
  add_matching(data_dir / ".backups", "*", out);
  std::sort(out.begin(), out.end());
  return out;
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

// One look per path while the places are worked out: the places share most
// of the folders on their way, and most places are missing, which one
// listing of the folder they would be in tells for all of them.
class Looks {
 public:
  const std::optional<struct stat>& lstat(const std::string& path) {
    auto [it, fresh] = seen_.try_emplace(path);
    if (fresh && !listed_missing(path)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) it->second = st;
    }
    return it->second;
  }

  const std::string* resolved(const std::string& path) const {
    auto it = resolved_.find(path);
    return it == resolved_.end() ? nullptr : &it->second;
  }
  void remember(const std::string& path, std::string resolved) { resolved_.emplace(path, std::move(resolved)); }

  // Lists `folder` for the lookups below it. Taken after the folder's own
  // stamp: a name made later changes the folder's time.
  void list(const std::string& folder) {
    if (listings_.contains(folder)) return;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace(entry->d_name);
    ::closedir(dir);
    listings_.emplace(folder, std::move(names));
  }

 private:
  // Missing by a listing of its folder, or below a folder already missing.
  bool listed_missing(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string folder = path.substr(0, slash);
    if (auto seen = seen_.find(folder); seen != seen_.end() && !seen->second) return true;
    auto listing = listings_.find(folder);
    return listing != listings_.end() && !listing->second.contains(path.substr(slash + 1));
  }

  std::unordered_map<std::string, std::optional<struct stat>> seen_;
  std::unordered_map<std::string, std::set<std::string>> listings_;
  std::unordered_map<std::string, std::string> resolved_;
};

// A path as the table's texts are written: absolute (from the working
// folder when relative), "." and ".." taken out, no separator doubled or at
// the end. Plain text: the table has a few hundred of them.
std::string normal_text(std::string_view path) {
  std::string absolute;
  if (!path.starts_with('/')) {
    std::error_code ec;
    absolute = fs::current_path(ec).string() + "/";
  }
  absolute += path;
  std::vector<std::string_view> parts;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

std::string parent_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash));
}

std::string_view name_text(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string child_text(std::string_view folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : std::string(folder) + "/" + std::string(name);
}

// `path` (a normal text) with its links resolved: each folder on the way
// looked at once (and resolved once for all the places below it); past the
// first that is missing the rest stays as written.
std::string resolved(const std::string& path, Looks& looks) {
  if (path == "/") return path;
  if (const std::string* known = looks.resolved(path)) return *known;
  const std::string parent = parent_text(path);
  std::string out = path;
  const bool plain_way = resolved(parent, looks) == parent;
  // Nothing lies below a folder that is missing.
  const bool link = plain_way && looks.lstat(parent) && looks.lstat(path) && S_ISLNK(looks.lstat(path)->st_mode);
  if (!plain_way || link) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (!ec) out = text_of(canonical);
  }
  looks.remember(path, out);
  return out;
}

}  // namespace

struct Protected::Table {
  struct Spelled {
    std::string text;
    bool glob = false;  // its last name holds a "*"
  };

  fs::path data_dir;
  std::string canonical_data_dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
  std::vector<Spelled> places;
  std::vector<Identity> folders;  // sorted
  std::vector<Identity> files;    // sorted
  std::vector<std::string> data_dirs;
  std::vector<std::string> backups;
  std::vector<std::pair<std::string, std::optional<Stamp>>> stamps;
  bool unsettled = false;  // a stamp too recent to tell a later change
  fs_util::UniqueFd mount_events;  // /proc/self/mountinfo, which tells of every mount and unmount
  mutable std::atomic<bool> stale{false};
  // The mount table as last read, with the descriptor that tells when it
  // changed since (a mount's number is given again once it is unmounted).
  struct MountTable {
    fs_util::UniqueFd changes;
    std::vector<Mount> mounts;
  };
  mutable rt::Mutex mounts_mutex;
  mutable std::shared_ptr<const MountTable> mount_table GUARDED_BY(mounts_mutex);

  std::shared_ptr<const MountTable> mounts_now() const EXCLUDES(mounts_mutex) {
    rt::MutexLock lock(mounts_mutex);
    if (mount_table && mount_table->changes.valid()) {
      pollfd events{mount_table->changes.get(), POLLPRI, 0};
      if (::poll(&events, 1, 0) == 0) return mount_table;
    }
    auto fresh = std::make_shared<MountTable>();
    fresh->changes = fs_util::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    fresh->mounts = read_mounts();
    mount_table = fresh;
    return fresh;
  }

  const std::optional<std::string>& variable(std::string_view name) const {
    static const std::optional<std::string> kUnset;
    for (const auto& [n, value] : variables) {
      if (n == name) return value;
    }
    return kUnset;
  }

  bool within(std::string_view target, const Spelled& place) const {
    if (!place.glob) return under(target, place.text);
    const std::size_t slash = place.text.rfind('/');
    const std::string_view folder = std::string_view(place.text).substr(0, slash == 0 ? 1 : slash);
    const std::string_view pattern = std::string_view(place.text).substr(slash + 1);
    if (!under(target, folder) || target.size() == folder.size()) return false;
    std::string_view rest = target.substr(folder == "/" ? 1 : folder.size() + 1);
    return name_matches(pattern, rest.substr(0, rest.find('/')));
  }

  // The other spellings `reached` has through the mount `mount` shows it on:
  // where the same folder of that file system shows elsewhere (a bind mount's
  // source, or another bind of it).
  std::vector<std::string> mount_spellings(const std::string& reached, std::optional<std::uint64_t> mount) const {
    std::vector<std::string> out;
    if (!mount) return out;
    const auto table = mounts_now();
    const std::vector<Mount>& mounts = table->mounts;
    auto m = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& each) { return each.id == *mount; });
    if (m == mounts.end() || !under(reached, m->point)) return out;
    const std::string inner = joined(m->root, std::string_view(reached).substr(m->point == "/" ? 0 : m->point.size()));
    for (const auto& other : mounts) {
      if (other.dev != m->dev || !under(inner, other.root)) continue;
      std::string spelled =
          joined(other.point, std::string_view(inner).substr(other.root == "/" ? 0 : other.root.size()));
      if (spelled != reached && std::find(out.begin(), out.end(), spelled) == out.end()) out.push_back(std::move(spelled));
    }
    return out;
  }

  Place place_of_texts(const std::vector<std::string>& targets, const Vouched& vouched) const {
    std::vector<std::string> vouched_texts;
    for (const auto& folder : vouched) {
      for (const auto& spelling : read_policy::spellings(folder)) vouched_texts.push_back(text_of(spelling));
    }
    auto is_vouched = [&](const std::string& target) {
      return std::any_of(vouched_texts.begin(), vouched_texts.end(),
                         [&](const std::string& folder) { return under(target, folder); });
    };
    for (const auto& target : targets) {
      for (const auto& place : places) {
        if (within(target, place) && !is_vouched(target)) return Place::Protected;
      }
    }
    for (const auto& target : targets) {
      const std::size_t slash = target.rfind('/');
      const std::string parent = slash == 0 ? std::string("/") : target.substr(0, slash);
      const std::string_view name = std::string_view(target).substr(slash + 1);
      for (const auto& dir : data_dirs) {
        if (parent == dir && is_config_name(name)) return Place::ConfigFile;
      }
      for (const auto& dir : backups) {
        if (under(target, dir) && target != dir) return Place::ConfigFile;
      }
    }
    return Place::Ordinary;
  }

  // A key folder or a store by identity, the entry itself or a folder on its
  // way; folders at or above a vouched folder `reached` lies in are let be.
  bool protected_identity(const std::string& reached, const Identity& id, const Vouched& vouched) const {
    std::vector<std::string> vouched_texts;
    for (const auto& folder : vouched) {
      for (const auto& spelling : read_policy::spellings(folder)) vouched_texts.push_back(text_of(spelling));
    }
    std::string_view vouched_for;
    for (const auto& folder : vouched_texts) {
      if (under(reached, folder) && folder.size() > vouched_for.size()) vouched_for = folder;
    }
    if (vouched_for.empty() && (holds(files, id) || holds(folders, id))) return true;
    for (std::size_t slash = reached.find('/', 1); slash != std::string::npos; slash = reached.find('/', slash + 1)) {
      const std::string folder = reached.substr(0, slash);
      if (!vouched_for.empty() && under(vouched_for, folder)) continue;
      auto look = look_path(folder);
      if (look && holds(folders, look->id)) return true;
    }
    return false;
  }

  std::vector<std::string> texts_of(const std::string& reached, std::optional<std::uint64_t> mount) const {
    std::vector<std::string> texts{reached};
    for (auto& other : mount_spellings(reached, mount)) texts.push_back(std::move(other));
    return texts;
  }
};

Protected::Protected(std::unique_ptr<const Table> table) : table_(std::move(table)) {}
Protected::~Protected() = default;

const fs::path& Protected::data_dir() const { return table_->data_dir; }

std::shared_ptr<const Protected> Protected::take(const fs::path& data_dir) {
  auto table = std::make_unique<Table>();
  // Opened first: a mount made while the places are worked out tells at once.
  table->mount_events = fs_util::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  table->data_dir = data_dir;
  for (auto name : variables()) table->variables.emplace_back(std::string(name), variable_now(name));
  // A value names a place only when it is absolute: a relative one names
  // nothing that can be told.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto& set = table->variable(name);
    if (!set || !set->starts_with('/')) return std::nullopt;
    return normal_text(*set);
  };
  const std::optional<std::string> home = value("HOME");

  // Each place with the folder its row starts from: the folders from there
  // to the place are what `current` looks at again.
  struct Row {
    std::string base;  // empty: a fixed place of the system
    std::string place;
  };
  std::vector<Row> rows;
  auto below = [](const std::string& folder, std::string_view where) { return normal_text(folder + "/" + std::string(where)); };
  auto xdg = [&](const char* variable, const char* default_below_home, std::string_view where) {
    if (home) {
      const std::string base = below(*home, default_below_home);
      rows.push_back({base, below(base, where)});
    }
    if (auto moved = value(variable)) rows.push_back({*moved, below(*moved, where)});
  };
  for (const auto& store : kStores) {
    switch (store.under) {
      case Under::Home:
        if (home) rows.push_back({*home, below(*home, store.where)});
        break;
      case Under::ConfigHome: xdg("XDG_CONFIG_HOME", ".config", store.where); break;
      case Under::DataHome: xdg("XDG_DATA_HOME", ".local/share", store.where); break;
      case Under::RuntimeDir: {
        const std::string runtime = value("XDG_RUNTIME_DIR").value_or("/run/user/" + std::to_string(::getuid()));
        rows.push_back({runtime, below(runtime, store.where)});
        break;
      }
      case Under::DataDir:
        if (!data_dir.empty()) {
          const std::string dir = normal_text(data_dir.string());
          rows.push_back({dir, below(dir, store.where)});
        }
        break;
      case Under::Root: rows.push_back({{}, std::string(store.where)}); break;
      case Under::Variable:
      case Under::VariableList: {
        const auto& set = table->variable(store.where);
        if (!set) break;
        std::string_view list = *set;
        while (!list.empty()) {
          std::size_t end = store.under == Under::VariableList ? list.find(':') : std::string_view::npos;
          std::string_view item = list.substr(0, end);
          if (item.starts_with('/')) {
            const std::string named = normal_text(item);
            rows.push_back({parent_text(named), store.below.empty() ? named : below(named, store.below)});
          }
          list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        }
        break;
      }
    }
  }

  Looks looks;
  std::unordered_set<std::string> stamped;
  auto stamp = [&](const std::string& folder) {
    if (!stamped.insert(folder).second) return;
    const auto& st = looks.lstat(folder);
    table->stamps.emplace_back(folder, st ? std::optional(stamp_of(*st)) : std::nullopt);
  };
  std::unordered_set<std::string> added;
  auto add = [&](std::string text, bool glob) {
    if (added.insert(text).second) table->places.push_back({std::move(text), glob});
  };
  // The folders most places lie in, each stamped and then listed once.
  for (const auto& row : rows) {
    if (row.base.empty() || parent_text(row.place) != row.base) continue;
    stamp(row.base);
    looks.list(row.base);
  }
  for (const auto& [base, place] : rows) {
    const std::string name(name_text(place));
    const bool glob = name.find('*') != std::string::npos;
    const std::string parent = parent_text(place);
    if (!base.empty()) {
      // The base and each folder below it on the way, down to the first
      // that is missing, whose making changes the folder above it.
      stamp(base);
      if (under(parent, base)) {
        bool present = looks.lstat(base).has_value();
        for (std::size_t slash = parent.find('/', base.size() + 1); present && parent.size() > base.size();
             slash = parent.find('/', slash + 1)) {
          const std::string at = parent.substr(0, slash);
          stamp(at);
          present = looks.lstat(at).has_value();
          if (slash == std::string::npos) break;
        }
      }
    }
    add(place, glob);
    const std::string resolved_parent = resolved(parent, looks);
    if (resolved_parent != parent) stamp(resolved_parent);
    if (glob) {
      add(child_text(resolved_parent, name), true);
      add_matching(resolved_parent, name, table->files);
      continue;
    }
    // As its links resolve, and with only its folder's resolved (a link at
    // the place itself, as the safe access reaches it).
    add(resolved(place, looks), false);
    add(child_text(resolved_parent, name), false);
    // What it is, through a link at its name too; a place that is missing
    // from where its folder is looked at is nothing yet.
    std::optional<struct stat> st = looks.lstat(place);
    if ((st && S_ISLNK(st->st_mode)) || (!st && resolved_parent != parent)) {
      struct stat target {};
      st = ::stat(place.c_str(), &target) == 0 ? std::optional(target) : std::nullopt;
    }
    if (st && S_ISDIR(st->st_mode)) table->folders.push_back({st->st_dev, st->st_ino});
    if (st && S_ISREG(st->st_mode)) table->files.push_back({st->st_dev, st->st_ino});
  }
  std::sort(table->folders.begin(), table->folders.end());
  std::sort(table->files.begin(), table->files.end());
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  table->unsettled = std::any_of(table->stamps.begin(), table->stamps.end(), [&](const auto& stamp) {
    return stamp.second && stamp.second->modified_ns + kTimeTickNs > ns_of(now);
  });
  if (!data_dir.empty()) {
    // As `spellings` gives them, from the looks already taken.
    auto spelled = [&](const std::string& written, std::vector<std::string>& out) {
      for (auto each : {written, resolved(written, looks),
                        child_text(resolved(parent_text(written), looks), name_text(written))}) {
        if (std::find(out.begin(), out.end(), each) == out.end()) out.push_back(std::move(each));
      }
    };
    const std::string dir = normal_text(data_dir.string());
    spelled(dir, table->data_dirs);
    spelled(child_text(dir, ".backups"), table->backups);
    table->canonical_data_dir = resolved(dir, looks);
  }
  return std::make_shared<const Protected>(std::move(table));
}

bool Protected::current() const {
  const Table& t = *table_;
  auto stale = [&t] {
    t.stale = true;
    return false;
  };
  if (t.stale || t.unsettled) return false;
  for (const auto& [name, value] : t.variables) {
    if (variable_now(name) != value) return stale();
  }
  if (t.mount_events.valid()) {
    pollfd events{t.mount_events.get(), POLLPRI, 0};
    if (::poll(&events, 1, 0) > 0 && (events.revents & (POLLPRI | POLLERR)) != 0) return stale();
  }
  for (const auto& [path, stamp] : t.stamps) {
    if (stamp_now(path) != stamp) return stale();
  }
  return true;
}

Place Protected::place_of(const fs::path& path, const Vouched& vouched) const {
  std::vector<std::string> targets;
  for (const auto& spelling : spellings(path)) targets.push_back(text_of(spelling));
  return table_->place_of_texts(targets, vouched);
}

bool Protected::has_link_in_tree(const fs::path& path) const { return read_policy::has_link_in_tree(path, data_dir()); }

std::expected<Place, Failure> Protected::judge(int fd, const Vouched& vouched) const {
  const Table& t = *table_;
  auto look = look_fd(fd);
  if (!look) return std::unexpected(open_failure(from_errno(errno)));
  if (!S_ISREG(look->mode)) return std::unexpected(open_failure(error_of(Kind::NotRegularFile)));
  Place place = Place::Ordinary;
  // With one name, where the descriptor leads, and where else its mount
  // shows that folder, is what the file is; so are the folders on its way.
  if (auto reached = opened_path(fd)) {
    const std::string text = text_of(*reached);
    place = t.place_of_texts(t.texts_of(text, look->mount), vouched);
    if (place == Place::Protected || t.protected_identity(text, look->id, vouched)) {
      return std::unexpected(refused(kProtectedText));
    }
  }
  if (look->links <= 1) return place;
  // With several, the name it was reached by says nothing: which file it is does.
  if (holds(config_files(t.data_dir), look->id)) return Place::ConfigFile;
  if (holds(t.files, look->id)) return std::unexpected(refused(kProtectedText));
  return std::unexpected(refused(kHardLinkedText));
}

namespace {

struct JudgedFolder {
  std::optional<fs::path> reached;
  std::optional<std::uint64_t> mount;
};

}  // namespace

// A folder by its name, its mount and its identity and those of the folders on its way.
static std::expected<JudgedFolder, Failure> judged_folder(const Protected::Table& t, int fd) {
  auto look = look_fd(fd);
  if (!look) return std::unexpected(open_failure(from_errno(errno)));
  auto reached = opened_path(fd);
  if (reached) {
    const std::string text = text_of(*reached);
    if (t.place_of_texts(t.texts_of(text, look->mount), {}) == Place::Protected ||
        t.protected_identity(text, look->id, {})) {
      return std::unexpected(refused(kProtectedText));
    }
  }
  return JudgedFolder{std::move(reached), look->mount};
}

std::optional<Failure> Protected::judge_folder(int fd) const {
  auto judged = judged_folder(*table_, fd);
  if (!judged) return std::move(judged.error());
  return std::nullopt;
}

std::expected<fs_safe::SafeFile, Failure> Protected::open(const fs::path& path, std::optional<std::uint64_t> max_size,
                                                          const Vouched& vouched, const fs_safe::RaceHook& race) const {
  const Place named = place_of(path, vouched);
  if (auto no = verdict(named, false)) return std::unexpected(std::move(*no));
  const auto tree = tree_relative(path, data_dir());
  if (tree && has_link_in_tree(path)) return std::unexpected(open_failure(error_of(Kind::Symlink)));
  auto file = fs_safe::open_read_safe(path, max_size, {}, race);
  if (!file) return std::unexpected(open_failure(*file.error));
  if (tree) {
    // A link swapped in after the checks leads elsewhere than they looked.
    if (auto reached = opened_path(file->fd()); reached && text_of(*reached) != text_of(fs::path(table_->canonical_data_dir) / *tree)) {
      return std::unexpected(open_failure(error_of(Kind::Symlink)));
    }
  }
  auto judged = judge(file->fd(), vouched);
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (auto no = verdict(*judged, false)) return std::unexpected(std::move(*no));
  return std::move(*file);
}

std::expected<Contents, Failure> Protected::read(const fs::path& path, const ReadOptions& options) const {
  const Place named = place_of(path);
  if (auto no = verdict(named, options.config_masked)) return std::unexpected(std::move(*no));
  const auto tree = tree_relative(path, data_dir());
  if (tree && has_link_in_tree(path)) return std::unexpected(open_failure(error_of(Kind::Symlink)));
  auto file = fs_safe::open_read_safe(path, options.max_size, options.roots, options.race);
  if (!file) return std::unexpected(open_failure(*file.error));
  if (tree) {
    if (auto reached = opened_path(file->fd()); reached && text_of(*reached) != text_of(fs::path(table_->canonical_data_dir) / *tree)) {
      return std::unexpected(open_failure(error_of(Kind::Symlink)));
    }
  }
  auto judged = judge(file->fd());
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (auto no = verdict(*judged, options.config_masked)) return std::unexpected(std::move(*no));
  auto bytes = fs_util::read_all(file->fd(), options.max_size ? static_cast<std::size_t>(*options.max_size)
                                                              : fs_util::kAnySize);
  if (!bytes) return std::unexpected(open_failure(error_of(Kind::Io, bytes.error())));
  if (options.utf8) {
    if (auto problem = fs_safe::utf8_problem(*bytes)) return std::unexpected(open_failure(std::move(*problem)));
  }
  // Masked when either the name or the file says it is a configuration file.
  return Contents{std::move(*bytes), named == Place::ConfigFile ? named : *judged};
}

std::expected<Folder, Failure> Protected::open_folder(const fs::path& path) const {
  const auto tree = tree_relative(path, data_dir());
  auto names = tree ? fs_util::plain_names(*tree) : std::nullopt;
  if (!names) return std::unexpected(open_failure(error_of(Kind::InvalidPath, "not in the memory or skills tree")));
  // Each folder on the way opened from the one before, never through a link.
  fs_util::UniqueFd folder(::open(data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(open_failure(from_errno(errno)));
  for (const auto& name : *names) {
    fs_util::UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return std::unexpected(open_failure(from_errno(err)));
    }
    folder = std::move(next);
  }
  auto judged = judged_folder(*table_, folder.get());
  if (!judged) return std::unexpected(std::move(judged.error()));
  fs::path reached = judged->reached.value_or(absolute_normal(path));
  return Folder(shared_from_this(), std::move(folder), std::move(reached), judged->mount);
}

Folder::Folder(std::shared_ptr<const Protected> places, fs_util::UniqueFd fd, fs::path reached,
               std::optional<std::uint64_t> mount)
    : places_(std::move(places)), fd_(std::move(fd)), reached_(std::move(reached)), mount_(mount) {}

std::vector<std::string> Folder::file_names() const {
  std::vector<std::string> out;
  DIR* dir = ::fdopendir(::dup(fd_.get()));
  if (dir == nullptr) return out;
  // The copy shares the folder's place in its listing: from the start.
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(fd_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

std::expected<Folder::File, Failure> Folder::read(std::string_view name, const ReadOptions& options) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(open_failure(error_of(Kind::InvalidPath, "not a name in the folder")));
  }
  const std::string file_name(name);
  // Without blocking, so that a FIFO under the name never holds the reader.
  fs_util::UniqueFd fd(::openat(fd_.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(open_failure(from_errno(errno)));
  auto look = look_fd(fd.get());
  if (!look) return std::unexpected(open_failure(from_errno(errno)));
  if (!S_ISREG(look->mode)) return std::unexpected(open_failure(error_of(Kind::NotRegularFile)));
  if (options.max_size && look->size > *options.max_size) {
    fs_safe::SafeOpenError error = error_of(Kind::TooLarge);
    error.size = look->size;
    error.max = *options.max_size;
    return std::unexpected(open_failure(std::move(error)));
  }
  const Protected::Table& t = *places_->table_;
  Place place = Place::Ordinary;
  if (mount_ && look->mount == mount_ && look->links <= 1) {
    // A name directly in the judged folder, on its mount, of one name: no
    // folder lies between them, so the file's own place and identity are
    // what is left to judge.
    place = t.place_of_texts({text_of(reached_ / file_name)}, {});
    if (place == Place::Protected || holds(t.files, look->id) || holds(t.folders, look->id)) {
      return std::unexpected(refused(kProtectedText));
    }
  } else {
    auto judged = places_->judge(fd.get());
    if (!judged) return std::unexpected(std::move(judged.error()));
    place = *judged;
  }
  if (auto no = verdict(place, options.config_masked)) return std::unexpected(std::move(*no));
  auto bytes = fs_util::read_all(fd.get(), options.max_size ? static_cast<std::size_t>(*options.max_size)
                                                            : fs_util::kAnySize);
  if (!bytes) return std::unexpected(open_failure(error_of(Kind::Io, bytes.error())));
  if (options.utf8) {
    if (auto problem = fs_safe::utf8_problem(*bytes)) return std::unexpected(open_failure(std::move(*problem)));
  }
  return File{Contents{std::move(*bytes), place}, look->modified_ns};
}

std::shared_ptr<const Protected> Keeper::get(const fs::path& data_dir) {
  std::shared_ptr<const Protected> kept;
  {
    rt::MutexLock lock(mutex_);
    kept = kept_;
  }
  // Looked at outside the lock: they are only read.
  if (kept && kept->data_dir() == data_dir && kept->current()) return kept;
  auto fresh = Protected::take(data_dir);
  rt::MutexLock lock(mutex_);
  kept_ = fresh;
  return fresh;
}

std::vector<std::string_view> variables() {
  std::vector<std::string_view> out(std::begin(kBaseVariables), std::end(kBaseVariables));
  for (const auto& store : kStores) {
    if (store.under == Under::Variable || store.under == Under::VariableList) out.push_back(store.where);
  }
  return out;
}

std::shared_ptr<const Protected> places(Keeper* keeper, const fs::path& data_dir) {
  return keeper ? keeper->get(data_dir) : Protected::take(data_dir);
}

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
  return Protected::take(data_dir)->place_of(path, vouched);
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
  return Protected::take(data_dir)->judge(fd, vouched);
}

std::expected<Contents, Failure> read(const fs::path& path, const fs::path& data_dir, const ReadOptions& options) {
  if (options.places && options.places->data_dir() == data_dir) return options.places->read(path, options);
  return Protected::take(data_dir)->read(path, options);
}

std::expected<fs_safe::SafeFile, Failure> open(const fs::path& path, const fs::path& data_dir,
                                               std::optional<std::uint64_t> max_size, const Vouched& vouched,
                                               const fs_safe::RaceHook& race) {
  return Protected::take(data_dir)->open(path, max_size, vouched, race);
}

}  // namespace agent::read_policy
