// The shared HTTP clients against the loopback servers: what a request
// carries, limits on the injectable clock, TLS verification, every proxy route,
// applying and refreshing the client set, the retry tests and the warm-up.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/logging.hpp"
#include "support/net_scopes.hpp"
#include "support/http_server.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace {

using namespace net;
using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpServer;
using test_support::TestCa;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { env_.clear_proxies(); }

  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = 20s;  // bounds a hang only
    return r;
  }

  // A test that runs the debounces and windows on its own clock makes the
  // network again with it.
  void use_clock(std::shared_ptr<rt::Clock> clock) { net_ = net_test::test_network(std::move(clock)); }

  net_test::EnvVars env_;
  std::shared_ptr<Network> net_ = net_test::test_network();
};

TEST_F(HttpClientTest, RequestCarriesMethodHeadersBodyAndAppHeaders) {
  HttpServer server;
  server.answer("/v1/chat", 200, R"({"ok":true})", {{"X-Reply", "a"}, {"X-Reply", "b"}});
  HttpRequest r = get(server.base_url() + "/v1/chat?x=1");
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  r.body = R"({"q":1})";
  auto response = net_->client().send(r);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("x-reply"), "a");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/chat");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.body, R"({"q":1})");
  EXPECT_EQ(seen.header("authorization"), "Bearer k");
  EXPECT_EQ(seen.header("x-app-version"), PLINVA_VERSION);
  EXPECT_EQ(seen.header("x-app-platform"), "linux");
  EXPECT_EQ(seen.header("expect"), "");

  HttpRequest quiet = get(server.base_url() + "/v1/chat");
  quiet.app_headers = false;
  ASSERT_TRUE(net_->client().send(quiet));
  EXPECT_EQ(server.requests().at(1).header("x-app-version"), "");
  EXPECT_EQ(server.requests().at(1).header("x-app-platform"), "");
}

TEST_F(HttpClientTest, HeaderWithALineBreakIsNotSent) {
  HttpServer server;
  server.answer("/v1/chat", 200, "{}");
  HttpRequest r = get(server.base_url() + "/v1/chat");
  r.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
  auto response = net_->client().send(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Builder);
  EXPECT_EQ(response.error().message.find("X-Injected"), std::string::npos);
  EXPECT_FALSE(is_retryable_http_client_error(response.error()));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, MultipartHeadAndStreamedEvents) {
  HttpServer server;
  server.answer("/upload", 200, "done");
  server.answer("/head", 404, "never sent");
  server.on("/sse", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "text/event-stream"}});
    ex.send_event(R"({"delta":"he"})");
    ex.send_event(R"({"delta":"llo"})", "message");
  });
  HttpRequest up = get(server.base_url() + "/upload");
  up.method = "POST";
  up.multipart = {{"model", "whisper", {}, {}}, {"file", std::string("RIFF\0\1", 6), "a.wav", "audio/wav"}};
  ASSERT_TRUE(net_->client().send(up));
  auto upload = server.requests("/upload").at(0);
  EXPECT_NE(upload.header("content-type").find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(upload.body.find("filename=\"a.wav\""), std::string::npos);
  EXPECT_NE(upload.body.find(std::string("RIFF\0\1", 6)), std::string::npos);

  HttpRequest head = get(server.base_url() + "/head");
  head.method = "HEAD";
  auto answered = net_->client().send(head);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 404);
  EXPECT_EQ(server.requests("/head").at(0).method, "HEAD");

  std::vector<std::string> pieces;
  std::optional<std::uint16_t> head_status;
  HttpRequest sse = get(server.base_url() + "/sse");
  sse.on_head = [&](const HttpResponseHead& h) { head_status = h.status; };
  sse.on_body = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };
  auto streamed = net_->client().send(sse);
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(head_status, 200);
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "data: {\"delta\":\"he\"}\n\nevent: message\ndata: {\"delta\":\"llo\"}\n\n");
  EXPECT_TRUE(streamed->body.empty());
}

