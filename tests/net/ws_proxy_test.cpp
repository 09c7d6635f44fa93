// The websocket transport against the loopback websocket server and proxies:
// one conversation on every route, TLS refused with a bad certificate on every
// route, handshake answers, the tunnels' own texts and limits, and the shared
// connect retry policy.
#include "base/edition.hpp"
#include "net/ws_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/logging.hpp"
#include "rt/channel.hpp"
#include "support/net_scopes.hpp"
#include "support/one_core.hpp"
#include "support/proxy_servers.hpp"
#include "support/loopback.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud::ws_proxy;
using namespace std::chrono_literals;
using test_support::TestCa;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

class WsProxyTest : public ::testing::Test {
 protected:
  WsProxyTest() { env_.clear_proxies(); }

  ConnectOptions bounded() {
    ConnectOptions o;
    o.timeout = 20s;  // bounds a hang only
    o.network = net_.get();
    return o;
  }

  net_test::EnvVars env_;
  std::shared_ptr<net::Network> net_ = net_test::test_network();
};

// One conversation: the client's text, the server's answer, a binary echo, a
// ping from the server, and the close handshake with the client's code.
void converse(ProxyWsStream& ws, WsServer& server, const std::string& route) {
  ASSERT_TRUE(ws.send(WsMessage::text("hello"))) << route;
  auto reply = ws.next();
  ASSERT_TRUE(reply && *reply) << route;
  EXPECT_EQ(**reply, WsMessage::text("hello: " + route));
  ASSERT_TRUE(ws.send(WsMessage::binary(std::string("\0\1\2", 3))));
  auto echoed = ws.next();
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(**echoed, WsMessage::binary(std::string("\0\1\2", 3)));
  auto ping = ws.next();
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->kind, WsMessage::Kind::Ping);
  ASSERT_TRUE(ws.close(CloseFrame{4001, "done"}));
  auto closed = ws.next();
  ASSERT_TRUE(closed && *closed) << route << (closed ? "end" : closed.error().message);
  EXPECT_EQ(**closed, WsMessage::close_with(CloseFrame{4001, ""}));
  auto end = ws.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(server.wait_for_sessions_ended(1));
}

void conversation_script(WsServer& server, const std::string& route, std::vector<std::uint16_t>* close_codes,
                         std::vector<std::string>* pongs) {
  server.set_script([=](WsSession& s) {
    auto hello = s.receive();
    if (!hello) return;
    s.send_text(hello->payload + ": " + route);
    auto bin = s.receive();
    if (!bin) return;
    s.send_binary(bin->payload);
    s.send_ping("p");
    while (auto frame = s.receive()) {
      if (frame->opcode == WsFrame::Pong) pongs->push_back(frame->payload);
      if (frame->opcode == WsFrame::Close) {
        close_codes->push_back(frame->close_code);
        s.send_close(frame->close_code);
        return;
      }
    }
  });
}

