#pragma once
// How the agent's file tools open, read, write and delete a file after path
// resolution: never through a symbolic link at the last component, only
// regular files, with the file that was checked being the file that is used
// (an identity check around every open), optionally only below the sandbox
// roots, and a write that replaces the file whole or not at all.
//
// Blocking calls: the tools run them on the blocking pool. No state, no lock.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::fs_safe {

struct SafeOpenError {
  enum class Kind {
    InvalidPath,      // "invalid path: {}"
    NotFound,         // "file not found"
    Symlink,          // "symlink not allowed"
    NotRegularFile,   // "not a regular file"
    IdentityChanged,  // "path identity changed during open (possible TOCTOU)"
    TooLarge,         // "file too large: {} bytes (max {})"
    HardLinked,       // "hard-linked file not allowed"
    OutsideRoots,     // "path outside the sandbox roots"
    Refused,          // the caller's place check: its text
    Io,               // "io error: {}"
  };
  Kind kind = Kind::Io;
  std::string detail;     // InvalidPath's text, Io's system message
  std::uint64_t size = 0;  // TooLarge
  std::uint64_t max = 0;   // TooLarge
  int error_number = 0;    // Io

  std::string message() const;
  bool operator==(Kind k) const { return kind == k; }
};

// The canonical sandbox roots a path must stay below (the memory and skills
// folders). Empty: no root check. A root that does not exist holds nothing.
using Roots = std::vector<std::filesystem::path>;

// The agent's sandbox roots below the configuration directory: `memory/` and
// `skills/`. A tool passes them with every memory or skills path it resolved,
// so a folder link inside the sandbox cannot send a write elsewhere.
Roots sandbox_roots(const std::filesystem::path& data_dir);

// Called with the target between the last check and its use (the open, or a
// write's rename): lets a test swap the file in that gap. None in the program.
using RaceHook = std::function<void(const std::filesystem::path&)>;

// The caller's judgement of where a change takes effect: called with the
// target as its opened folder names it, before anything is changed there.
// Its error text refuses the change (Kind::Refused).
using PlaceCheck = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// An open file: its canonical path, the status read from the handle, and the
// handle. Move-only; closes the handle when dropped.
class SafeFile {
 public:
  SafeFile(std::filesystem::path path, struct stat status, int fd);
  SafeFile(SafeFile&& other) noexcept;
  SafeFile& operator=(SafeFile&& other) noexcept;
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;
  ~SafeFile();

  const std::filesystem::path& path() const { return path_; }
  const struct stat& status() const { return status_; }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  struct stat status_ {};
  int fd_ = -1;
};

// Each operation returns its value or sets `error`. Written as a pair so the
// callers can keep the typed error.
template <class T>
struct Safe {
  std::optional<T> value;
  std::optional<SafeOpenError> error;
  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
};

// The parent resolved through links, the last component as written; then,
// with roots given, the target must lie below one of them.
Safe<std::filesystem::path> canonical_target(const std::filesystem::path& path, const Roots& roots = {});

Safe<SafeFile> open_read_safe(const std::filesystem::path& path, std::optional<std::uint64_t> max_size = std::nullopt,
                              const Roots& roots = {}, const RaceHook& race = {});
Safe<std::string> read_file_safe(const std::filesystem::path& path,
                                 std::optional<std::uint64_t> max_size = std::nullopt, const Roots& roots = {},
                                 const RaceHook& race = {});
// Invalid UTF-8 gives InvalidPath "not utf-8: {}".
std::optional<SafeOpenError> utf8_problem(std::string_view bytes);
Safe<std::string> read_file_to_string_safe(const std::filesystem::path& path,
                                           std::optional<std::uint64_t> max_size = std::nullopt,
                                           const Roots& roots = {}, const RaceHook& race = {});

// Writes a new file beside the target (exclusive create, no link followed),
// flushes it to storage, checks that the target is still the file it was (or
// still absent), then renames it over the target, so a crash or a refusal
// leaves the old content whole. A target with more than one hard link is
// refused: replacing it would silently split it from its other names. An
// existing file keeps its permission bits. Returns the canonical path.
// The folder is opened once and every step after the checks goes through it.
Safe<std::filesystem::path> write_file_safe(const std::filesystem::path& path, std::string_view bytes,
                                            const Roots& roots = {}, const RaceHook& race = {},
                                            const PlaceCheck& check = {});

// Removes a regular file (never a link, never a directory), from the folder
// the checks judged.
Safe<std::filesystem::path> delete_file_safe(const std::filesystem::path& path, const Roots& roots = {},
                                             const RaceHook& race = {}, const PlaceCheck& check = {});

}  // namespace agent::fs_safe
