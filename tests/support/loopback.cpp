#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace test_support {

std::string find_header(const Headers& headers, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return {};
}

// ---------------------------------------------------------------- Connection

Connection::Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

Connection::~Connection() { close(); }

std::string Connection::read_some() {
  if (!buffer_.empty()) return std::exchange(buffer_, {});
  char buf[16384];
  int n = 0;
  if (ssl_) {
    n = SSL_read(ssl_, buf, sizeof buf);
  } else if (fd_ >= 0) {
    n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
  }
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> Connection::read_exact(std::size_t n) {
  std::string data = std::exchange(buffer_, {});
  while (data.size() < n) {
    std::string more = read_some();
    if (more.empty()) return std::nullopt;
    data += more;
  }
  buffer_ = data.substr(n);
  data.resize(n);
  return data;
}

std::optional<std::string> Connection::read_until(std::string_view delimiter, std::size_t limit) {
  std::string data = std::exchange(buffer_, {});
  while (true) {
    if (auto at = data.find(delimiter); at != std::string::npos) {
      buffer_ = data.substr(at + delimiter.size());
      data.resize(at + delimiter.size());
      return data;
    }
    if (data.size() > limit) return std::nullopt;
    std::string more = read_some();
    if (more.empty()) return std::nullopt;
    data += more;
  }
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = 0;
    if (ssl_) {
      n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else if (fd_ >= 0) {
      n = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
}

void Connection::close() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

std::unique_ptr<Connection> connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Connection>(fd, nullptr);
}

// ---------------------------------------------------------------- Listener

namespace {

SSL_CTX* make_server_ctx(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("loopback server: unusable TLS identity");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

Listener::Listener(std::optional<TlsIdentity> tls, Serve serve) : serve_(std::move(serve)) {
  // OpenSSL writes to sockets the client may have closed already.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) ctx_ = make_server_ctx(*tls);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Listener::~Listener() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

bool Listener::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void Listener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Listener::accept_loop() {
  while (true) {
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    live_.insert(fd);
    threads_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      bool ok = true;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        ok = SSL_accept(ssl) == 1;
      }
      {
        Connection conn(fd, ssl);
        if (ok) serve_(conn);
        std::lock_guard inner(mutex_);
        live_.erase(fd);
      }
    });
  }
}

// ---------------------------------------------------------------- Gate

bool Gate::wait() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_ || shut_; });
  --waiters_;
  cv_.notify_all();
  return !shut_;
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::shut() {
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return waiters_ >= n; });
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> resolve_test_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  if (h == kTestHostName || h == "localhost") return "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return h;
  return std::nullopt;
}

}  // namespace test_support