TEST_F(HttpClientTest, LimitsRunOnTheInjectableClock) {
  auto serve = [](HttpServer& server) {
    server.on("/slow-head", [](HttpExchange& ex) {
      ex.hold();
      ex.respond(200, "late");
    });
    server.on("/stalled-body", [](HttpExchange& ex) {
      ex.send_head(200, {{"Content-Length", "100"}});
      ex.send("only part");
      ex.hold();
    });
  };
  struct Case {
    std::string path;
    bool head_limit;
    std::string detail;
  } cases[] = {{"/slow-head", true, "no response head in time"}, {"/stalled-body", false, ""}};
  for (const auto& c : cases) {
    HttpServer server;
    serve(server);
    rt::ManualClock clock;
    HttpRequest r = get(server.base_url() + c.path);
    r.clock = &clock;
    r.timeout = 30s;
    if (c.head_limit) r.head_timeout = 5s;
    std::optional<HttpResult> result;
    std::thread sender([&] { result = net_->client().send(r); });
    ASSERT_TRUE(server.wait_for_held(1)) << c.path;
    ASSERT_TRUE(clock.wait_for_sleepers(c.head_limit ? 2 : 1, test_support::kHangBound));
    clock.advance(c.head_limit ? 5s : 30s);
    sender.join();
    ASSERT_FALSE(*result) << c.path;
    EXPECT_EQ(result->error().kind, HttpError::Kind::Timeout) << c.path;
    EXPECT_NE(result->error().message.find(c.detail), std::string::npos) << result->error().message;
    EXPECT_TRUE(is_retryable_http_client_error(result->error()));
    server.release();
  }
}

// A transfer without an overall limit ends when its answer falls silent, on
// the injectable clock; every byte that arrives starts the silence anew.
TEST_F(HttpClientTest, SilenceLimitCountsFromTheLastByte) {
  std::atomic<bool> finish{false};
  HttpServer trickle;
  trickle.on("/trickle", [&](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Length", "3"}});
    ex.send("a");
    ex.hold();
    ex.send("b");
    test_support::wait_until([&] { return finish.load(); });
    ex.send("c");
  });
  HttpServer quiet;
  quiet.on("/quiet", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Length", "3"}});
    ex.send("a");
    ex.hold();
  });
  auto request = [](std::string url, rt::Clock& clock, std::atomic<int>& pieces) {
    HttpRequest r = get(std::move(url));
    r.timeout = std::nullopt;
    r.idle_timeout = 10s;
    r.clock = &clock;
    r.on_body = [&pieces](std::string_view) {
      ++pieces;
      return true;
    };
    return r;
  };

  rt::ManualClock clock;
  std::atomic<int> pieces{0};
  std::optional<HttpResult> kept;
  std::thread sender([&] { kept = net_->client().send(request(trickle.base_url() + "/trickle", clock, pieces)); });
  ASSERT_TRUE(test_support::wait_until([&] { return pieces.load() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound)) << "only the silence watch sleeps";
  clock.advance(6s);
  trickle.release();
  ASSERT_TRUE(test_support::wait_until([&] { return pieces.load() == 2; }));
  clock.advance(6s);  // 12 s after the start, 6 s after the last byte
  finish = true;
  sender.join();
  ASSERT_TRUE(*kept) << kept->error().message;
  EXPECT_EQ((*kept)->status, 200);

  rt::ManualClock quiet_clock;
  std::atomic<int> quiet_pieces{0};
  std::optional<HttpResult> silent;
  std::thread waiter([&] { silent = net_->client().send(request(quiet.base_url() + "/quiet", quiet_clock, quiet_pieces)); });
  ASSERT_TRUE(test_support::wait_until([&] { return quiet_pieces.load() == 1; }));
  ASSERT_TRUE(quiet_clock.wait_for_sleepers(1, test_support::kHangBound));
  quiet_clock.advance(10s);
  waiter.join();
  ASSERT_FALSE(*silent);
  EXPECT_EQ(silent->error().kind, HttpError::Kind::Timeout);
  EXPECT_NE(silent->error().message.find("no data arrived in time"), std::string::npos) << silent->error().message;
  EXPECT_TRUE(is_retryable_http_client_error(silent->error()));
  quiet.release();
}

