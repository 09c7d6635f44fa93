#include "platform/instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "rt/task.hpp"

namespace platform::instance_socket {
namespace {

using Json = nlohmann::json;

constexpr int kIoTimeoutMs = 2000;
constexpr std::string_view kReply = "ok\n";
// Connections served at once; a launch past them is refused, not queued.
constexpr std::size_t kMaxConnections = 16;

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) {
    return fail(fmt::format("Socket path too long for a Unix socket: {}", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or the time is up.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return fail("Timed out writing to the instance socket");
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text("Failed to write to the instance socket"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to and including the first newline; refuses more than `limit` bytes.
// The whole line must come within the time limit, however it is split.
Result<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for(fd, POLLIN, static_cast<int>(left.count()))) {
      return fail("Timed out reading from the instance socket");
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text("Failed to read from the instance socket"));
    }
    if (n == 0) return fail("The instance socket closed before a full line");
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line;
    }
    if (line.size() > limit) return fail("Instance request too large");
  }
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

class SocketListener final : public Listener {
 public:
  SocketListener(Fd fd, std::filesystem::path path, ino_t inode, Handler handler, rt::Runtime& runtime)
      : fd_(std::move(fd)), path_(std::move(path)), inode_(inode), shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
    int listen_fd = fd_.get();
    task_ = rt::spawn("instance-listen", [listen_fd, shared = shared_, &runtime, served = &served_](std::stop_token) {
      serve(listen_fd, shared, runtime, *served);
    });
  }

  ~SocketListener() override {
    // A blocked accept returns once the listening socket is shut down.
    ::shutdown(fd_.get(), SHUT_RDWR);
    task_.join();
    // Each connection ends within its own limit. The accepting loop, which
    // kept the list, has ended.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kIoTimeoutMs);
    for (const auto& connection : served_) {
      if (!connection.wait_for(std::max(bound - std::chrono::steady_clock::now(), rt::Duration::zero()))) break;
    }
    // Remove the socket only when it is still ours: a later process may have
    // replaced a socket it found unanswered.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

  const std::filesystem::path& path() const override { return path_; }

 private:
  struct Shared {
    Handler handler;
    std::atomic<std::size_t> open{0};
  };

  // Every connection is served as a job of its own, so that a client that is
  // slow to send (or sends nothing) holds up no other launch. `served` is
  // the accepting thread's alone until it ends.
  static void serve(int listen_fd, const std::shared_ptr<Shared>& shared, rt::Runtime& runtime,
                    std::vector<rt::JobHandle>& served) {
    for (;;) {
      Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory for now: a moment for others to close.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return;  // shut down
      }
      if (!peer_is_same_user(conn.get())) {
        logging::warn("[Single Instance] Refused a connection from another user");
        continue;
      }
      if (shared->open.load() >= kMaxConnections) {
        logging::warn("[Single Instance] Refused a connection: {} are being served", kMaxConnections);
        continue;
      }
      ++shared->open;
      std::erase_if(served, [](const rt::JobHandle& job) { return job.is_finished(); });
      // A job the runtime refuses (its end) closes the connection unserved.
      auto job = runtime.post("instance-conn", [shared, conn = std::make_shared<Fd>(std::move(conn))] {
        serve_one(std::move(*conn), shared->handler);
        --shared->open;
      });
      if (!job.posted()) --shared->open;
      served.push_back(std::move(job));
    }
  }

  static void serve_one(Fd conn, const Handler& handler) {
    auto line = read_line(conn.get(), kMaxRequestBytes);
    if (!line) {
      logging::warn("[Single Instance] Dropped a launch request: {}", line.error());
      return;
    }
    auto launch = decode_request(*line);
    if (!launch) {
      logging::warn("[Single Instance] Dropped a launch request: {}", launch.error());
      return;
    }
    // The answer follows the handler, so a launch that sees "ok" knows the
    // running process has its arguments.
    handler(std::move(*launch));
    (void)write_all(conn.get(), kReply);
  }

  Fd fd_;
  std::filesystem::path path_;
  ino_t inode_;
  std::shared_ptr<Shared> shared_;
  std::vector<rt::JobHandle> served_;
  rt::TaskHandle task_;
};

// Connected client socket, or nullopt when nothing listens at `path`.
Result<std::optional<Fd>> connect_to(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errno_text("Failed to create a Unix socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTSOCK) return std::optional<Fd>{};
    return fail(errno_text("Failed to connect to the running instance"));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  return std::optional<Fd>{std::move(fd)};
}

Result<std::unique_ptr<Listener>> bind_listener(const std::filesystem::path& path, Listener::Handler handler,
                                                rt::Runtime& runtime) {
  auto addr = address_of(path);
  if (!addr) return fail(addr.error());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket nobody answers on is ours to replace.
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", path.string()));
    ::unlink(path.c_str());
  }
  // Blocking: the listener waits in accept until a launch comes or it stops.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errno_text("Failed to create a Unix socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(errno_text("Failed to bind the instance socket"));
  }
  // The directory is private already; the mode and the peer check below keep
  // the socket owner-only even where it is not.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    auto error = errno_text("Failed to restrict the instance socket");
    ::unlink(path.c_str());
    return fail(error);
  }
  if (::listen(fd.get(), 16) != 0) {
    auto error = errno_text("Failed to listen on the instance socket");
    ::unlink(path.c_str());
    return fail(error);
  }
  return std::unique_ptr<Listener>(new SocketListener(std::move(fd), path, st.st_ino, std::move(handler), runtime));
}

