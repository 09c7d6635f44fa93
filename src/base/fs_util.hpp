#pragma once
// File helpers shared by every store: atomic replacement and owner-only files.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The step at which a replacement through a temporary file failed.
enum class ReplaceStep { Create, SetMode, Write, Sync, Close, Rename };
struct ReplaceError {
  ReplaceStep step;
  std::string system_error;
  int code = 0;  // the errno value
};

// Creates `temp` (which must not exist) with `mode`, writes `data`, syncs and
// closes it, and renames it over `target`; with `overwrite` false it is linked
// to `target` instead, which fails with EEXIST at the Rename step when
// `target` exists, and then removed. After the creation every failure removes
// `temp` again. The directory is not synced; with `sync` false neither is the
// file.
std::expected<void, ReplaceError> replace_through_temp(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target, std::string_view data,
                                                       mode_t mode, bool overwrite = true, bool sync = true);

// As atomic_write without any sync: for a file made from others, whose reader
// checks it whole and makes it again when a crash left it old, empty or cut.
// A reader never sees it half-written; it may lose the latest write.
Status replace_unsynced(const std::filesystem::path& target, std::string_view data,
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
// A read never waits for another process: a FIFO or socket under the name is
// a read error at once ("not a regular file"), and a device that has nothing
// to give fails instead of blocking.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kAnySize);
// nullopt only when the file does not exist; any other failure is an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes = kAnySize);
// As read_file_if_exists, for a file read as text: contents that are not
// valid UTF-8 are a read error, as a text file that cannot be decoded.
Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path,
                                                            std::size_t max_bytes = kAnySize);
// What kept a file from being read, for a reader that tells the user in
// their own words rather than in the system's.
enum class ReadFault { Unreadable, DanglingLink, Folder, NotRegular, TooLarge, NotText };
struct ReadFailure {
  ReadFault fault = ReadFault::Unreadable;
  std::string message;  // "cannot read {path}: {why}", for the log
};
// read_text_file_if_exists with the failure judged.
std::expected<std::optional<std::string>, ReadFailure> read_text_file_judged(const std::filesystem::path& path,
                                                                             std::size_t max_bytes = kAnySize);
// As read_file_if_exists, into `out`, whose storage a reader of many files
// keeps from one to the next; false only when the file does not exist.
Result<bool> read_file_into(const std::filesystem::path& path, std::string& out, std::size_t max_bytes = kAnySize);

// Writes all of `data` to `fd`, retrying short writes; the error is the bare
// system error text.
Status write_all(int fd, std::string_view data);

// Syncs a directory so that a rename inside it survives a crash.
Status sync_dir(const std::filesystem::path& dir);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Reads and writes on `fd` return at once instead of waiting (a failure leaves it as it was).
void set_nonblocking(int fd);

// Removes, below `dir`, the temporary files our writers leave when they are
// stopped half-way: hidden ones ending in ".tmp" and "<name>.<16 hex
// digits>.tmp". Links are not followed and the folders named in `skip`
// (directly below `dir`, kept by others) are left alone. The number removed.
std::size_t remove_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& skip = {});
// Whether `name` is one of those temporary files' names.
bool is_temp_file_name(std::string_view name);

// An exclusive lock on `path` (created 0600 when missing), taken without
// waiting and held for as long as the descriptor stays open; nullopt while
// another open file holds it (this process's own included).
Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& path);

// An exclusive lock on the folder `relative` names below `root` (reached as
// open_beneath does; empty: `root` itself), waited for and held for as long
// as the descriptor stays open. A store's writers each hold it for a whole
// read-modify-write, so no two of them interleave, on whatever thread: the
// lock is the folder's, not a value of the program's. None when the folder
// cannot be opened (missing, or a link).
std::optional<UniqueFd> lock_folder_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// One version of a file or folder: a rewrite through a temporary file gives
// a new inode, an append a new size, any write new change and modification
// times, an entry made, renamed or removed in a folder new times of it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);

// The names of a relative path made only of plain names; nullopt when it is
// empty or absolute or holds an empty name, "." or "..".
std::optional<std::vector<std::string>> plain_names(const std::filesystem::path& relative);

