#include "agent/fs_safe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "base/random_id.hpp"
#include "base/unicode_text.hpp"

namespace agent::fs_safe {
namespace fs = std::filesystem;
using Kind = SafeOpenError::Kind;

namespace {

SafeOpenError error_of(Kind kind, std::string detail = {}) {
  SafeOpenError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

SafeOpenError from_errno(int err) {
  if (err == ENOENT) return error_of(Kind::NotFound);
  SafeOpenError error = error_of(Kind::Io, std::strerror(err));
  error.error_number = err;
  return error;
}

SafeOpenError from_error_code(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return error_of(Kind::NotFound);
  SafeOpenError error = error_of(Kind::Io, ec.message());
  error.error_number = ec.value();
  return error;
}

SafeOpenError invalid(std::string text) { return error_of(Kind::InvalidPath, std::move(text)); }

template <class T>
Safe<T> failed(SafeOpenError error) {
  Safe<T> out;
  out.error = std::move(error);
  return out;
}
template <class T>
Safe<T> ok(T value) {
  Safe<T> out;
  out.value.emplace(std::move(value));
  return out;
}

// Closes a handle on every early return.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int handle) : fd(handle) {}
  FdGuard(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `target` lies below one of the roots, each resolved through its links.
bool below_roots(const fs::path& target, const Roots& roots) {
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) continue;
    auto [root_end, target_it] = std::mismatch(canonical_root.begin(), canonical_root.end(), target.begin(),
                                               target.end());
    if (root_end == canonical_root.end() && target_it != target.end()) return true;
  }
  return false;
}

// The folder a target lies in, opened once: every later step reaches the
// target through this descriptor, so a folder renamed or swapped for a link
// after the checks cannot send the step elsewhere. `path` is where the
// opened folder is, read from the descriptor (not from the name it was
// opened by), joined with the target's name.
struct Folder {
  int fd = -1;
  fs::path path;
  std::string name;
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder(Folder&& other) noexcept : fd(std::exchange(other.fd, -1)), path(std::move(other.path)), name(std::move(other.name)) {}
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

Safe<Folder> open_folder(const fs::path& path, const Roots& roots) {
  if (path.empty()) return failed<Folder>(invalid("empty path"));
  if (path == path.root_path()) return failed<Folder>(invalid("no parent directory"));
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return failed<Folder>(invalid("no file name"));
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  Folder folder;
  folder.fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd < 0) {
    int err = errno;
    return failed<Folder>(err == ENOTDIR ? from_errno(ENOENT) : from_errno(err));
  }
  const std::string link = fmt::format("/proc/self/fd/{}", folder.fd);
  std::error_code ec;
  fs::path reached = fs::read_symlink(link, ec);
  if (ec || !reached.is_absolute()) return failed<Folder>(from_error_code(ec ? ec : std::make_error_code(std::errc::io_error)));
  folder.path = reached / name;
  folder.name = name.string();
  // Judged where the folder is now, so a link inside a root cannot lead a
  // tool out of the sandbox, however it was reached.
  if (!roots.empty() && !below_roots(folder.path, roots)) return failed<Folder>(error_of(Kind::OutsideRoots));
  return ok(std::move(folder));
}

std::optional<SafeOpenError> refused_by(const PlaceCheck& check, const fs::path& target) {
  if (!check) return std::nullopt;
  auto verdict = check(target);
  if (verdict) return std::nullopt;
  return error_of(Kind::Refused, std::move(verdict.error()));
}

}  // namespace

std::string SafeOpenError::message() const {
  switch (kind) {
    case Kind::InvalidPath: return fmt::format("invalid path: {}", detail);
    case Kind::NotFound: return "file not found";
    case Kind::Symlink: return "symlink not allowed";
    case Kind::NotRegularFile: return "not a regular file";
    case Kind::IdentityChanged: return "path identity changed during open (possible TOCTOU)";
    case Kind::TooLarge: return fmt::format("file too large: {} bytes (max {})", size, max);
    case Kind::HardLinked: return "hard-linked file not allowed";
    case Kind::OutsideRoots: return "path outside the sandbox roots";
    case Kind::Refused: return detail;
    case Kind::Io: return fmt::format("io error: {}", detail);
  }
  return "io error";
}

SafeFile::SafeFile(fs::path path, struct stat status, int fd) : path_(std::move(path)), status_(status), fd_(fd) {}
SafeFile::SafeFile(SafeFile&& other) noexcept
    : path_(std::move(other.path_)), status_(other.status_), fd_(std::exchange(other.fd_, -1)) {}
SafeFile& SafeFile::operator=(SafeFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    status_ = other.status_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
SafeFile::~SafeFile() {
  if (fd_ >= 0) ::close(fd_);
}

Roots sandbox_roots(const fs::path& data_dir) { return {data_dir / "memory", data_dir / "skills"}; }

Safe<fs::path> canonical_target(const fs::path& path, const Roots& roots) {
  if (path.empty()) return failed<fs::path>(invalid("empty path"));
  if (path == path.root_path()) return failed<fs::path>(invalid("no parent directory"));
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return failed<fs::path>(invalid("no file name"));
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return failed<fs::path>(from_error_code(ec));
  fs::path target = canonical_parent / name;
  // A link to a folder inside a root resolves here, so it cannot lead a
  // tool out of the sandbox.
  if (!roots.empty() && !below_roots(target, roots)) return failed<fs::path>(error_of(Kind::OutsideRoots));
  return ok(std::move(target));
}

Safe<SafeFile> open_read_safe(const fs::path& path, std::optional<std::uint64_t> max_size, const Roots& roots,
                              const RaceHook& race) {
  auto folder = open_folder(path, roots);
  if (!folder) return failed<SafeFile>(*folder.error);
  const int dir = folder->fd;
  const char* name = folder->name.c_str();
  struct stat before {};
  if (::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return failed<SafeFile>(from_errno(errno));
  if (S_ISLNK(before.st_mode)) return failed<SafeFile>(error_of(Kind::Symlink));
  // Pipes and devices are refused before the open, which could block on them.
  if (!S_ISREG(before.st_mode)) return failed<SafeFile>(error_of(Kind::NotRegularFile));
  if (race) race(folder->path);
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return failed<SafeFile>(err == ELOOP ? error_of(Kind::Symlink) : from_errno(err));
  }
  FdGuard guard{fd};
  struct stat handle {};
  if (::fstat(fd, &handle) != 0) return failed<SafeFile>(from_errno(errno));
  if (!S_ISREG(handle.st_mode)) return failed<SafeFile>(error_of(Kind::NotRegularFile));
  struct stat after {};
  if (::fstatat(dir, name, &after, AT_SYMLINK_NOFOLLOW) != 0) return failed<SafeFile>(from_errno(errno));
  if (S_ISLNK(after.st_mode)) return failed<SafeFile>(error_of(Kind::Symlink));
  // The file opened must be the file checked before the open and still the
  // one the name leads to now.
  if (!same_file(before, handle) || !same_file(after, handle)) {
    return failed<SafeFile>(error_of(Kind::IdentityChanged));
  }
  const auto size = static_cast<std::uint64_t>(handle.st_size);
  if (max_size && size > *max_size) {
    SafeOpenError error = error_of(Kind::TooLarge);
    error.size = size;
    error.max = *max_size;
    return failed<SafeFile>(error);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return ok(SafeFile(folder->path, handle, guard.release()));
}

Safe<std::string> read_file_safe(const fs::path& path, std::optional<std::uint64_t> max_size, const Roots& roots,
                                 const RaceHook& race) {
  auto file = open_read_safe(path, max_size, roots, race);
  if (!file) return failed<std::string>(*file.error);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->status().st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed<std::string>(from_errno(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return ok(std::move(bytes));
}

std::optional<SafeOpenError> utf8_problem(std::string_view bytes) {
  std::size_t valid = unicode_text::valid_utf8_prefix(bytes);
  if (valid == bytes.size()) return std::nullopt;
  return invalid(fmt::format("not utf-8: invalid utf-8 sequence from index {}", valid));
}

Safe<std::string> read_file_to_string_safe(const fs::path& path, std::optional<std::uint64_t> max_size,
                                           const Roots& roots, const RaceHook& race) {
  auto bytes = read_file_safe(path, max_size, roots, race);
  if (!bytes) return bytes;
  if (auto problem = utf8_problem(*bytes)) return failed<std::string>(std::move(*problem));
  return bytes;
}

namespace {

// The longest file name the target's folder takes; 255 bytes where it cannot tell.
std::size_t name_limit(int folder) {
  long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// ".{name}.{random}.tmp" beside the target, the name cut (never inside a
// character) so that the whole fits the folder's limit: a target name that
// is legal must never make its temporary file too long to create.
std::string temp_name_for(const std::string& target, int folder) {
  // 64 random bits, so that two writes beside one target do not meet on a
  // name (the second would fail its exclusive create).
  const std::string unique = fmt::format(".{:016x}.tmp", random_id::random_u64());
  const std::size_t limit = name_limit(folder);
  const std::size_t room = limit > unique.size() + 1 ? limit - unique.size() - 1 : 0;
  std::string name = target;
  if (name.size() > room) name.resize(unicode_text::valid_utf8_prefix(std::string_view(name).substr(0, room)));
  return "." + name + unique;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Safe<fs::path> write_file_safe(const fs::path& path, std::string_view bytes, const Roots& roots,
                               const RaceHook& race, const PlaceCheck& check) {
  auto folder = open_folder(path, roots);
  if (!folder) return failed<fs::path>(*folder.error);
  if (auto no = refused_by(check, folder->path)) return failed<fs::path>(std::move(*no));
  const int dir = folder->fd;
  const char* name = folder->name.c_str();
  struct stat before {};
  bool existed = ::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existed && errno != ENOENT) return failed<fs::path>(from_errno(errno));
  if (existed) {
    if (S_ISLNK(before.st_mode)) return failed<fs::path>(error_of(Kind::Symlink));
    if (!S_ISREG(before.st_mode)) return failed<fs::path>(error_of(Kind::NotRegularFile));
    if (before.st_nlink > 1) return failed<fs::path>(error_of(Kind::HardLinked));
  }

  const std::string temp = temp_name_for(folder->name, dir);
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    return failed<fs::path>(err == ELOOP ? error_of(Kind::Symlink) : from_errno(err));
  }
  auto abandon = [&](SafeOpenError error) {
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return failed<fs::path>(std::move(error));
  };
  if (existed && ::fchmod(fd, before.st_mode & 07777) != 0) return abandon(from_errno(errno));
  if (!write_all(fd, bytes)) return abandon(from_errno(errno));
  if (::fsync(fd) != 0) return abandon(from_errno(errno));

  if (race) race(folder->path);
  struct stat now {};
  bool exists_now = ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists_now && errno != ENOENT) return abandon(from_errno(errno));
  if (existed != exists_now) return abandon(error_of(Kind::IdentityChanged));
  if (exists_now) {
    if (S_ISLNK(now.st_mode)) return abandon(error_of(Kind::Symlink));
    if (!same_file(before, now)) return abandon(error_of(Kind::IdentityChanged));
    if (now.st_nlink > 1) return abandon(error_of(Kind::HardLinked));
  }
  if (::renameat(dir, temp.c_str(), dir, name) != 0) return abandon(from_errno(errno));
  ::close(fd);
  // The rename itself reaches storage with the folder.
  (void)::fsync(dir);
  return ok(folder->path);
}

Safe<fs::path> delete_file_safe(const fs::path& path, const Roots& roots, const RaceHook& race,
                                const PlaceCheck& check) {
  auto folder = open_folder(path, roots);
  if (!folder) return failed<fs::path>(*folder.error);
  if (auto no = refused_by(check, folder->path)) return failed<fs::path>(std::move(*no));
  const int dir = folder->fd;
  const char* name = folder->name.c_str();
  struct stat status {};
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return failed<fs::path>(from_errno(errno));
  if (S_ISLNK(status.st_mode)) return failed<fs::path>(error_of(Kind::Symlink));
  if (S_ISDIR(status.st_mode)) return failed<fs::path>(error_of(Kind::NotRegularFile));
  if (race) race(folder->path);
  if (::unlinkat(dir, name, 0) != 0) return failed<fs::path>(from_errno(errno));
  return ok(folder->path);
}

}  // namespace agent::fs_safe
