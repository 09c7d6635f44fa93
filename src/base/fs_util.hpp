#pragma once
// File helpers shared by every store: atomic replacement and owner-only files.
#include <sys/types.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fs_util {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Replaces `target` with `data` in one step: a temporary file beside it (created
// with `mode`), written, flushed and synced, renamed over the target, then the
// directory synced. On failure the old file is left as it was and the temporary
// file is removed. The parent directory must exist.
Status atomic_write(const std::filesystem::path& target, std::string_view data,
                    mode_t mode = kPrivateFileMode);

// Creates `dir` and any missing parents with `mode`; succeeds when `dir` already
// is a directory. The error is the bare system error text.
Status make_dirs(const std::filesystem::path& dir, mode_t mode);

// Creates `dir` and any missing parents; directories created here get 0700, and
// `dir` itself is set to 0700 even when it existed.
Status create_private_dir(const std::filesystem::path& dir);

// atomic_write with 0600, creating the parent directory (0700) when missing.
Status write_private_file(const std::filesystem::path& target, std::string_view data);

// No size cap: for files whose size the program itself vouches for.
inline constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();

// A file larger than `max_bytes` is a read error ("cannot read {}: file too
// large: {} bytes (at most {})"), found before its contents are read. Stored
// files and files that come from outside pass the cap of their source
// (json_input), so that a broken or hostile one cannot take the memory.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kAnySize);
// nullopt only when the file does not exist; any other failure is an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes = kAnySize);
// As read_file_if_exists, for a file read as text: contents that are not
// valid UTF-8 are a read error, as a text file that cannot be decoded.
Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path,
                                                            std::size_t max_bytes = kAnySize);

// Syncs a directory so that a rename inside it survives a crash.
Status sync_dir(const std::filesystem::path& dir);

}  // namespace fs_util
