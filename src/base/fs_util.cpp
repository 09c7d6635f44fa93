#include "base/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/random_id.hpp"
#include "base/unicode_text.hpp"

namespace fs_util {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string temp_suffix() { return fmt::format(".{:016x}.tmp", random_id::random_u64()); }

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

bool is_temp_file_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  if (name.starts_with('.') && name.size() > 5) return true;
  // "<name>.<16 hex digits>.tmp", as atomic_write names them.
  constexpr std::size_t kTail = 1 + 16 + 4;
  if (name.size() <= kTail) return false;
  std::string_view digits = name.substr(name.size() - kTail + 1, 16);
  return name[name.size() - kTail] == '.' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::size_t remove_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& skip) {
  std::size_t removed = 0;
  std::error_code ec;
  // The iterator follows no link to a directory unless asked to.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && std::find(skip.begin(), skip.end(), name) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec) || !is_temp_file_name(name)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  if (!fd.valid()) return fail(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno != EINTR) return fail(fmt::format("cannot lock {}: {}", path.string(), errno_text(errno)));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

std::optional<UniqueFd> lock_folder_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd folder;
  if (relative.empty()) {
    folder = UniqueFd(::open(root.c_str(), kFlags));
  } else if (auto opened = open_beneath(root, relative, kFlags)) {
    folder = std::move(*opened);
  }
  if (!folder.valid()) return std::nullopt;
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return folder;
}

FileStamp stamp_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<std::vector<std::string>> plain_names(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_path()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : relative) {
    std::string name = part.string();
    // A trailing separator shows up as an empty last name.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  return names;
}

namespace {

// The directory that holds the last name of `relative`, opened without
// following links below `root`; `last` receives that name.
Result<UniqueFd> open_parent_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                     std::string& last, int* code = nullptr) {
  auto failed = [code](int err) {
    if (code != nullptr) *code = err;
    return fail(errno_text(err));
  };
  auto names = plain_names(relative);
  if (!names) return failed(EINVAL);
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed(errno);
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    UniqueFd next(::openat(dir.get(), (*names)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failed(errno);
    dir = std::move(next);
  }
  last = names->back();
  return dir;
}

}  // namespace

Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags,
                             mode_t mode) {
  std::string last;
  auto dir = open_parent_beneath(root, relative, last);
  if (!dir) return fail(dir.error());
  UniqueFd fd(::openat(dir->get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(errno_text(errno));
  return fd;
}

namespace {

// Judges what `fd` opened: a regular file within the bounds, or an error.
Result<UniqueFd> judged(UniqueFd fd, int* code, OtherNames other_names, std::size_t max_bytes, bool devices) {
  auto failed = [code](int err, std::string why) {
    if (code != nullptr) *code = err;
    return fail(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno, errno_text(errno));
  if (S_ISDIR(st.st_mode)) return failed(EISDIR, errno_text(EISDIR));
  if (S_ISCHR(st.st_mode) && devices) return fd;
  if (!S_ISREG(st.st_mode)) return failed(EINVAL, "not a regular file");
  if (other_names == OtherNames::Refused && st.st_nlink > 1) {
    return failed(EMLINK, "the file has other names (hard links)");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return failed(EFBIG, fmt::format("file too large: {} bytes (at most {})", st.st_size, max_bytes));
  }
  return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int* code, OtherNames other_names,
                                   std::size_t max_bytes) {
  // Non-blocking, so that a FIFO or a device under the name never holds the
  // reader, at the open or at a read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    struct stat st {};
    // "Not there" is only a name that is not there: a link whose target is
    // missing (a folder not mounted yet) is a file that cannot be read.
    if (err == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (code != nullptr) *code = ENOLINK;
      return fail("the link leads to a file that is not there");
    }
    if (code != nullptr) *code = err;
    return fail(errno_text(err));
  }
  return judged(std::move(fd), code, other_names, max_bytes, true);
}

Result<UniqueFd> open_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                      int* code, OtherNames other_names, std::size_t max_bytes) {
  std::string last;
  auto dir = open_parent_beneath(root, relative, last, code);
  if (!dir) return fail(dir.error());
  UniqueFd fd(::openat(dir->get(), last.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (code != nullptr) *code = errno;
    return fail(errno_text(errno));
  }
  return judged(std::move(fd), code, other_names, max_bytes, false);
}

Result<UniqueFd> open_own_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  return open_regular_beneath(root, relative, nullptr, OtherNames::Refused);
}

Result<std::optional<std::string>> read_beneath_if_exists(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative,
                                                          std::size_t max_bytes) {
  int code = 0;
  auto fd = open_regular_beneath(root, relative, &code, OtherNames::Allowed, max_bytes);
  if (!fd) {
    if (code == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("cannot read {}: {}", (root / relative).string(), fd.error()));
  }
  auto out = read_all(fd->get(), max_bytes);
  if (!out) return fail(fmt::format("cannot read {}: {}", (root / relative).string(), out.error()));
  return std::optional<std::string>(std::move(*out));
}

Status make_dirs_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, mode_t mode) {
  auto names = plain_names(relative);
  if (!names) return fail(errno_text(EINVAL));
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errno_text(errno));
  for (const auto& name : *names) {
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(errno_text(errno == ELOOP ? ENOTDIR : errno));
    dir = std::move(next);
  }
  return {};
}

