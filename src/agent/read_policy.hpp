#pragma once
// What a tool may hand the model of a file: its text, its bytes, or the file
// itself put on the clipboard. One policy for every tool that does:
// - the user's key folders and secret stores (one table in read_policy.cpp,
//   each row with why it is there: ~/.ssh, ~/.gnupg, the cloud, container,
//   version control and package managers' logins, ~/.netrc, ~/.pgpass, the
//   keyrings and password stores, the browsers' and mail clients' profiles,
//   the shells' and interpreters' histories, the Codex sign-ins) and /proc
//   are refused with one text, whatever link or mount leads there;
// - the program's own config.json, its backups and its half-written copies
//   are the program's keys: read as text they come back only through the
//   caller's masking (the "config" path's), handed on whole they are refused;
// - below the program's memory and skills trees no link is followed at any
//   component of the path;
// - the file is judged by what it is, not by the name it was reached by: the
//   opened descriptor's place as the system names it and as the mount it lies
//   on names it elsewhere, its device and inode and those of each folder on
//   its way against the key folders and stores (a key folder bind-mounted
//   elsewhere is still the key folder), and, for a file with other names too
//   (hard links), against the configuration files; one that cannot be told
//   apart is refused.
// Each check is made on the path as named and as its links resolve before the
// open, and again on the file the open reached.
//
// The table's places and identities are worked out once (`Protected`) and
// kept by each service between its runs (`Keeper`), worked out again only
// when what they were taken from changed. Blocking calls.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/fs_safe.hpp"
#include "base/fs_util.hpp"
#include "rt/mutex.hpp"

