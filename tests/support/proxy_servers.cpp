#include "support/proxy_servers.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

namespace test_support {

namespace {

// "host:port" split; IPv6 in brackets.
std::optional<std::pair<std::string, std::uint16_t>> split_target(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = target.substr(0, colon);
  return std::make_pair(host, static_cast<std::uint16_t>(std::stoul(target.substr(colon + 1))));
}

std::unique_ptr<Connection> open_upstream(const std::string& host, std::uint16_t port) {
  auto address = resolve_test_host(host);
  if (!address || *address != "127.0.0.1") return nullptr;
  return connect_loopback(port);
}

// A tunnel is recorded when it opens (before the client hears of it), so a
// test sees it as soon as its request went through; the byte counts follow
// when it ends.
std::size_t open_tunnel(std::mutex& mutex, std::vector<TunnelRecord>& tunnels, std::string target) {
  std::lock_guard lock(mutex);
  tunnels.push_back({std::move(target), 0, 0});
  return tunnels.size() - 1;
}

void close_tunnel(std::mutex& mutex, std::vector<TunnelRecord>& tunnels, std::size_t index, std::size_t up,
                  std::size_t down) {
  std::lock_guard lock(mutex);
  tunnels[index].bytes_up = up;
  tunnels[index].bytes_down = down;
}

}  // namespace

std::pair<std::size_t, std::size_t> pipe_both_ways(Connection& client, Connection& upstream) {
  std::size_t up = 0, down = 0;
  // Bytes that arrived together with the request go first.
  if (client.has_buffered()) {
    std::string early = client.take_buffered();
    up += early.size();
    if (!upstream.write(early)) return {up, down};
  }
  while (true) {
    bool client_ready = client.ssl() && SSL_pending(client.ssl()) > 0;
    if (!client_ready) {
      pollfd fds[2] = {{client.fd(), POLLIN, 0}, {upstream.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return {up, down};
      client_ready = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        std::string data = upstream.read_some();
        if (data.empty() || !client.write(data)) return {up, down};
        down += data.size();
      }
    }
    if (client_ready) {
      std::string data = client.read_some();
      if (data.empty() || !upstream.write(data)) return {up, down};
      up += data.size();
    }
  }
}

// ---------------------------------------------------------------- ConnectProxy

ConnectProxy::ConnectProxy(std::optional<TlsIdentity> tls)
    : listener_(std::make_unique<Listener>(std::move(tls), [this](Connection& c) { serve(c); })) {}

ConnectProxy::~ConnectProxy() {
  gate_.shut();
  listener_->stop();
}

std::string ConnectProxy::url(const std::string& userinfo) const {
  return std::string(listener_->tls() ? "https://" : "http://") + (userinfo.empty() ? "" : userinfo + "@") +
         "127.0.0.1:" + std::to_string(port());
}

void ConnectProxy::require_auth(std::string user, std::string password) {
  std::lock_guard lock(mutex_);
  auth_ = std::make_pair(std::move(user), std::move(password));
}

void ConnectProxy::answer_raw(std::string bytes, bool hold) {
  std::lock_guard lock(mutex_);
  raw_answer_ = std::make_pair(std::move(bytes), hold);
}

void ConnectProxy::never_answer() {
  std::lock_guard lock(mutex_);
  never_answer_ = true;
}

std::vector<std::string> ConnectProxy::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::vector<TunnelRecord> ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

bool ConnectProxy::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return request_heads().size() >= count; }, limit);
}