TEST_F(WsProxyTest, EveryRouteCarriesAConversation) {
  test_support::ConnectProxy http_proxy;
  test_support::ConnectProxy https_proxy(TestCa::trusted().loopback_identity());
  test_support::Socks5Proxy socks({{"user", "p@ss"}});
  test_support::ConnectProxy env_proxy;
  struct Route {
    std::string name;
    std::optional<config::NetworkSettings> settings;
    bool secure;
    std::function<std::size_t()> tunnels;
  } routes[] = {
      {"none-ws", net_test::network("none"), false, [] { return std::size_t(0); }},
      {"none-wss", net_test::network("none"), true, [] { return std::size_t(0); }},
      {"auto-direct", std::nullopt, true, [] { return std::size_t(0); }},
      {"system-env-proxy", net_test::network("system"), true, [&] { return env_proxy.tunnels().size(); }},
      {"manual-http-connect", net_test::network("manual", http_proxy.url()), true,
       [&] { return http_proxy.tunnels().size(); }},
      {"manual-socks5", net_test::network("manual", socks.url("user:p%40ss")), true,
       [&] { return socks.tunnels().size(); }},
      {"manual-https-proxy", net_test::network("manual", https_proxy.url()), true,
       [&] { return https_proxy.tunnels().size(); }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    WsServer server(route.secure ? std::optional(TestCa::trusted().loopback_identity()) : std::nullopt);
    std::vector<std::uint16_t> codes;
    std::vector<std::string> pongs;
    conversation_script(server, route.name, &codes, &pongs);
    net_test::ModeScope mode(*net_, route.settings);
    net_test::EnvVars env;
    if (route.name == "system-env-proxy") env.set("https_proxy", env_proxy.url());
    std::size_t tunnels_before = route.tunnels();
    std::string url = route.name.starts_with("manual") || route.name.starts_with("system") ? server.named_url("/v1/asr?x=1")
                                                                                          : server.url("/v1/asr?x=1");
    auto connected = connect_ws({url, {{"Authorization", "Bearer t"}, {"X-Api-Key", "k"}}}, bounded());
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    EXPECT_EQ(connected->response.status, 101);
    EXPECT_EQ(connected->response.header("x-test-server"), "ws");
    converse(*connected->stream, server, route.name);
    EXPECT_EQ(codes, std::vector<std::uint16_t>{4001});
    EXPECT_EQ(pongs, std::vector<std::string>{"p"}) << "the client answers pings";
    auto handshake = server.handshakes().at(0);
    EXPECT_EQ(handshake.target, "/v1/asr?x=1");
    EXPECT_EQ(handshake.header("authorization"), "Bearer t");
    EXPECT_EQ(handshake.header("x-api-key"), "k");
    connected->stream.reset();
    // A proxy records a tunnel once both ends have closed.
    std::size_t expected = tunnels_before + (route.name.starts_with("manual") || route.name.starts_with("system"));
    EXPECT_TRUE(test_support::wait_until([&] { return route.tunnels() == expected; }));
  }
  EXPECT_EQ(socks.address_types(), std::vector<int>{3}) << "the name goes to the proxy unresolved";
  EXPECT_EQ(socks.usernames(), std::vector<std::string>{"user"});
}

TEST_F(WsProxyTest, BadCertificateIsRefusedOnEveryRoute) {
  test_support::ConnectProxy http_proxy;
  test_support::ConnectProxy https_proxy(TestCa::trusted().loopback_identity());
  test_support::ConnectProxy untrusted_proxy(TestCa::untrusted().loopback_identity());
  test_support::Socks5Proxy socks;
  WsServer untrusted(TestCa::untrusted().loopback_identity());
  WsServer trusted(TestCa::trusted().loopback_identity());
  struct Route {
    std::string name;
    std::optional<config::NetworkSettings> settings;
    WsServer* server;
  } routes[] = {
      {"none", net_test::network("none"), &untrusted},
      {"auto", std::nullopt, &untrusted},
      {"http-connect", net_test::network("manual", http_proxy.url()), &untrusted},
      {"socks5", net_test::network("manual", socks.url()), &untrusted},
      {"inside-https-proxy", net_test::network("manual", https_proxy.url()), &untrusted},
      {"the-https-proxy-itself", net_test::network("manual", untrusted_proxy.url()), &trusted},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    net_test::ModeScope mode(*net_, route.settings);
    auto connected = connect_ws({route.server->named_url("/"), {}}, bounded());
    ASSERT_FALSE(connected.has_value());
    EXPECT_FALSE(connected.error().rejected) << connected.error().message;
  }
  EXPECT_TRUE(untrusted.handshakes().empty()) << "no request went out over an unverified channel";
  EXPECT_TRUE(trusted.handshakes().empty());
}

TEST_F(WsProxyTest, RejectedHandshakeKeepsStatusAndHeaders) {
  WsServer server;
  server.refuse(401, {{"X-Tt-Logid", "abc"}, {"X-Tt-Logid", "def"}}, R"({"error":"bad key"})");
  test_support::ConnectProxy https_proxy(TestCa::trusted().loopback_identity());
  {
    net_test::ModeScope mode(*net_, net_test::network("none"));
    logging::Capture capture;
    auto refused = connect_ws({server.url("/"), {}}, bounded());
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().rejected);
    EXPECT_EQ(refused.error().rejected->status, 401);
    EXPECT_EQ(refused.error().rejected->body, R"({"error":"bad key"})") << "the stream route keeps the body";
    EXPECT_FALSE(is_retryable_connect_error(refused.error()));
    EXPECT_TRUE(capture.contains("[WSProxy] ws_handshake_failed route=tunnel mode=none target=127.0.0.1:"));
  }
  // The HTTP client's route: status and every header, no body.
  logging::Capture capture;
  auto refused = connect_ws({server.url("/"), {}}, bounded());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().rejected);
  EXPECT_EQ(refused.error().rejected->status, 401);
  EXPECT_TRUE(refused.error().rejected->body.empty());
  int logids = 0;
  for (const auto& h : refused.error().rejected->headers) logids += h.name == "X-Tt-Logid";
  EXPECT_EQ(logids, 2);
  EXPECT_TRUE(capture.contains("http_client_ws_handshake_rejected mode=auto target=127.0.0.1:"));
  EXPECT_TRUE(capture.contains("status=401 Unauthorized"));

  for (int status : {408, 429, 503}) {
    server.refuse(status);
    auto again = connect_ws({server.url("/"), {}}, bounded());
    EXPECT_TRUE(is_retryable_connect_error(again.error())) << status;
  }
}

