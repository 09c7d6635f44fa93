#include "base/fs_util.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/unicode_text.hpp"

namespace fs_util {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

std::string temp_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{:016x}.tmp", rng());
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

}  // namespace

Status sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("cannot open directory {}: {}", dir.string(), errno_text(errno)));
  if (::fsync(fd.get()) != 0) return fail(fmt::format("cannot sync directory {}: {}", dir.string(), errno_text(errno)));
  return {};
}

Status atomic_write(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail(fmt::format("cannot write {}: directory {} does not exist", target.string(), dir.string()));
  }
  std::filesystem::path tmp = target;
  tmp += temp_suffix();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(fmt::format("cannot create {}: {}", tmp.string(), errno_text(errno)));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  // The umask may have narrowed the mode; the caller's mode is what counts.
  if (::fchmod(fd.get(), mode) != 0) {
    cleanup();
    return fail(fmt::format("cannot set mode of {}: {}", tmp.string(), errno_text(errno)));
  }
  if (auto w = write_all(fd.get(), data); !w) {
    cleanup();
    return fail(fmt::format("cannot write {}: {}", tmp.string(), w.error()));
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    cleanup();
    return fail(fmt::format("cannot sync {}: {}", tmp.string(), errno_text(err)));
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    cleanup();
    return fail(fmt::format("cannot close {}: {}", tmp.string(), errno_text(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    cleanup();
    return fail(fmt::format("cannot replace {}: {}", target.string(), errno_text(err)));
  }
  return sync_dir(dir);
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

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("cannot read {}: {}", path.string(), errno_text(errno)));
  }
  auto too_large = [&](std::size_t size) {
    return fail(fmt::format("cannot read {}: file too large: {} bytes (at most {})", path.string(), size, max_bytes));
  };
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto size = static_cast<std::size_t>(st.st_size);
    if (size > max_bytes) return too_large(size);
    // Read into one block of the right size rather than a growing one.
    out.reserve(size);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot read {}: {}", path.string(), errno_text(errno)));
    }
    if (n == 0) break;
    // A file that grows while it is read, or one with no size (a device).
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return too_large(out.size() + static_cast<std::size_t>(n));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path, std::size_t max_bytes) {
  auto r = read_file_if_exists(path, max_bytes);
  if (r && *r && !unicode_text::is_valid_utf8(**r)) {
    return fail(fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string()));
  }
  return r;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto r = read_file_if_exists(path, max_bytes);
  if (!r) return fail(r.error());
  if (!*r) return fail(fmt::format("cannot read {}: No such file or directory", path.string()));
  return std::move(**r);
}

}  // namespace fs_util