void ConnectProxy::serve(Connection& conn) {
  auto head = conn.read_until("\r\n\r\n", 65536);
  if (!head) return;
  std::optional<std::pair<std::string, std::string>> auth;
  std::optional<std::pair<std::string, bool>> raw;
  bool never;
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(*head);
    auth = auth_;
    raw = raw_answer_;
    never = never_answer_;
  }
  if (never) {
    gate_.wait();
    return;
  }
  if (raw) {
    conn.write(raw->first);
    if (raw->second) gate_.wait();
    return;
  }
  std::string first = head->substr(0, head->find("\r\n"));
  std::string method = first.substr(0, first.find(' '));
  std::string target = first.substr(first.find(' ') + 1);
  target = target.substr(0, target.rfind(' '));
  Headers headers;
  for (std::size_t pos = head->find("\r\n") + 2; pos < head->size();) {
    auto end = head->find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string line = head->substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  if (auth && find_header(headers, "proxy-authorization") != "Basic " + base64(auth->first + ":" + auth->second)) {
    conn.write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (method == "CONNECT") {
    auto split = split_target(target);
    auto upstream = split ? open_upstream(split->first, split->second) : nullptr;
    if (!upstream) {
      conn.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::size_t index = open_tunnel(mutex_, tunnels_, target);
    conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
    auto [up, down] = pipe_both_ways(conn, *upstream);
    close_tunnel(mutex_, tunnels_, index, up, down);
    return;
  }
  // A plain request in absolute form: forwarded in origin form.
  auto scheme_end = target.find("://");
  if (scheme_end == std::string::npos) return;
  auto path_at = target.find('/', scheme_end + 3);
  std::string authority = target.substr(scheme_end + 3, path_at - scheme_end - 3);
  std::string origin = path_at == std::string::npos ? "/" : target.substr(path_at);
  if (authority.find(':') == std::string::npos) authority += ":80";
  auto split = split_target(authority);
  auto upstream = split ? open_upstream(split->first, split->second) : nullptr;
  if (!upstream) {
    conn.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string forwarded = method + " " + origin + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) {
    if (name.starts_with("Proxy-") || name.starts_with("proxy-")) continue;
    forwarded += name + ": " + value + "\r\n";
  }
  forwarded += "\r\n";
  std::size_t index = open_tunnel(mutex_, tunnels_, authority);
  upstream->write(forwarded);
  auto [up, down] = pipe_both_ways(conn, *upstream);
  close_tunnel(mutex_, tunnels_, index, up, down);
}

// ---------------------------------------------------------------- Socks5Proxy

Socks5Proxy::Socks5Proxy(std::optional<std::pair<std::string, std::string>> credentials)
    : credentials_(std::move(credentials)),
      listener_(std::make_unique<Listener>(std::nullopt, [this](Connection& c) { serve(c); })) {}

Socks5Proxy::~Socks5Proxy() { listener_->stop(); }

std::string Socks5Proxy::url(const std::string& userinfo, const std::string& scheme) const {
  return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port());
}

std::vector<TunnelRecord> Socks5Proxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}
std::vector<std::string> Socks5Proxy::greetings() const {
  std::lock_guard lock(mutex_);
  return greetings_;
}
std::vector<std::string> Socks5Proxy::usernames() const {
  std::lock_guard lock(mutex_);
  return usernames_;
}
std::vector<int> Socks5Proxy::address_types() const {
  std::lock_guard lock(mutex_);
  return address_types_;
}

void Socks5Proxy::serve(Connection& conn) {
  auto hello = conn.read_exact(2);
  if (!hello || (*hello)[0] != 5) return;
  auto methods = conn.read_exact(static_cast<unsigned char>((*hello)[1]));
  if (!methods) return;
  {
    std::lock_guard lock(mutex_);
    greetings_.push_back(*methods);
  }
  char wanted = credentials_ ? 0x02 : 0x00;
  if (methods->find(wanted) == std::string::npos) {
    conn.write(std::string("\x05\xFF", 2));
    return;
  }
  conn.write(std::string("\x05", 1) + wanted);
  if (credentials_) {
    auto version = conn.read_exact(2);
    if (!version) return;
    auto user = conn.read_exact(static_cast<unsigned char>((*version)[1]));
    auto plen = conn.read_exact(1);
    if (!user || !plen) return;
    auto password = conn.read_exact(static_cast<unsigned char>((*plen)[0]));
    if (!password) return;
    {
      std::lock_guard lock(mutex_);
      usernames_.push_back(*user);
    }
    bool ok = *user == credentials_->first && *password == credentials_->second;
    conn.write(std::string("\x01", 1) + (ok ? std::string(1, '\0') : std::string("\x01")));
    if (!ok) return;
  }
  auto request = conn.read_exact(4);
  if (!request || (*request)[1] != 1) return;
  int atyp = static_cast<unsigned char>((*request)[3]);
  std::string host;
  if (atyp == 1) {
    auto a = conn.read_exact(4);
    if (!a) return;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a->data(), text, sizeof text);
    host = text;
  } else if (atyp == 4) {
    auto a = conn.read_exact(16);
    if (!a) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a->data(), text, sizeof text);
    host = text;
  } else if (atyp == 3) {
    auto len = conn.read_exact(1);
    if (!len) return;
    auto name = conn.read_exact(static_cast<unsigned char>((*len)[0]));
    if (!name) return;
    host = *name;
  } else {
    return;
  }
  auto port_bytes = conn.read_exact(2);
  if (!port_bytes) return;
  std::uint16_t port = static_cast<std::uint16_t>((static_cast<unsigned char>((*port_bytes)[0]) << 8) |
                                                  static_cast<unsigned char>((*port_bytes)[1]));
  {
    std::lock_guard lock(mutex_);
    address_types_.push_back(atyp);
  }
  auto upstream = open_upstream(host, port);
  if (!upstream) {
    conn.write(std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  std::size_t index = open_tunnel(mutex_, tunnels_, host + ":" + std::to_string(port));
  conn.write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
  auto [up, down] = pipe_both_ways(conn, *upstream);
  close_tunnel(mutex_, tunnels_, index, up, down);
}

}  // namespace test_support