TEST_F(WsProxyTest, HttpClientRouteTextsNameTheRouteAndNoUrl) {
  WsServer server(TestCa::trusted().loopback_identity());
  server.set_accept_override("d3Jvbmc=");
  test_support::ConnectProxy https_proxy(TestCa::trusted().loopback_identity());
  {
    net_test::ModeScope mode(*net_, net_test::network("manual", https_proxy.url()));
    auto failed = connect_ws({server.named_url("/a?token=secret"), {}}, bounded());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("WebSocket 自定义代理升级失败: ")) << failed.error().message;
  }
  std::uint16_t closed_port;
  { WsServer gone; closed_port = gone.port(); }
  net_test::ModeScope mode(*net_, net_test::network("system"));
  auto refused = connect_ws({"ws://127.0.0.1:" + std::to_string(closed_port) + "/a?token=secret", {}}, bounded());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("WebSocket 系统代理连接失败: ")) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
  EXPECT_TRUE(is_retryable_connect_error(refused.error()));
}

// A name no lookup finds: a label longer than names allow, which the
// resolver refuses without asking any name server.
const std::string kNowhere = std::string(64, 'n') + ".example";

// What failed is read where it happens and travels out of either route
// beside the text: a name lookup that failed, for the service's host or the
// proxy's; an address the connect cannot use (never tried again); a refused
// port is neither.
TEST_F(WsProxyTest, AFailedConnectTellsWhatFailedOnEveryRoute) {
  std::uint16_t closed_port;
  {
    WsServer gone;
    closed_port = gone.port();
  }
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closed_port) + "/";
  const std::string nowhere = "ws://" + kNowhere + "/";
  struct Case {
    std::string name;
    std::optional<config::NetworkSettings> settings;
    std::string url;
    bool name_not_resolved;
    bool unusable = false;
  } cases[] = {
      {"direct, our own stream", net_test::network("none"), nowhere, true},
      {"direct, the HTTP client's route", std::nullopt, nowhere, true},
      {"an HTTP proxy named nowhere", net_test::network("manual", "http://" + kNowhere + ":3128"), refused, true},
      {"a SOCKS5 proxy named nowhere", net_test::network("manual", "socks5://" + kNowhere + ":1080"), refused, true},
      {"an HTTPS proxy named nowhere", net_test::network("manual", "https://" + kNowhere + ":3128"), refused, true},
      {"a refused port, our own stream", net_test::network("none"), refused, false},
      {"a refused port, the HTTP client's route", std::nullopt, refused, false},
      {"no scheme", net_test::network("none"), "127.0.0.1/x", false, true},
      {"a scheme it does not speak", net_test::network("none"), "ftp://127.0.0.1/x", false, true},
      {"no host", net_test::network("none"), "ws://:80/x", false, true},
      {"a port out of range", net_test::network("none"), "ws://127.0.0.1:99999/x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::ModeScope mode(*net_, c.settings);
    auto failed = connect_ws({c.url, {}}, bounded());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().name_not_resolved, c.name_not_resolved) << failed.error().message;
    EXPECT_EQ(failed.error().unusable, c.unusable) << failed.error().message;
    EXPECT_EQ(is_retryable_connect_error(failed.error()), !c.unusable) << failed.error().message;
    EXPECT_FALSE(failed.error().timed_out);
    EXPECT_FALSE(failed.error().rejected);
  }
}