// Opens `relative` (plain names only) below the directory `root` without
// following a symbolic link anywhere below `root`: each directory on the way
// and the final entry are opened with O_NOFOLLOW, so what is opened is the
// entry itself, checked on the descriptor rather than on a path. The error
// is the bare system error text.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags,
                             mode_t mode = 0);
// Whether a file that has other names too (hard links) may be read. A file
// whose bytes reach a model or leave the program refuses them: another name
// may be any file of the user's, a key among them. What only the user sees
// (a backup made with `cp -al` has every file twice) allows them.
enum class OtherNames { Allowed, Refused };

// Opens the regular file `path` for reading, without blocking and judged on
// the descriptor before a byte is read; a link at the name is followed. The
// error is the bare reason; `code` receives its errno value: ENOENT only when
// the name is not there at all, ENOLINK for a link whose target is missing,
// EISDIR for a folder, EINVAL for a FIFO, block device or socket (opened without
// blocking, so none of them holds the caller), EMLINK for a file with other
// names where they are refused, EFBIG beyond `max_bytes`. A character device
// named by a full path (the caller chose it) is let through: opened without
// blocking, it gives what it has and its reader's cap bounds it.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int* code = nullptr,
                                   OtherNames other_names = OtherNames::Allowed, std::size_t max_bytes = kAnySize);
// The same for the file `relative` names below `root`, reached as
// open_beneath does: a link anywhere below `root` is ELOOP, never followed,
// and a device is EINVAL like a FIFO.
Result<UniqueFd> open_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                      int* code = nullptr, OtherNames other_names = OtherNames::Allowed,
                                      std::size_t max_bytes = kAnySize);
// open_regular_beneath refusing other names: for files whose bytes leave the
// program.
Result<UniqueFd> open_own_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// Removes the entry `relative` names below `root`, reached the same way: a
// link is removed itself, never its target.
Status unlink_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// The same; false when there was no such entry (told by the system's ENOENT,
// not by its text). `code` receives the errno value of a failure.
Result<bool> unlink_beneath_if_exists(const std::filesystem::path& root, const std::filesystem::path& relative,
                                      int* code = nullptr);
// Removes the entry `relative` names below `root` and, for a folder,
// everything in it, each folder opened from the one above it without
// following a link (a link met is removed itself, never what it leads to);
// nothing there is no error. At most 256 folders deep.
Status remove_tree_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// The same for `path`, which must lie lexically below `root` (never `root`
// itself): callers that hold a full path remove it without re-resolving it.
Status remove_tree_inside(const std::filesystem::path& root, const std::filesystem::path& path);
// Reads the file `relative` names below `root`, reached as open_beneath does;
// nullopt only when it does not exist. The error is "cannot read {path}: {why}".
Result<std::optional<std::string>> read_beneath_if_exists(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative,
                                                          std::size_t max_bytes = kAnySize);
// Creates the directories `relative` names below `root` (new ones with
// `mode`), never following a link on the way; succeeds when they exist.
Status make_dirs_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                         mode_t mode = kPrivateDirMode);
// Puts `data` at `relative` below `root` through a temporary file beside it
// ("<name>.<16 hex digits>.tmp", synced), all reached as open_beneath does:
// renamed over what is there, or with `overwrite` false linked to the name,
// which fails with EEXIST (the code) when taken. The parent must exist.
// With `sync` false neither the file nor its folder is synced (a cache).
std::expected<void, ReplaceError> write_beneath(const std::filesystem::path& root,
                                                const std::filesystem::path& relative, std::string_view data,
                                                mode_t mode = kPrivateFileMode, bool overwrite = true,
                                                bool sync = true);
// Gives the entry `relative` names below `root` (reached as open_beneath
// does; a link there is renamed itself) the plain name `new_name` in the
// same folder. The error is the bare system error text; `code` receives its
// errno value.
Status rename_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                      const std::string& new_name, int* code = nullptr);
// Writes all of `data` to `fd`; the error is the bare system error text.
Status write_all(int fd, std::string_view data);
// Reads `fd` to its end; the error is the bare system error text, or "file
// too large: {} bytes (at most {})" beyond `max_bytes`.
Result<std::string> read_all(int fd, std::size_t max_bytes = kAnySize);
// As read_all, into `out` (replacing what it held).
Status read_all_into(int fd, std::string& out, std::size_t max_bytes = kAnySize);

}  // namespace fs_util