// Redirects per request: a cap on their number, https that may not step down
// to plain http, and a refused scheme that is named without its address.
TEST_F(HttpClientTest, RedirectLimitsAndRefusedTargets) {
  HttpServer plain;
  HttpServer secure(TestCa::trusted().loopback_identity());
  plain.answer("/landing", 200, "plain");
  plain.answer("/hop1", 302, "", {{"Location", "/hop2"}});
  plain.answer("/hop2", 302, "", {{"Location", "/landing"}});
  secure.answer("/down", 302, "", {{"Location", plain.base_url() + "/landing"}});
  secure.answer("/file", 302, "", {{"Location", "file:///etc/passwd?token=s3cret"}});

  auto followed = net_->client().send(get(secure.base_url() + "/down"));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "plain");
  HttpRequest keep_tls = get(secure.base_url() + "/down");
  keep_tls.keep_tls_on_redirect = true;
  auto refused = net_->client().send(keep_tls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Redirect) << refused.error().message;
  EXPECT_EQ(refused.error().redirect_scheme, "http");
  EXPECT_EQ(plain.requests("/landing").size(), 1u) << "only the first request went down to http";

  auto file = net_->client().send(get(secure.base_url() + "/file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, HttpError::Kind::Redirect);
  EXPECT_EQ(file.error().redirect_scheme, "file");
  EXPECT_EQ(file.error().message.find("s3cret"), std::string::npos) << file.error().message;
  EXPECT_FALSE(is_retryable_http_client_error(file.error()));

  for (long cap : {1L, 2L}) {
    HttpRequest hops = get(plain.base_url() + "/hop1");
    hops.max_redirects = cap;
    auto answer = net_->client().send(hops);
    EXPECT_EQ(answer.has_value(), cap == 2) << cap;
  }
}

// The head is told as soon as it arrives, even while the body stalls; the
// body limit counts from then; an error answer can end without its body; and
// a request may refuse to follow redirects.
TEST_F(HttpClientTest, HeadFirstBodyLimitErrorBodiesAndRedirects) {
  HttpServer server;
  server.on("/stall", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Length", "100"}});
    ex.hold();
  });
  server.on("/denied", [](HttpExchange& ex) {
    ex.send_head(401, {{"Content-Length", "100"}});
    ex.hold();
  });
  server.answer("/moved", 302, "", {{"Location", "/target"}});
  server.answer("/target", 200, "followed");

  rt::ManualClock clock;
  HttpRequest r = get(server.base_url() + "/stall");
  r.clock = &clock;
  r.timeout = 60s;
  r.body_timeout = 10s;
  std::atomic<int> heads{0};
  r.on_head = [&](const HttpResponseHead& h) {
    EXPECT_EQ(h.status, 200);
    ++heads;
  };
  std::optional<HttpResult> result;
  std::thread sender([&] { result = net_->client().send(r); });
  ASSERT_TRUE(test_support::wait_until([&] { return heads.load() == 1; })) << "the head is told before any body";
  // The overall watch and the body watch sleep on the clock.
  ASSERT_TRUE(clock.wait_for_sleepers(2, 20s));
  clock.advance(10s);
  sender.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, HttpError::Kind::Timeout);
  EXPECT_NE(result->error().message.find("body"), std::string::npos) << result->error().message;

  HttpRequest denied = get(server.base_url() + "/denied");
  denied.skip_error_body = true;
  auto answer = net_->client().send(denied);  // returns although the body never comes
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 401);
  EXPECT_TRUE(answer->body.empty());
  server.release();

  auto followed = net_->client().send(get(server.base_url() + "/moved"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "followed");
  HttpRequest stay = get(server.base_url() + "/moved");
  stay.follow_redirects = false;
  auto kept = net_->client().send(stay);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(server.requests("/target").size(), 1u);
}