// A proxy's refusal of our CONNECT carries its status, and a peer's reset
// during the upgrade is told as one, on both routes; neither is the service's
// refusal, and a refused port is neither.
TEST_F(WsProxyTest, AProxysRefusalAndAResetAreToldOnEveryRoute) {
  WsServer server;
  test_support::ConnectProxy http_proxy;
  test_support::ConnectProxy https_proxy(TestCa::trusted().loopback_identity());
  test_support::ConnectProxy worded_proxy(TestCa::trusted().loopback_identity());
  http_proxy.answer_raw("HTTP/1.1 403 Forbidden\r\n\r\n");
  https_proxy.answer_raw("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
  worded_proxy.answer_raw("HTTP/1.1 407 Sign in first, then expect 200\r\n\r\n");
  test_support::Listener resetting(std::nullopt, [](test_support::Connection& c) {
    (void)c.read_until("\r\n\r\n");
    c.reset();
  });
  std::uint16_t closed_port;
  {
    WsServer gone;
    closed_port = gone.port();
  }
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closed_port) + "/";
  const std::string resets = "ws://127.0.0.1:" + std::to_string(resetting.port()) + "/";
  struct Case {
    std::string name;
    std::optional<config::NetworkSettings> settings;
    std::string url;
    std::optional<std::uint16_t> proxy_refused;
    bool interrupted;
  } cases[] = {
      {"an HTTP proxy refusing, our own stream", net_test::network("manual", http_proxy.url()), server.url("/"), 403,
       false},
      {"an HTTPS proxy refusing, the HTTP client's route", net_test::network("manual", https_proxy.url()),
       server.url("/"), 407, false},
      {"a refusal whose words hold 200", net_test::network("manual", worded_proxy.url()), server.url("/"), 407,
       false},
      {"a reset, our own stream", net_test::network("none"), resets, std::nullopt, true},
      {"a reset, the HTTP client's route", std::nullopt, resets, std::nullopt, true},
      {"a refused port, our own stream", net_test::network("none"), refused, std::nullopt, false},
      {"a refused port, the HTTP client's route", std::nullopt, refused, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::ModeScope mode(*net_, c.settings);
    auto failed = connect_ws({c.url, {}}, bounded());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().proxy_refused, c.proxy_refused) << failed.error().message;
    EXPECT_EQ(failed.error().interrupted, c.interrupted) << failed.error().message;
    EXPECT_FALSE(failed.error().rejected);
    EXPECT_FALSE(failed.error().timed_out);
  }
  EXPECT_TRUE(server.handshakes().empty());
}

TEST_F(WsProxyTest, GeneratedHeadersAreDroppedOthersKeptWithRepeats) {
  WsServer server;
  net_test::ModeScope mode(*net_, net_test::network("none"));
  auto connected = connect_ws({server.url("/"),
                               {{"sec-websocket-KEY", "x"}, {"HOST", "evil"}, {"Connection", "keep-alive"},
                                {"X-Multi", "1"}, {"X-Multi", "2"}}},
                              bounded());
  ASSERT_TRUE(connected) << connected.error().message;
  auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_NE(hs.header("sec-websocket-key"), "x");
  int multi = 0;
  for (const auto& [name, value] : hs.headers) multi += name == "X-Multi";
  EXPECT_EQ(multi, 2);
  for (auto name : {"Host", "UPGRADE", "connection", "Sec-WebSocket-Key", "sec-websocket-accept",
                    "Sec-WebSocket-Version", "Sec-WebSocket-Protocol"}) {
    EXPECT_TRUE(is_websocket_generated_header(name)) << name;
  }
  EXPECT_FALSE(is_websocket_generated_header("Authorization"));
}

