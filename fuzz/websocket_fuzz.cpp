// What a speech service's websocket may send once the handshake is done: any
// bytes, read as frames by our stream. None may crash or hang it; every
// message it hands out fits what it may hold unread, and it ends with the
// peer's close, an end or an error. The first byte chooses whether the
// reader keeps up or reads only after the peer has sent everything (which is
// where the bound on what waits unread applies).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/digest.hpp"
#include "config/network_config.hpp"
#include "harness.hpp"
#include "net/http_client.hpp"
#include "net/ws_proxy.hpp"

namespace {

namespace ws = asr::cloud::ws_proxy;
using namespace std::chrono_literals;

constexpr int kIoBoundMs = 5000;  // a hang becomes a finding through libFuzzer's own limit

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

const Listener& listener() {
  static const Listener l = [] {
    Listener out;
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzz::expect(::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    fuzz::expect(::listen(out.fd, 4) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    out.port = ntohs(addr.sin_port);
    // Only the websocket route of our own stream is under test.
    fuzz::expect(net::apply_proxy_settings(config::NetworkSettings{"none", std::nullopt}).has_value(),
                 "proxy mode");
    return out;
  }();
  return l;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kIoBoundMs) > 0;
}

std::string accept_key(std::string_view head) {
  constexpr std::string_view kField = "Sec-WebSocket-Key: ";
  auto at = head.find(kField);
  if (at == std::string_view::npos) return {};
  auto end = head.find("\r\n", at);
  std::string key(head.substr(at + kField.size(), end - at - kField.size()));
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
  return digest::base64(std::string_view(reinterpret_cast<const char*>(sha), sizeof sha));
}

// The peer: answers the handshake, sends the input as it is, then waits for
// our side to close.
void serve(std::string_view bytes, std::atomic<bool>& sent) {
  int conn = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    sent = true;
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && readable(conn)) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + accept_key(head) + "\r\n\r\n";
  answer.append(bytes);
  for (std::string_view rest = answer; !rest.empty();) {
    ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  sent = true;
  ::shutdown(conn, SHUT_WR);
  while (readable(conn) && ::recv(conn, buf, sizeof buf, 0) > 0) {
  }
  ::close(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  const bool read_late = (data[0] & 1) != 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Listener& l = listener();

  std::atomic<bool> sent{false};
  std::thread peer(serve, bytes, std::ref(sent));
  {
    ws::ConnectOptions options;
    options.timeout = std::chrono::milliseconds(kIoBoundMs);
    auto connected = ws::connect_ws({"ws://127.0.0.1:" + std::to_string(l.port) + "/", {}}, options);
    if (connected) {
      auto& stream = *connected->stream;
      if (read_late) {
        while (!sent.load()) std::this_thread::yield();
      }
      std::size_t messages = 0;
      while (true) {
        auto next = stream.next_for(std::chrono::milliseconds(kIoBoundMs));
        if (!next) {
          fuzz::expect(!next.error().timed_out, "the stream neither ended nor failed after the peer closed");
          break;
        }
        if (!*next) break;
        fuzz::expect((*next)->data.size() <= ws::kMaxQueuedBytes, "a message larger than the stream may hold");
        ++messages;
        if ((*next)->kind == ws::WsMessage::Kind::Close) break;
      }
      fuzz::expect(!read_late || messages <= ws::kMaxQueuedMessages + 1, "more messages held than allowed");
    }
  }
  peer.join();
  return 0;
}