TEST_F(HttpClientTest, ABodyOverItsCapEndsTheTransferWhileItArrives) {
  EXPECT_EQ(HttpRequest{}.max_body_bytes, json_input::kServiceReply.max_bytes) << "every request has a cap";
  HttpServer server;
  std::atomic<std::size_t> sent{0};
  // Without a length: it would go on for a gigabyte.
  server.on("/endless", [&sent](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Type", "application/json"}});
    const std::string piece(64 << 10, 'x');
    while (sent < (std::size_t{1} << 30) && ex.send(piece)) sent += piece.size();
  });
  server.answer("/announced", 200, std::string((1 << 20) + 1, 'y'));
  server.answer("/at-cap", 200, std::string(1 << 20, 'z'));
  const std::string too_large = "error decoding response body: response body too large: over 1048576 bytes";

  HttpRequest r = get(server.base_url() + "/endless");
  r.max_body_bytes = 1 << 20;
  auto answer = net_->client().send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::Body);
  EXPECT_EQ(answer.error().message, too_large);

  // Handed out piece by piece, the pieces count the same.
  std::size_t handed = 0;
  r.on_body = [&handed](std::string_view piece) {
    handed += piece.size();
    return true;
  };
  answer = net_->client().send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, too_large);
  EXPECT_LE(handed, std::size_t{1} << 20);

  // A length over the cap ends the request at its head.
  HttpRequest announced = get(server.base_url() + "/announced");
  announced.max_body_bytes = 1 << 20;
  std::size_t body_pieces = 0;
  announced.on_body = [&body_pieces](std::string_view) {
    ++body_pieces;
    return true;
  };
  answer = net_->client().send(announced);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, too_large);
  EXPECT_EQ(body_pieces, 0u);

  HttpRequest at_cap = get(server.base_url() + "/at-cap");
  at_cap.max_body_bytes = 1 << 20;
  answer = net_->client().send(at_cap);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body.size(), std::size_t{1} << 20);
}

TEST_F(HttpClientTest, StopTokenCancelsAndResetIsATransportError) {
  HttpServer server;
  server.on("/hold", [](HttpExchange& ex) { ex.hold(); });
  server.on("/reset", [](HttpExchange& ex) { ex.reset(); });
  std::stop_source stop;
  HttpRequest r = get(server.base_url() + "/hold");
  r.stop = stop.get_token();
  std::optional<HttpResult> result;
  std::thread sender([&] { result = net_->client().send(r); });
  ASSERT_TRUE(server.wait_for_held(1));
  stop.request_stop();
  sender.join();
  EXPECT_EQ(result->error().kind, HttpError::Kind::Cancelled);
  server.release();

  auto reset = net_->client().send(get(server.base_url() + "/reset"));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message.find("127.0.0.1:" + std::to_string(server.port()) + "/reset"), std::string::npos);
}

