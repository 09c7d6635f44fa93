#pragma once
// What a tool may hand the model of a file: its text, its bytes, or the file
// itself put on the clipboard. One policy for every tool that does:
// - the user's key folders and secret stores (one table in read_policy.cpp,
//   each row with why it is there: ~/.ssh, ~/.gnupg, the cloud, container,
//   version control and package managers' logins, ~/.netrc, ~/.pgpass, the
//   keyrings and password stores, the browsers' and mail clients' profiles,
//   the shells' and interpreters' histories, the Codex sign-ins) and /proc
//   are refused with one text, whatever link leads there;
// - the program's own config.json, its backups and its half-written copies
//   are the program's keys: read as text they come back only through the
//   caller's masking (the "config" path's), handed on whole they are refused;
// - below the program's memory and skills trees no link is followed at any
//   component of the path;
// - the file is judged by what it is, not by the name it was reached by: the
//   opened descriptor's place as the system names it, and, for a file with
//   other names too (hard links), its device and inode against the protected
//   files and the configuration files; one that cannot be told apart is
//   refused.
// Each check is made on the path as named and as its links resolve before the
// open, and again on the file the open reached. Blocking calls.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/fs_safe.hpp"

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

struct ReadOptions {
  std::optional<std::uint64_t> max_size;
  bool utf8 = false;            // InvalidPath "not utf-8: ..." otherwise, as the safe text read says
  bool config_masked = false;   // the caller masks a config file; otherwise one is refused
  fs_safe::Roots roots = {};    // the sandbox roots the file must stay below, as the safe access checks them
  fs_safe::RaceHook race = {};  // a test's swap between the checks and the open
};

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