Result<bool> send_launch(Fd fd, const Launch& launch) {
  if (auto sent = write_all(fd.get(), encode_request(launch) + "\n"); !sent) return fail(sent.error());
  auto reply = read_line(fd.get(), 64);
  if (!reply) return fail(fmt::format("The running instance did not answer: {}", reply.error()));
  if (*reply + "\n" != kReply) return fail(fmt::format("Unexpected answer from the running instance: {}", *reply));
  return true;
}

constexpr std::string_view kInvalidRequest = "Invalid launch request: ";

// Reads {"args": [...], "cwd": "..."} straight into a Launch, or, without
// one, only counts the arguments and checks the shape. Repeated members keep
// the last value; other members are skipped.
class LaunchReader final : public json_input::Events {
 public:
  explicit LaunchReader(Launch* out) : out_(out) {}

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool integer(std::int64_t) override { return other(); }
  bool unsigned_integer(std::uint64_t) override { return other(); }
  bool floating(double, std::string_view) override { return other(); }
  bool string(std::string& value) override {
    if (depth_ == 2 && field_ == Field::Args) {
      ++args_;
      if (out_) out_->args.push_back(std::move(value));
      return true;
    }
    if (depth_ == 1 && field_ == Field::Cwd) {
      cwd_ = Shape::Good;
      if (out_) out_->cwd = std::move(value);
      return true;
    }
    return other();
  }
  bool key(std::string& key) override {
    if (depth_ == 1) field_ = key == "args" ? Field::Args : key == "cwd" ? Field::Cwd : Field::Other;
    return true;
  }
  bool begin_object() override { return open(false); }
  bool end_object() override { return close(); }
  bool begin_array() override { return open(true); }
  bool end_array() override { return close(); }

  Status check() const {
    if (!object_) return fail("not an object");
    if (args_shape_ != Shape::Good) return fail("\"args\" must be an array");
    if (!only_strings_) return fail("every argument must be a string");
    if (cwd_ == Shape::Bad) return fail("\"cwd\" must be a string");
    return {};
  }
  std::size_t arg_count() const { return args_; }

 private:
  enum class Field { Other, Args, Cwd };
  enum class Shape { Absent, Good, Bad };

  bool open(bool array) {
    if (depth_ == 0 && !array) object_ = true;
    if (depth_ == 1) {
      if (field_ == Field::Args) {
        args_shape_ = array ? Shape::Good : Shape::Bad;
        args_ = 0;
        only_strings_ = true;
        if (out_) out_->args.clear();
      }
      if (field_ == Field::Cwd) cwd_ = Shape::Bad;
    }
    if (depth_ == 2 && field_ == Field::Args) only_strings_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool other() {
    if (depth_ == 1 && field_ == Field::Args) args_shape_ = Shape::Bad;
    if (depth_ == 1 && field_ == Field::Cwd) cwd_ = Shape::Bad;
    if (depth_ == 2 && field_ == Field::Args) only_strings_ = false;
    return true;
  }

  Launch* out_;
  int depth_ = 0;
  bool object_ = false;
  Field field_ = Field::Other;
  Shape args_shape_ = Shape::Absent;
  bool only_strings_ = true;
  std::size_t args_ = 0;
  Shape cwd_ = Shape::Absent;
};

}  // namespace

std::string encode_request(const Launch& launch) {
  Json args = Json::array();
  for (const auto& arg : launch.args) args.push_back(arg);
  Json body = {{"args", std::move(args)}, {"cwd", launch.cwd}};
  // Arguments need not be valid UTF-8; they must still make valid JSON.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Launch> decode_request(std::string_view line) {
  // Counted first, so the argument list is allocated once at its size.
  LaunchReader counter(nullptr);
  if (auto read = json_input::read_events(line, json_input::kInstanceRequest, counter); !read) {
    return fail(fmt::format("{}{}", kInvalidRequest, read.error()));
  }
  if (auto checked = counter.check(); !checked) return fail(fmt::format("{}{}", kInvalidRequest, checked.error()));
  Launch launch;
  launch.args.reserve(counter.arg_count());
  LaunchReader reader(&launch);
  if (auto read = json_input::read_events(line, json_input::kInstanceRequest, reader); !read) {
    return fail(fmt::format("{}{}", kInvalidRequest, read.error()));
  }
  return launch;
}

std::string_view default_socket_name() {
  return edition::kChinese ? "plinva-zh.sock" : "plinva.sock";
}

Result<std::filesystem::path> default_socket_path(std::string_view file_name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime) / file_name;
  }
  std::filesystem::path dir = fmt::format("/tmp/plinva-{}", ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_text(fmt::format("Failed to create {}", dir.string())));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(fmt::format("Failed to inspect {}", dir.string())));
  // A shared /tmp: someone else may have made the directory first.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private directory of this user", dir.string()));
  }
  return dir / file_name;
}

Result<bool> forward(const std::filesystem::path& socket_path, const Launch& launch) {
  auto conn = connect_to(socket_path);
  if (!conn) return fail(conn.error());
  if (!*conn) return false;
  return send_launch(std::move(**conn), launch);
}

Result<Claim> claim(const std::filesystem::path& socket_path, const Launch& launch, Listener::Handler handler,
                    rt::Runtime& runtime) {
  // Two launches at the same moment: the lock lets one bind while the other
  // waits and then finds it listening.
  std::filesystem::path lock_path = socket_path;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(errno_text(fmt::format("Failed to open {}", lock_path.string())));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errno_text("Failed to lock the instance socket"));
  }
  auto forwarded = forward(socket_path, launch);
  if (!forwarded) return fail(forwarded.error());
  if (*forwarded) return Claim{Forwarded{}};
  auto listener = bind_listener(socket_path, std::move(handler), runtime);
  if (!listener) return fail(listener.error());
  return Claim{std::move(*listener)};
}

}  // namespace platform::instance_socket