std::expected<void, ReplaceError> write_beneath(const std::filesystem::path& root,
                                                const std::filesystem::path& relative, std::string_view data,
                                                mode_t mode, bool overwrite, bool sync) {
  auto failed = [](ReplaceStep step, int err) { return std::unexpected(ReplaceError{step, errno_text(err), err}); };
  std::string last;
  int code = 0;
  auto dir = open_parent_beneath(root, relative, last, &code);
  if (!dir) return failed(ReplaceStep::Create, code);
  const std::string temp = last + temp_suffix();
  UniqueFd fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return failed(ReplaceStep::Create, errno);
  auto cleanup = [&](ReplaceStep step, int err) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return failed(step, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return cleanup(ReplaceStep::SetMode, errno);
  if (auto w = write_all(fd.get(), data); !w) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(ReplaceError{ReplaceStep::Write, w.error(), EIO});
  }
  if (sync && ::fsync(fd.get()) != 0) return cleanup(ReplaceStep::Sync, errno);
  if (::close(fd.release()) != 0) return cleanup(ReplaceStep::Close, errno);
  if (overwrite) {
    if (::renameat(dir->get(), temp.c_str(), dir->get(), last.c_str()) != 0) return cleanup(ReplaceStep::Rename, errno);
  } else {
    if (::linkat(dir->get(), temp.c_str(), dir->get(), last.c_str(), 0) != 0) return cleanup(ReplaceStep::Rename, errno);
    ::unlinkat(dir->get(), temp.c_str(), 0);
  }
  if (sync) (void)::fsync(dir->get());
  return {};
}

Status rename_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                      const std::string& new_name, int* code) {
  auto failed = [code](int err) {
    if (code != nullptr) *code = err;
    return fail(errno_text(err));
  };
  auto name = plain_names(new_name);
  if (!name || name->size() != 1) return failed(EINVAL);
  std::string last;
  int opened = 0;
  auto dir = open_parent_beneath(root, relative, last, &opened);
  if (!dir) return failed(opened);
  if (::renameat(dir->get(), last.c_str(), dir->get(), new_name.c_str()) != 0) return failed(errno);
  return {};
}

Status unlink_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto removed = unlink_beneath_if_exists(root, relative);
  if (!removed) return fail(removed.error());
  if (!*removed) return fail(errno_text(ENOENT));
  return {};
}

Result<bool> unlink_beneath_if_exists(const std::filesystem::path& root, const std::filesystem::path& relative,
                                      int* code_out) {
  int code = 0;
  std::string last;
  auto dir = open_parent_beneath(root, relative, last, &code);
  if (dir && ::unlinkat(dir->get(), last.c_str(), 0) == 0) return true;
  if (dir) code = errno;
  // A folder on the way that is gone takes the entry with it.
  if (code == ENOENT) return false;
  if (code_out != nullptr) *code_out = code;
  return fail(errno_text(code));
}