TEST_F(HttpClientTest, RefusedPortIsAConnectError) {
  std::uint16_t port;
  { HttpServer gone; port = gone.port(); }
  auto result = net_->client().send(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_connect()) << result.error().message;
  EXPECT_TRUE(is_retryable_http_client_error(result.error()));
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheTrustedRoots) {
  HttpServer good(TestCa::trusted().loopback_identity());
  HttpServer untrusted(TestCa::untrusted().loopback_identity());
  HttpServer wrong_name(TestCa::trusted().issue({"other.example"}, {}));
  good.answer("/", 200, "secure");
  EXPECT_EQ(net_->client().send(get(good.base_url() + "/"))->body, "secure");
  for (HttpServer* bad : {&untrusted, &wrong_name}) {
    bad->answer("/", 200, "must not be read");
    auto result = net_->client().send(get(bad->base_url() + "/"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpError::Kind::Connect) << result.error().message;
  }
}

// An HTTPS request reaches the server through every proxy route; the proxy
// saw the tunnel and the chain was verified end to end.
TEST_F(HttpClientTest, HttpsRequestTakesEveryProxyRoute) {
  HttpServer server(TestCa::trusted().loopback_identity());
  server.answer("/ping", 200, "pong");
  test_support::ConnectProxy plain;
  test_support::ConnectProxy tls_proxy(TestCa::trusted().loopback_identity());
  test_support::ConnectProxy with_auth;
  with_auth.require_auth("al ice", "p@ss");
  test_support::Socks5Proxy socks({{"bob", "pw:1"}});
  struct Route {
    std::string name;
    std::string proxy_url;
    std::function<std::size_t()> tunnels;
  } routes[] = {
      {"http CONNECT", plain.url(), [&] { return plain.tunnels().size(); }},
      {"https proxy", tls_proxy.url(), [&] { return tls_proxy.tunnels().size(); }},
      {"proxy credentials", with_auth.url("al%20ice:p%40ss"), [&] { return with_auth.tunnels().size(); }},
      {"socks5h credentials", socks.url("bob:pw%3A1", "socks5h"), [&] { return socks.tunnels().size(); }},
  };
  for (const auto& route : routes) {
    net_test::ModeScope mode(*net_, net_test::network("manual", route.proxy_url));
    auto result = net_->client().send(get(server.named_base_url() + "/ping"));
    ASSERT_TRUE(result.has_value()) << route.name << ": " << result.error().message;
    EXPECT_EQ(result->body, "pong") << route.name;
    EXPECT_EQ(route.tunnels(), 1u) << route.name;
  }
  EXPECT_NE(plain.request_heads().at(0).find("CONNECT service.plinva.test:"), std::string::npos);
  EXPECT_EQ(socks.usernames(), std::vector<std::string>{"bob"});
}

// The proxy's answer to CONNECT is the proxy's, never the service's: a
// refusal fails the request with the proxy's status and tells no head, and
// through a tunnel that opened the status read is the service's own.
TEST_F(HttpClientTest, TheProxysAnswerToItsTunnelIsNotTheServicesStatus) {
  HttpServer server(TestCa::trusted().loopback_identity());
  server.answer("/key", 401, R"({"error":"bad key"})");
  test_support::ConnectProxy tunnel;
  test_support::ConnectProxy forbidding;
  forbidding.answer_raw("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  test_support::ConnectProxy wanting_sign_in;
  wanting_sign_in.require_auth("user", "right");
  struct Case {
    const char* name;
    std::string proxy_url;
    bool skip_error_body;
    std::optional<std::uint16_t> proxy_refused;  // none: the service answered
  } cases[] = {
      {"a refusal", forbidding.url(), false, 403},
      {"a refusal, error bodies skipped", forbidding.url(), true, 403},
      {"a sign-in asked for", wanting_sign_in.url("user:wrong"), true, 407},
      {"the service's own status through the tunnel", tunnel.url(), false, std::nullopt},
      {"the same, error bodies skipped", tunnel.url(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::ModeScope mode(*net_, net_test::network("manual", c.proxy_url));
    std::vector<std::uint16_t> heads;
    HttpRequest r = get(server.named_base_url() + "/key");
    r.skip_error_body = c.skip_error_body;
    r.on_head = [&heads](const HttpResponseHead& head) { heads.push_back(head.status); };
    auto result = net_->client().send(r);
    if (c.proxy_refused) {
      ASSERT_FALSE(result) << "answered " << result->status;
      EXPECT_EQ(result.error().kind, HttpError::Kind::Connect) << result.error().message;
      EXPECT_EQ(result.error().proxy_refused, c.proxy_refused) << result.error().message;
      EXPECT_FALSE(result.error().broken_connection);
      EXPECT_TRUE(heads.empty()) << "told the head " << heads.front();
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->status, 401);
      EXPECT_EQ(heads, std::vector<std::uint16_t>{401});
    }
  }
}

TEST_F(HttpClientTest, ProxyCredentialsNeverReachAnError) {
  test_support::ConnectProxy proxy;
  proxy.require_auth("user", "right");
  HttpServer server(TestCa::trusted().loopback_identity());
  net_test::ModeScope mode(*net_, net_test::network("manual", proxy.url("user:wr0ngpass")));
  auto result = net_->client().send(get(server.named_base_url() + "/"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.find("wr0ngpass"), std::string::npos) << result.error().message;
}

TEST_F(HttpClientTest, SystemModeReadsTheEnvironmentAndNoneIgnoresIt) {
  HttpServer server(TestCa::trusted().loopback_identity());
  server.answer("/", 200, "ok");
  test_support::ConnectProxy proxy;
  env_.set("https_proxy", proxy.url());
  {
    net_test::ModeScope mode(*net_, net_test::network("system"));
    ASSERT_TRUE(net_->client().send(get(server.named_base_url() + "/")));
    EXPECT_EQ(proxy.tunnels().size(), 1u);
  }
  {
    net_test::ModeScope mode(*net_, net_test::network("none"));
    ASSERT_TRUE(net_->client().send(get(server.base_url() + "/")));
    EXPECT_EQ(proxy.tunnels().size(), 1u) << "none goes direct";
  }
  // Automatic: the system-role client follows the environment, the
  // no-proxy-role client goes direct.
  ASSERT_TRUE(net_->client().send(get(server.named_base_url() + "/")));
  EXPECT_EQ(proxy.tunnels().size(), 2u);
  ASSERT_TRUE(net_->no_proxy_client().send(get(server.base_url() + "/")));
  EXPECT_EQ(proxy.tunnels().size(), 2u);
  env_.set("NO_PROXY", "127.0.0.1");
  ASSERT_TRUE(net_->client().send(get(server.base_url() + "/")));
  EXPECT_EQ(proxy.tunnels().size(), 2u) << "no_proxy is honoured";
}

TEST_F(HttpClientTest, ApplyingPublishesOnlyChangedModes) {
  logging::Capture capture;
  ASSERT_TRUE(net_->apply_proxy_settings(net_test::network("none")));
  EXPECT_EQ(net_->proxy_mode(), ProxyMode::none());
  EXPECT_TRUE(capture.contains("[HTTP] Proxy mode applied previous_mode=auto mode=none clients_refreshed=true"));
  HttpClient before = net_->client();
  ASSERT_TRUE(net_->apply_proxy_settings(net_test::network(" none ")));
  EXPECT_TRUE(capture.contains("[HTTP] Proxy mode unchanged; skipping apply: none"));
  EXPECT_TRUE(net_->client().same_as(before));

  ASSERT_TRUE(net_->apply_proxy_settings(net_test::network("manual", " http://127.0.0.1:9 ")));
  HttpClient manual = net_->client();
  ASSERT_TRUE(net_->apply_proxy_settings(net_test::network("manual", "http://127.0.0.1:9")));
  EXPECT_TRUE(net_->client().same_as(manual)) << "the URL is compared trimmed";

  auto refused = net_->apply_proxy_settings(net_test::network("manual", "socks5://h"));
  EXPECT_EQ(refused.error(), "代理地址缺少端口");
  EXPECT_TRUE(net_->client().same_as(manual));
  EXPECT_EQ(net_->route_for_provider("ollama"), net_->route_for_provider("openai"));

  EXPECT_TRUE(net_->validate_proxy_settings(net_test::network("system")));
  EXPECT_EQ(net_->validate_proxy_settings(net_test::network("bogus")).error(), "不支持的代理模式: bogus");
  EXPECT_EQ(net_->proxy_mode(), ProxyMode::manual("http://127.0.0.1:9")) << "validating publishes nothing";
}

TEST_F(HttpClientTest, RefreshIsDebouncedOnTheMonotonicClock) {
  auto clock = std::make_shared<rt::ManualClock>();
  use_clock(clock);
  logging::Capture capture;
  ASSERT_TRUE(net_->apply_proxy_settings(net_test::network("none")));  // stamps both roles
  EXPECT_FALSE(net_->refresh_all_clients(false, "requested")) << "right after applying";
  clock->advance(500ms);
  EXPECT_FALSE(net_->refresh_all_clients(false, "requested"));
  EXPECT_TRUE(capture.contains(
      "[HTTP] All clients refresh skipped role=system reason=requested mode=none elapsed_ms=500 debounce_ms=2000"));
  EXPECT_TRUE(net_->refresh_all_clients(true, "volcengine_asr_http_client_ws_retry"));
  clock->advance(100ms);
  EXPECT_TRUE(net_->refresh_all_clients(true, "forced again"));
  clock->advance(2s);
  EXPECT_TRUE(net_->try_refresh_client()) << "outside auto: the whole set";

  ASSERT_TRUE(net_->apply_proxy_settings(std::nullopt));
  clock->advance(2s);
  HttpClient no_proxy = net_->no_proxy_client();
  HttpClient system = net_->client();
  EXPECT_TRUE(net_->try_refresh_client());
  EXPECT_FALSE(net_->client().same_as(system));
  EXPECT_TRUE(net_->no_proxy_client().same_as(no_proxy)) << "auto: one role only";
  EXPECT_FALSE(net_->try_refresh_client());
  EXPECT_TRUE(net_->try_refresh_no_proxy_client());
  EXPECT_FALSE(net_->no_proxy_client().same_as(no_proxy));
}

// The client says what broke where it read it; the words of its text decide nothing.
TEST_F(HttpClientTest, ABrokenConnectionNotTheWordsOfItsTextDecidesARetry) {
  struct Case {
    HttpError error;
    bool retried;
  } cases[] = {
      {{HttpError::Kind::Body, "error decoding body: Connection Reset by peer"}, false},
      {{HttpError::Kind::Request, "error sending request: tunnel timeout connect"}, false},
      {{HttpError::Kind::Body, "error decoding body: x", "", true}, true},
      {{HttpError::Kind::Request, "error sending request: x", "", true}, true},
      {{HttpError::Kind::Connect, "x"}, true},
      {{HttpError::Kind::Timeout, "x"}, true},
      {{HttpError::Kind::Builder, "connect"}, false},
      {{HttpError::Kind::Cancelled, "connection reset"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_http_client_error(c.error), c.retried) << c.error.message;

  // A server that resets the connection, and one whose answer is too large.
  HttpServer server;
  server.on("/reset", [](HttpExchange& ex) { ex.reset(); });
  server.answer("/large", 200, std::string(64, 'x'));
  auto reset = net_->client().send(get(server.base_url() + "/reset"));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().broken_connection) << reset.error().message;
  EXPECT_TRUE(is_retryable_http_client_error(reset.error()));
  HttpRequest capped = get(server.base_url() + "/large");
  capped.max_body_bytes = 16;
  auto large = net_->client().send(capped);
  ASSERT_FALSE(large);
  EXPECT_FALSE(large.error().broken_connection) << large.error().message;
  EXPECT_FALSE(is_retryable_http_client_error(large.error()));

  logging::Capture capture;
  net_->log_quenlark_api_transport_retry("AuthUserProfile", "failed for url (https://api.x/me?token=t): timeout", true);
  EXPECT_TRUE(capture.contains("[AuthUserProfile] transport_retry provider=quenlark_api proxy_mode=auto "
                               "http_route=auto_system refreshed_client=true error=failed: timeout"));
}

TEST_F(HttpClientTest, WarmupOncePerKeyWithinItsWindows) {
  auto clock = std::make_shared<rt::ManualClock>();
  use_clock(clock);
  HttpServer server;
  server.answer("/v1", 404, "");
  std::string url = server.base_url() + "/v1";
  net_->warmup_connection(url, "openai");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
  clock->advance(30s);
  net_->warmup_connection(url, "openai");
  EXPECT_EQ(server.requests().size(), 1u) << "a 404 answer counts as a success: 60 s";
  net_->warmup_connection(url + "/other", "openai");
  net_->warmup_connection(url, "deepseek");
  EXPECT_EQ(server.requests().size(), 3u) << "keys differ per provider and URL";
  clock->advance(31s);
  net_->warmup_connection(url, "openai");
  EXPECT_EQ(server.requests().size(), 4u);

  // A failed warm-up allows the next one 15 s after it began.
  EXPECT_TRUE(net_->try_begin_connection_warmup("k"));
  EXPECT_FALSE(net_->try_begin_connection_warmup("k")) << "in flight";
  net_->finish_connection_warmup("k", false);
  clock->advance(10s);
  EXPECT_FALSE(net_->try_begin_connection_warmup("k"));
  clock->advance(5s);
  EXPECT_TRUE(net_->try_begin_connection_warmup("k"));
  net_->finish_connection_warmup("unknown", true);  // ignored
}

}  // namespace
