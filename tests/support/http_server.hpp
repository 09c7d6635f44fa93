#pragma once
// The loopback HTTP(S) server of the tests: records every request (method,
// path, query, headers, body) and answers it by path, with a fixed answer or
// a handler that can hold the head, stall the body, reset the connection or
// stream server-sent events. HEAD requests get the head only.
//
//   test_support::HttpServer server;                      // plain HTTP
//   test_support::HttpServer tls(TestCa::trusted().loopback_identity());
//   server.answer("/v1/models", 200, R"({"data":[]})");
//   server.on("/stream", [](HttpExchange& ex) {
//     ex.send_head(200, {{"Content-Type", "text/event-stream"}});
//     ex.send_event(R"({"delta":"a"})");
//   });
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query (absolute form through a proxy)
  std::string path;
  std::string query;   // without "?"
  Headers headers;     // in order, names as sent
  std::string body;    // de-chunked
  std::string header(std::string_view name) const { return find_header(headers, name); }
};

// One request being answered; used by a handler on the connection's thread.
class HttpExchange {
 public:
  HttpExchange(const RecordedRequest& request, Connection& conn, Gate& gate);
  const RecordedRequest& request() const { return request_; }

  // A whole answer with Content-Length (no body for HEAD).
  void respond(int status, std::string_view body, const Headers& headers = {});
  // The head alone; the handler then sends the body with `send`. Without a
  // Content-Length header the body ends when the connection closes.
  void send_head(int status, const Headers& headers = {});
  // False once the client has gone.
  bool send(std::string_view bytes);
  // One server-sent event: "event: <name>" when given, then "data: <data>".
  void send_event(std::string_view data, std::string_view event = {});
  // Waits until the test calls `HttpServer::release` (or the server stops).
  void hold();
  // Ends the connection with a reset, without (more of) an answer.
  void reset();

 private:
  const RecordedRequest& request_;
  Connection& conn_;
  Gate& gate_;
  bool head_sent_ = false;
};

class HttpServer {
 public:
  using Handler = std::function<void(HttpExchange&)>;

  // Plain HTTP, or HTTPS with `tls` (see TestCa).
  explicit HttpServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpServer();

  // "http://127.0.0.1:port" (https for TLS), without a trailing slash.
  std::string base_url() const;
  // The same with kTestHostName as the host (for proxies that resolve it).
  std::string named_base_url() const;
  std::uint16_t port() const { return listener_->port(); }

  // Answers requests for `path` (any method); a later call replaces the answer.
  void answer(const std::string& path, int status, std::string body, Headers headers = {});
  void on(const std::string& path, Handler handler);
  // Answers paths that have no answer of their own; without it they get 404
  // with an empty body.
  void on_any(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Requests for one path.
  std::vector<RecordedRequest> requests(const std::string& path) const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = kHangBound) const;
  // Lets held handlers go on; holds from then on pass at once.
  void release();
  // Waits until `count` handlers are holding.
  bool wait_for_held(std::size_t count, std::chrono::milliseconds limit = kHangBound) const;

 private:
  void serve(Connection& conn);

  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  Gate gate_;
  std::unique_ptr<Listener> listener_;
};

// Reads one HTTP/1.1 request (head and body) from a connection; nothing when
// the connection ends first. Answers "Expect: 100-continue" itself.
std::optional<RecordedRequest> read_http_request(Connection& conn);

}  // namespace test_support