namespace agent::read_policy {

inline constexpr std::string_view kProtectedText =
    "Refused: this path is in a place that holds the user's keys, passwords or browser data (~/.ssh, ~/.gnupg, cloud "
    "and container credentials, ~/.netrc, ~/.pgpass, keyrings, browser profiles) or in /proc. The Agent never reads, "
    "lists, changes or attaches anything there. Do not retry with another path or the shell; tell the user.";
inline constexpr std::string_view kConfigFileText =
    "Refused: this is the app's own configuration file and holds its API keys. Read it with read_file path config, "
    "which masks every key; it is never attached, edited or handed on as a file.";
inline constexpr std::string_view kHardLinkedText =
    "Refused: this file has other names too (hard links), so the Agent cannot tell it apart from the user's keys, "
    "passwords or the app's configuration, which it never reads under another name. Do not retry with another path "
    "or the shell; tell the user.";

enum class Place {
  Ordinary,
  ConfigFile,  // config.json, a backup of it, a copy being written
  Protected,   // a key folder, a secret store, /proc
};

// Folders a caller hands on from although the table protects them (the
// Codex agent's generated pictures inside its home). A file there is still
// judged by its identity.
using Vouched = std::vector<std::filesystem::path>;

// The spellings a path goes by: as written (absolute, normalised), with its
// links resolved, and with only its parent's links resolved (as the safe file
// access reaches its last component).
std::vector<std::filesystem::path> spellings(const std::filesystem::path& path);

// The variables the places are worked out from: HOME, the XDG folders' and
// those of the table's rows.
std::vector<std::string_view> variables();

// The free functions work the places out for their one call; a caller that
// reads many files takes them once (`Protected::take`, or a `Keeper`'s).

// Where `path` lands, as named and with its links resolved.
Place place_of(const std::filesystem::path& path, const std::filesystem::path& data_dir, const Vouched& vouched = {});

// A path below the memory or skills tree that meets a link on the way from
// the data directory (the last component included).
bool has_link_in_tree(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// Why a read or an open gave nothing: the safe access's own failure, or the
// policy's refusal, which goes to the model as it is.
struct Failure {
  std::optional<fs_safe::SafeOpenError> open_error;
  std::string refusal;
};

// The decision on a file already open, taken from its descriptor: a
// protected place or another name of a protected or configuration file
// refused, ConfigFile where the caller must mask. For readers that open the
// file themselves (below the data directory, without following links).
std::expected<Place, Failure> judge(int fd, const std::filesystem::path& data_dir, const Vouched& vouched = {});

struct Contents {
  std::string bytes;
  Place place = Place::Ordinary;  // ConfigFile: the caller masks before the model reads
};

class Protected;
class Folder;

struct ReadOptions {
  std::optional<std::uint64_t> max_size;
  bool utf8 = false;            // InvalidPath "not utf-8: ..." otherwise, as the safe text read says
  bool config_masked = false;   // the caller masks a config file; otherwise one is refused
  fs_safe::Roots roots = {};    // the sandbox roots the file must stay below, as the safe access checks them
  fs_safe::RaceHook race = {};  // a test's swap between the checks and the open
  // The run's protected places (of the same data directory) for `read`;
  // none: worked out for this read.
  std::shared_ptr<const Protected> places = {};
};

// The protected places of one moment: every place of the table as written
// and as its links resolve, the device and inode of those that exist, and
// what they were worked out from. Taken once, then only read: thread-safe.
class Protected : public std::enable_shared_from_this<Protected> {
 public:
  struct Table;

  // Works them out now: a look at the folders the places lie in (one listing
  // each) and at the places that exist there.
  static std::shared_ptr<const Protected> take(const std::filesystem::path& data_dir);
  explicit Protected(std::unique_ptr<const Table> table);
  ~Protected();
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  // Whether they still hold: each variable the table reads has the value it
  // had, each folder on the way from a place's base folder to the place is
  // the same folder with the same entries (a place made, removed, renamed or
  // swapped for a link changes the folder that holds it), and nothing was
  // mounted or unmounted since. One look at each of those folders.
  bool current() const;
  const std::filesystem::path& data_dir() const;

  Place place_of(const std::filesystem::path& path, const Vouched& vouched = {}) const;
  bool has_link_in_tree(const std::filesystem::path& path) const;
  std::expected<Place, Failure> judge(int fd, const Vouched& vouched = {}) const;
  // A folder already open, judged as `judge` judges a file: a refusal when it
  // is, or lies in, a protected place by its name, its mount or its identity.
  std::optional<Failure> judge_folder(int fd) const;
  std::expected<Contents, Failure> read(const std::filesystem::path& path, const ReadOptions& options = {}) const;
  std::expected<fs_safe::SafeFile, Failure> open(const std::filesystem::path& path,
                                                 std::optional<std::uint64_t> max_size = std::nullopt,
                                                 const Vouched& vouched = {}, const fs_safe::RaceHook& race = {}) const;
  // A folder of the memory or skills tree, reached from the data directory
  // without following a link and judged once, whose files are then read by
  // name through it (the prompt's notes).
  std::expected<Folder, Failure> open_folder(const std::filesystem::path& path) const;

 private:
  friend class Folder;
  std::unique_ptr<const Table> table_;
};

// A folder `Protected::open_folder` judged. Its files are read through its
// descriptor: each a regular file of its own name directly in it, on the
// folder's own mount (what is mounted over a name is judged whole), with
// another name judged as `judge` does. Move-only; used by one thread at a time.
class Folder {
 public:
  struct File {
    Contents contents;
    std::int64_t modified_ns = 0;  // the modification time, nanoseconds since the Unix epoch
  };

  // The names of the folder's regular files (no link, no folder), in the
  // order the folder lists them.
  std::vector<std::string> file_names() const;
  std::expected<File, Failure> read(std::string_view name, const ReadOptions& options = {}) const;
  const std::filesystem::path& path() const { return reached_; }

 private:
  friend class Protected;
  Folder(std::shared_ptr<const Protected> places, fs_util::UniqueFd fd, std::filesystem::path reached,
         std::optional<std::uint64_t> mount);
  std::shared_ptr<const Protected> places_;
  fs_util::UniqueFd fd_;
  std::filesystem::path reached_;     // where the folder is, as the system names it
  std::optional<std::uint64_t> mount_;  // the mount it lies on, where the system tells it
};

// One service's protected places, worked out on its first run and again only
// when they no longer hold. Thread-safe.
class Keeper {
 public:
  std::shared_ptr<const Protected> get(const std::filesystem::path& data_dir) EXCLUDES(mutex_);

 private:
  rt::Mutex mutex_;
  std::shared_ptr<const Protected> kept_ GUARDED_BY(mutex_);
};

// The keeper's places, or places worked out now where there is no keeper.
std::shared_ptr<const Protected> places(Keeper* keeper, const std::filesystem::path& data_dir);

// The safe read (no link at the last component, a regular file, the same
// file before and after the open, the size cap) under the policy.
std::expected<Contents, Failure> read(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                      const ReadOptions& options = {});
// The safe open of a file that is handed on whole (a config file refused).
std::expected<fs_safe::SafeFile, Failure> open(const std::filesystem::path& path,
                                               const std::filesystem::path& data_dir,
                                               std::optional<std::uint64_t> max_size = std::nullopt,
                                               const Vouched& vouched = {}, const fs_safe::RaceHook& race = {});

}  // namespace agent::read_policy