TEST_F(WsProxyTest, ConnectRequestBytesAndProxyAnswers) {
  WsServer server;
  struct Case {
    std::string name;
    std::string raw;  // empty: a real tunnel
    std::string userinfo;
    std::string error;
  } cases[] = {
      {"no credentials", "", "", ""},
      {"user without password", "", "us%20er", ""},
      // The user texts are the localised pairs ("代理拒绝连接" reads as a refusal).
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "", std::string(edition::text("没有权限，请检查凭据和访问权限", "Permission denied. Check your credentials and access"))},
      {"closed after status line", "HTTP/1.1 200 OK\r\n", "", std::string(edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"))},
      {"head too long", "HTTP/1.1 200 OK\r\n" + std::string(8200, 'a'), "", std::string(edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"))},
      {"head of exactly the limit", "HTTP/1.0 200 " + std::string(8193 - 17, 'a') + "\r\n\r\n", "", "accepted"},
      {"status alone", "HTTP/1.1 200\r\n\r\n", "", "accepted"},
      // The status decides, not a "200" elsewhere in the line.
      {"refusal whose reason reads 200", "HTTP/1.1 403 Forbidden, not 200\r\n\r\n", "",
       std::string(edition::text("没有权限，请检查凭据和访问权限", "Permission denied. Check your credentials and access"))},
      {"four digits after the version", "HTTP/1.1 2000 OK\r\n\r\n", "",
       std::string(edition::text("没有权限，请检查凭据和访问权限", "Permission denied. Check your credentials and access"))},
      {"no version", "SOCKS 200 OK\r\n\r\n", "",
       std::string(edition::text("没有权限，请检查凭据和访问权限", "Permission denied. Check your credentials and access"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ConnectProxy proxy;
    if (!c.raw.empty()) proxy.answer_raw(c.raw);
    net_test::ModeScope mode(*net_, net_test::network("manual", proxy.url(c.userinfo)));
    logging::Capture capture;
    auto result = connect_ws({server.url("/"), {}}, bounded());
    std::string head = proxy.request_heads().at(0);
    std::string target = "127.0.0.1:" + std::to_string(server.port());
    if (c.userinfo.empty()) {
      EXPECT_EQ(head, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    } else {
      EXPECT_EQ(head, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                          "\r\nProxy-Authorization: Basic dXMgZXI6\r\n\r\n")
          << "base64 of \"us er:\"";
    }
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else if (c.error == "accepted") {
      // The tunnel opened; the raw proxy then closed instead of carrying the handshake.
      EXPECT_TRUE(capture.contains("[WSProxy] http_proxy_tunnel_ready mode=manual scheme=http"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
    if (c.name == "407") {
      EXPECT_TRUE(capture.contains("status=HTTP/1.1 407 Proxy Authentication Required"));
    }
    for (const auto& line : capture.messages()) {
      EXPECT_EQ(line.find("us er"), std::string::npos) << line;
      EXPECT_EQ(line.find("us%20er"), std::string::npos) << line;
    }
  }
}

// A listener whose queue is full: connecting to it never completes.
class Blackhole {
 public:
  Blackhole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {  // fill the queue
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~Blackhole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::vector<int> fillers_;
};

TEST_F(WsProxyTest, StreamRouteLimitsRunOnTheInjectableClock) {
  Blackhole hole;
  test_support::ConnectProxy silent;
  silent.never_answer();
  test_support::Socks5Proxy socks;
  struct Case {
    std::string name;
    std::optional<config::NetworkSettings> settings;
    std::string url;
    std::string error;
    std::string log;
  } cases[] = {
      {"direct", net_test::network("none"), "ws://127.0.0.1:" + std::to_string(hole.port()) + "/",
       std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again")), "[WSProxy] direct_tcp_connect_timeout target=127.0.0.1:"},
      {"http proxy", net_test::network("manual", silent.url()), "ws://127.0.0.1:1/",
       std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::ModeScope mode(*net_, c.settings);
    rt::ManualClock clock;
    ConnectOptions options = bounded();
    options.clock = &clock;
    logging::Capture capture;
    std::optional<ConnectResult> result;
    std::thread connecting([&] { result = connect_ws({c.url, {}}, options); });
    ASSERT_TRUE(clock.wait_for_sleepers(2, test_support::kHangBound));  // the caller's limit and the step's
    if (c.name == "http proxy") {
      ASSERT_TRUE(silent.wait_for_requests(1));
    }
    clock.advance(9999ms);
    EXPECT_FALSE(result.has_value());
    clock.advance(1ms);
    connecting.join();
    ASSERT_FALSE(*result);
    EXPECT_FALSE(result->error().timed_out) << "the step's own limit, not the caller's";
    EXPECT_EQ(result->error().message, c.error);
    if (!c.log.empty()) {
      EXPECT_TRUE(capture.contains(c.log));
    }
  }
}

TEST_F(WsProxyTest, CallersLimitEndsAnyRoute) {
  WsServer server;
  server.set_script([](WsSession&) { std::this_thread::sleep_for(0ms); });
  test_support::ConnectProxy silent;
  silent.never_answer();
  net_test::ModeScope mode(*net_, net_test::network("manual", silent.url()));
  rt::ManualClock clock;
  ConnectOptions options = bounded();
  options.clock = &clock;
  options.timeout = 3s;
  std::optional<ConnectResult> result;
  std::thread connecting([&] { result = connect_ws({server.url("/"), {}}, options); });
  ASSERT_TRUE(silent.wait_for_requests(1));
  ASSERT_TRUE(clock.wait_for_sleepers(2, test_support::kHangBound));
  clock.advance(3s);
  connecting.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().timed_out);
}

TEST_F(WsProxyTest, ModeAndUrlErrorsBeforeAnyConnection) {
  EXPECT_TRUE(mode_uses_http_client_ws(net::ProxyMode::automatic()));
  EXPECT_TRUE(mode_uses_http_client_ws(net::ProxyMode::system()));
  EXPECT_TRUE(mode_uses_http_client_ws(net::ProxyMode::manual("HTTPS://p:1")));
  EXPECT_FALSE(mode_uses_http_client_ws(net::ProxyMode::manual("socks5://p:1")));
  EXPECT_FALSE(mode_uses_http_client_ws(net::ProxyMode::manual("not a url")));
  EXPECT_FALSE(mode_uses_http_client_ws(net::ProxyMode::none()));

  auto no_host = connect_ws({"ws:///path", {}}, bounded());
  // Both texts name "WebSocket", which the localisation reads as a connection failure.
  EXPECT_EQ(no_host.error().message, edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"));
  auto bad = connect_ws({"not a url", {}}, bounded());
  EXPECT_EQ(bad.error().message, edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"));
  EXPECT_EQ(simplified_error_or("代理握手失败", "Proxy handshake failed"), edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"));
  EXPECT_EQ(simplified_error("reset by peer", "Proxy handshake failed"), "reset by peer");
}

TEST_F(WsProxyTest, StreamReadsWithALimitLoseNothing) {
  WsServer server;
  server.set_script([](WsSession& s) {
    auto go = s.receive();
    s.send_text("late");
    s.expect_close();
  });
  net_test::ModeScope mode(*net_, net_test::network("none"));
  auto connected = connect_ws({server.url("/"), {}}, bounded());
  ASSERT_TRUE(connected);
  rt::ManualClock clock;
  std::optional<std::expected<std::optional<WsMessage>, WsError>> first;
  std::thread reader([&] { first = connected->stream->next_for(250ms, &clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(250ms);
  reader.join();
  ASSERT_FALSE(*first);
  EXPECT_TRUE(first->error().timed_out);
  ASSERT_TRUE(connected->stream->send(WsMessage::text("go")));
  auto late = connected->stream->next();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, WsMessage::text("late"));
  ASSERT_TRUE(connected->stream->close());
}

// A stalled service never answers the close: the sender gives up on it and
// drops the stream with the close still waiting. The stream's end waits for
// that close's own end instead of stopping under it. On one core, where the
// two threads of that end meet nearly every time.
TEST_F(WsProxyTest, AStreamDroppedWithItsCloseInFlightEndsWithIt) {
  test_support::OneCore one_core;
  WsServer server;
  rt::Channel<int> close_arrived;
  server.set_script([&](WsSession& s) {
    while (auto frame = s.receive()) {
      if (frame->opcode == WsFrame::Close) close_arrived.send(1);
    }
  });
  net_test::ModeScope mode(*net_, net_test::network("none"));
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto connected = connect_ws({server.url("/"), {}}, bounded());
    ASSERT_TRUE(connected) << connected.error().message;
    ProxyWsStream& ws = *connected->stream;
    std::stop_source give_up;
    auto closing = std::async(std::launch::async, [&] { return ws.send(WsMessage::close_with(std::nullopt), give_up.get_token()); });
    ASSERT_TRUE(close_arrived.recv_for(test_support::kHangBound));
    give_up.request_stop();
    auto given_up = closing.get();
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind, SendFailure::Kind::Cancelled);
    connected->stream.reset();
  }
  EXPECT_TRUE(server.wait_for_sessions_ended(kRounds));
}

// Reads everything the stream holds: the messages, then how it ended.
struct Drained {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::optional<WsError> error;
};
Drained drain(ProxyWsStream& ws) {
  Drained out;
  while (true) {
    auto next = ws.next_for(20s);  // bounds a hang only
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!*next) return out;
    ++out.messages;
    out.bytes += (*next)->data.size();
  }
}

TEST_F(WsProxyTest, APeerThatSendsFasterThanItIsReadIsDisconnected) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::size_t frame_bytes;
  };
  // 1 MiB frames past the bytes held unread; small ones past their count.
  const Case cases[] = {{"large frames", 64, 1 << 20}, {"many small ones", kMaxQueuedMessages + 64, 4}};
  net_test::ModeScope mode(*net_, net_test::network("none"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    server.set_script([&c](WsSession& s) {
      const std::string frame(c.frame_bytes, 'x');
      for (std::size_t i = 0; i < c.frames; ++i) s.send_binary(frame);
    });
    auto connected = connect_ws({server.url("/"), {}}, bounded());
    ASSERT_TRUE(connected);
    // Nothing is read until the stream has given up on the peer.
    ASSERT_TRUE(server.wait_for_sessions_ended(1));
    ASSERT_TRUE(test_support::wait_until([&] { return connected->stream->ended(); }));
    Drained read = drain(*connected->stream);
    ASSERT_TRUE(read.error) << read.messages << " messages read and no error";
    EXPECT_FALSE(read.error->timed_out);
    EXPECT_TRUE(read.error->message.starts_with("WebSocket peer sent more than was read: disconnected with "))
        << read.error->message;
    EXPECT_LE(read.bytes, kMaxQueuedBytes);
    EXPECT_LE(read.messages, kMaxQueuedMessages);
    EXPECT_LT(read.messages, c.frames);
    auto after = connected->stream->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value()) << "the stream has ended";
    EXPECT_FALSE(connected->stream->send(WsMessage::text("late")));
  }
}

// Whether a connect is tried again follows what the connect read, never the
// words of its message: a failed connection is tried again even when it speaks
// of a key or a 401, an unusable address or setting never, even when it speaks
// of a time-out or the network.
TEST(WsConnectErrors, ToldByWhatTheConnectReadNotByItsWords) {
  auto error = [](std::string message, std::optional<std::uint16_t> status, bool unusable) {
    ConnectError e{std::move(message)};
    if (status) e.rejected = HandshakeRejection{*status, "", {}, {}};
    e.unusable = unusable;
    return e;
  };
  auto proxy_refused = [](std::string message, std::uint16_t status) {
    ConnectError e{std::move(message)};
    e.proxy_refused = status;
    return e;
  };
  struct Case {
    ConnectError error;
    bool retryable;
  } cases[] = {
      {error("Connection refused (os error 111)", std::nullopt, false), true},
      {error("api key missing; 401 unauthorized", std::nullopt, false), true},
      {error("代理握手失败", std::nullopt, false), true},
      {error("Failed to build WebSocket request: network timeout", std::nullopt, true), false},
      {error("Unsupported proxy protocol (connection)", std::nullopt, true), false},
      {error("HTTP error: 404 Not Found after timeout", 404, false), false},
      {error("HTTP error: 401 network", 401, false), false},
      {error("HTTP error: 500 api key", 500, false), true},
      {error("HTTP error: 429", 429, false), true},
      {error("HTTP error: 408", 408, false), true},
      // A proxy's answer to the tunnel, by its status as well.
      {proxy_refused("Proxy rejected the connection (network)", 403), false},
      {proxy_refused("proxy CONNECT rejected: HTTP/1.1 407 connect timeout", 407), false},
      {proxy_refused("Permission denied", 502), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_connect_error(c.error), c.retryable) << c.error.message;
}

class RetryPolicyTest : public WsProxyTest {
 protected:
  ConnectPolicy policy(WsServer& server, rt::Clock* clock, std::vector<int>* attempts) {
    ConnectPolicy p;
    p.tag = "[VolcengineASR]";
    p.refresh_reason = "volcengine_asr_http_client_ws_retry";
    p.initial_error = "not connected";
    p.timeout_error = "connect timed out";
    p.prepare = [&server, attempts](int n) {
      attempts->push_back(n);
      return WsRequest{server.url("/"), {{"X-Attempt", std::to_string(n)}}};
    };
    p.error_text = [](const ConnectError& e) { return "service: " + e.message; };
    p.failure_fields = [](const ConnectError*) { return std::string(" connect_id=c"); };
    p.network = net_.get();
    p.clock = clock;
    return p;
  }
};

TEST_F(RetryPolicyTest, FinalStatusEndsAfterOneAttempt) {
  WsServer server;
  server.refuse(401);
  rt::ManualClock clock;
  std::vector<int> attempts;
  logging::Capture capture;
  auto result = connect_with_retry_policy(policy(server, &clock, &attempts));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "service: HTTP error: 401 Unauthorized");
  ASSERT_TRUE(result.error().rejected) << "the last attempt's refusal travels with the text";
  EXPECT_EQ(result.error().rejected->status, 401);
  EXPECT_EQ(attempts, std::vector<int>{1});
  EXPECT_TRUE(capture.contains("[VolcengineASR] websocket_connect_failed attempt=1/2 mode=auto connect_id=c retryable=false"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] WebSocket connection failed after 2 attempts: service: HTTP error: 401"));
}

TEST_F(RetryPolicyTest, RetryableStatusRetriesAfterThePauseWithFreshClients) {
  WsServer server;
  server.refuse(503);
  rt::ManualClock clock;
  std::vector<int> attempts;
  logging::Capture capture;
  std::optional<std::expected<ConnectedWs, ConnectError>> result;
  std::thread connecting([&] { result = connect_with_retry_policy(policy(server, &clock, &attempts)); });
  // The pause of 350 ms runs on the clock: the second attempt waits for it.
  ASSERT_TRUE(test_support::wait_until([&] { return capture.contains("refreshed_http_clients_before_retry"); }));
  server.refuse(503);
  EXPECT_EQ(server.handshakes().size(), 1u);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  WsServer healthy;
  clock.advance(349ms);
  EXPECT_EQ(server.handshakes().size(), 1u);
  clock.advance(1ms);
  connecting.join();
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(server.handshakes().size(), 2u);
  EXPECT_EQ(server.handshakes()[1].header("x-attempt"), "2");
  EXPECT_TRUE(capture.contains("[VolcengineASR] refreshed_http_clients_before_retry attempt=1 mode=auto force=true "
                               "refreshed=true retry_after_ms=350"));
  ASSERT_FALSE(*result);
}

// A proxy that refuses the tunnel, or asks for a sign-in, answers the same
// again: it is asked once, on either route; one that cannot reach the service
// for now (502) is asked again after the pause.
TEST_F(RetryPolicyTest, AProxysRefusalIsAskedOnceUnlessItSaysTryAgain) {
  WsServer server;
  struct Case {
    const char* name;
    std::string answer;
    bool tls_proxy;  // the HTTP client's route; otherwise our own stream
    std::size_t asked;
  } cases[] = {
      {"403, our own stream", "HTTP/1.1 403 Forbidden\r\n\r\n", false, 1},
      {"407, our own stream", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, 1},
      {"403, the HTTP client's route", "HTTP/1.1 403 Forbidden\r\n\r\n", true, 1},
      {"407, the HTTP client's route", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, 1},
      {"502, our own stream", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::ConnectProxy> proxy;
    if (c.tls_proxy) {
      proxy.emplace(TestCa::trusted().loopback_identity());
    } else {
      proxy.emplace();
    }
    proxy->answer_raw(c.answer);
    net_test::ModeScope mode(*net_, net_test::network("manual", proxy->url()));
    rt::ManualClock clock;
    std::vector<int> attempts;
    logging::Capture capture;
    std::optional<std::expected<ConnectedWs, ConnectError>> result;
    std::atomic<bool> done{false};
    std::thread connecting([&] {
      result = connect_with_retry_policy(policy(server, &clock, &attempts));
      done = true;
    });
    // After the first failure the call either ends or pauses before asking
    // again (the attempt's own limits are gone by its failure line).
    ASSERT_TRUE(test_support::wait_until([&] { return capture.contains("websocket_connect_failed attempt=1/2"); }));
    ASSERT_TRUE(test_support::wait_until([&] { return done || clock.sleepers() > 0; }));
    EXPECT_EQ(!done, c.asked > 1) << "paused to ask again";
    if (!done) clock.advance(kRetryPause);
    connecting.join();
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().proxy_refused);
    EXPECT_EQ(proxy->request_heads().size(), c.asked);
    EXPECT_EQ(attempts.size(), c.asked);
  }
  EXPECT_TRUE(server.handshakes().empty());
}

TEST_F(RetryPolicyTest, TimedOutAttemptIsRetriedWithTheRestOfTheBudget) {
  test_support::ConnectProxy silent;
  silent.never_answer();
  WsServer server;
  net_test::ModeScope mode(*net_, net_test::network("manual", silent.url()));
  rt::ManualClock clock;
  std::vector<int> attempts;
  logging::Capture capture;
  ConnectPolicy p = policy(server, &clock, &attempts);
  std::optional<std::expected<ConnectedWs, ConnectError>> result;
  std::thread connecting([&] { result = connect_with_retry_policy(p); });
  ASSERT_TRUE(silent.wait_for_requests(1));
  ASSERT_TRUE(clock.wait_for_sleepers(2, test_support::kHangBound));
  clock.advance(10s);  // the tunnel's own 10 s limit: a failure with a retryable text
  // The failure line is written after the attempt's own limits are gone; the
  // one sleeper left is the pause before the retry.
  ASSERT_TRUE(test_support::wait_until([&] { return capture.contains("websocket_connect_failed attempt=1/2"); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(350ms);
  ASSERT_TRUE(silent.wait_for_requests(2)) << "retried without a client rebuild (tunnel route)";
  EXPECT_FALSE(capture.contains("refreshed_http_clients_before_retry"));
  ASSERT_TRUE(clock.wait_for_sleepers(2, test_support::kHangBound));
  clock.advance(10s);
  connecting.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, edition::text("service: 请求超时，请检查网络后重试", "service: Request timed out. Check your network and try again"));
  EXPECT_TRUE(capture.contains("websocket_connect_start attempt=2/2 mode=manual timeout_ms=19650 remaining_ms=19650"));
}

}  // namespace