namespace {

// The names in the folder `dir` (without "." and ".."), read whole before any
// is removed, so that removing does not disturb the reading.
Result<std::vector<std::string>> names_in(int dir) {
  int copy = ::dup(dir);
  if (copy < 0) return fail(errno_text(errno));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    int err = errno;
    ::close(copy);
    return fail(errno_text(err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(stream);
  if (err != 0) return fail(errno_text(err));
  return names;
}

}  // namespace

Status remove_tree_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  int code = 0;
  std::string last;
  auto parent = open_parent_beneath(root, relative, last, &code);
  if (!parent) return code == ENOENT ? Status{} : fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status{} : fail(errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent->get(), last.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return {};
  }
  // A folder at a time, each opened from the one above it: a link met on
  // the way is removed itself, and nothing is reached by a path again.
  struct Frame {
    UniqueFd dir;
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  constexpr std::size_t kMaxDepth = 256;
  auto open_frame = [](int above, const std::string& name) -> Result<Frame> {
    UniqueFd dir(::openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return fail(errno_text(errno));
    auto names = names_in(dir.get());
    if (!names) return fail(names.error());
    return Frame{std::move(dir), name, std::move(*names), 0};
  };
  std::vector<Frame> stack;
  auto first = open_frame(parent->get(), last);
  if (!first) return fail(first.error());
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      std::string name = std::move(top.name);
      stack.pop_back();
      const int above = stack.empty() ? parent->get() : stack.back().dir.get();
      if (::unlinkat(above, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_text(errno));
      continue;
    }
    const std::string& name = top.names[top.next++];
    struct stat entry {};
    if (::fstatat(top.dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(errno_text(errno));
    }
    if (!S_ISDIR(entry.st_mode)) {
      if (::unlinkat(top.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text(errno));
      continue;
    }
    if (stack.size() >= kMaxDepth) return fail(errno_text(ELOOP));
    auto below = open_frame(top.dir.get(), name);
    if (!below) return fail(below.error());
    stack.push_back(std::move(*below));
  }
  return {};
}

Status remove_tree_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return fail(fmt::format("{} is not inside {}", path.string(), root.string()));
  }
  return remove_tree_beneath(root, relative);
}

Status sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("cannot open directory {}: {}", dir.string(), errno_text(errno)));
  if (::fsync(fd.get()) != 0) return fail(fmt::format("cannot sync directory {}: {}", dir.string(), errno_text(errno)));
  return {};
}

std::expected<void, ReplaceError> replace_through_temp(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target, std::string_view data,
                                                       mode_t mode, bool overwrite, bool sync) {
  auto failed = [](ReplaceStep step, int err) { return std::unexpected(ReplaceError{step, errno_text(err), err}); };
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return failed(ReplaceStep::Create, errno);
  auto cleanup = [&](ReplaceStep step, int err) {
    ::unlink(temp.c_str());
    return failed(step, err);
  };
  // The umask may have narrowed the mode; the caller's mode is what counts.
  if (::fchmod(fd.get(), mode) != 0) return cleanup(ReplaceStep::SetMode, errno);
  if (auto w = write_all(fd.get(), data); !w) {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{ReplaceStep::Write, w.error(), EIO});
  }
  if (sync && ::fsync(fd.get()) != 0) return cleanup(ReplaceStep::Sync, errno);
  if (::close(fd.release()) != 0) return cleanup(ReplaceStep::Close, errno);
  if (overwrite) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return cleanup(ReplaceStep::Rename, errno);
  } else {
    // A second name for the finished file; link never replaces an existing one.
    if (::link(temp.c_str(), target.c_str()) != 0) return cleanup(ReplaceStep::Rename, errno);
    ::unlink(temp.c_str());
  }
  return {};
}

namespace {

// A replacement of `target` through a temporary file beside it, its failure
// in words.
Status replace_beside(const std::filesystem::path& target, std::string_view data, mode_t mode, bool sync) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail(fmt::format("cannot write {}: directory {} does not exist", target.string(), dir.string()));
  }
  std::filesystem::path tmp = target;
  tmp += temp_suffix();
  auto replaced = replace_through_temp(tmp, target, data, mode, true, sync);
  if (!replaced) {
    const std::string& err = replaced.error().system_error;
    switch (replaced.error().step) {
      case ReplaceStep::Create: return fail(fmt::format("cannot create {}: {}", tmp.string(), err));
      case ReplaceStep::SetMode: return fail(fmt::format("cannot set mode of {}: {}", tmp.string(), err));
      case ReplaceStep::Write: return fail(fmt::format("cannot write {}: {}", tmp.string(), err));
      case ReplaceStep::Sync: return fail(fmt::format("cannot sync {}: {}", tmp.string(), err));
      case ReplaceStep::Close: return fail(fmt::format("cannot close {}: {}", tmp.string(), err));
      case ReplaceStep::Rename: return fail(fmt::format("cannot replace {}: {}", target.string(), err));
    }
  }
  return sync ? sync_dir(dir) : Status{};
}

}  // namespace

Status atomic_write(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  return replace_beside(target, data, mode, true);
}

Status replace_unsynced(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  return replace_beside(target, data, mode, false);
}

Status make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return fail("empty path");
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  return {};
}

Status create_private_dir(const std::filesystem::path& dir) {
  if (auto made = make_dirs(dir, kPrivateDirMode); !made) {
    return fail(fmt::format("cannot create directory {}: {}", dir.string(), made.error()));
  }
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) {
    return fail(fmt::format("cannot set mode of {}: {}", dir.string(), errno_text(errno)));
  }
  return {};
}

Status write_private_file(const std::filesystem::path& target, std::string_view data) {
  std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      if (auto made = create_private_dir(dir); !made) return made;
    }
  }
  return atomic_write(target, data, kPrivateFileMode);
}

Status read_all_into(int fd, std::string& out, std::size_t max_bytes) {
  auto too_large = [&](std::size_t size) {
    return fail(fmt::format("file too large: {} bytes (at most {})", size, max_bytes));
  };
  out.clear();
  int error = 0;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto size = static_cast<std::size_t>(st.st_size);
    if (size > max_bytes) return too_large(size);
    // Straight into one block of the file's size: one copy, none of it
    // written twice.
    out.resize_and_overwrite(size, [&](char* data, std::size_t n) {
      std::size_t have = 0;
      while (have < n) {
        ssize_t got = ::read(fd, data + have, n - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
    if (error != 0) return fail(errno_text(error));
    // A file that shrank while it was read has been read to its end.
    if (out.size() < size) return {};
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read, or one with no size (a device).
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return too_large(out.size() + static_cast<std::size_t>(n));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  if (auto st = read_all_into(fd, out, max_bytes); !st) return fail(st.error());
  return out;
}

namespace {

ReadFault fault_of(int code) {
  switch (code) {
    case ENOLINK:
      return ReadFault::DanglingLink;
    case EISDIR:
      return ReadFault::Folder;
    case EINVAL:
      return ReadFault::NotRegular;
    case EFBIG:
      return ReadFault::TooLarge;
    default:
      return ReadFault::Unreadable;
  }
}

std::expected<bool, ReadFailure> read_judged_into(const std::filesystem::path& path, std::string& out,
                                                  std::size_t max_bytes) {
  int code = 0;
  auto fd = open_regular_file(path, &code, OtherNames::Allowed, max_bytes);
  if (!fd) {
    if (code == ENOENT) return false;
    return std::unexpected(ReadFailure{fault_of(code), fmt::format("cannot read {}: {}", path.string(), fd.error())});
  }
  if (auto st = read_all_into(fd->get(), out, max_bytes); !st) {
    return std::unexpected(
        ReadFailure{ReadFault::Unreadable, fmt::format("cannot read {}: {}", path.string(), st.error())});
  }
  return true;
}

}  // namespace

Result<bool> read_file_into(const std::filesystem::path& path, std::string& out, std::size_t max_bytes) {
  auto read = read_judged_into(path, out, max_bytes);
  if (!read) return fail(std::move(read.error().message));
  return *read;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string out;
  auto read = read_file_into(path, out, max_bytes);
  if (!read) return fail(read.error());
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

std::expected<std::optional<std::string>, ReadFailure> read_text_file_judged(const std::filesystem::path& path,
                                                                             std::size_t max_bytes) {
  std::string out;
  auto read = read_judged_into(path, out, max_bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<std::string>();
  if (!unicode_text::is_valid_utf8(out)) {
    return std::unexpected(ReadFailure{
        ReadFault::NotText, fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string())});
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path, std::size_t max_bytes) {
  auto read = read_text_file_judged(path, max_bytes);
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto r = read_file_if_exists(path, max_bytes);
  if (!r) return fail(r.error());
  if (!*r) return fail(fmt::format("cannot read {}: No such file or directory", path.string()));
  return std::move(**r);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace fs_util
