#include "support/http_server.hpp"

#include <algorithm>
#include <sstream>

namespace test_support {

namespace {

std::string reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

}  // namespace

std::optional<RecordedRequest> read_http_request(Connection& conn) {
  auto head = conn.read_until("\r\n\r\n");
  if (!head) return std::nullopt;
  RecordedRequest req;
  std::istringstream lines(*head);
  std::string line;
  std::getline(lines, line);
  line = trim(line);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
  std::string origin = req.target;
  if (auto scheme = origin.find("://"); scheme != std::string::npos && origin.front() != '/') {
    auto slash = origin.find('/', scheme + 3);
    origin = slash == std::string::npos ? "/" : origin.substr(slash);
  }
  auto q = origin.find('?');
  req.path = origin.substr(0, q);
  if (q != std::string::npos) req.query = origin.substr(q + 1);
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  if (lower(req.header("expect")) == "100-continue") conn.write("HTTP/1.1 100 Continue\r\n\r\n");
  if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
    while (true) {
      auto size_line = conn.read_until("\r\n");
      if (!size_line) return std::nullopt;
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        conn.read_until("\r\n");
        break;
      }
      auto chunk = conn.read_exact(size + 2);
      if (!chunk) return std::nullopt;
      req.body += chunk->substr(0, size);
    }
  } else if (std::string length = req.header("content-length"); !length.empty()) {
    auto body = conn.read_exact(std::stoul(length));
    if (!body) return std::nullopt;
    req.body = *body;
  }
  return req;
}

// ---------------------------------------------------------------- HttpExchange

HttpExchange::HttpExchange(const RecordedRequest& request, Connection& conn, Gate& gate)
    : request_(request), conn_(conn), gate_(gate) {}

void HttpExchange::respond(int status, std::string_view body, const Headers& headers) {
  Headers all = headers;
  if (find_header(all, "content-length").empty()) all.emplace_back("Content-Length", std::to_string(body.size()));
  send_head(status, all);
  if (request_.method != "HEAD") send(body);
}

void HttpExchange::send_head(int status, const Headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Connection: close\r\n\r\n";
  head_sent_ = true;
  conn_.write(head);
}

bool HttpExchange::send(std::string_view bytes) { return conn_.write(bytes); }

void HttpExchange::send_event(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  out += "data: " + std::string(data) + "\n\n";
  send(out);
}

void HttpExchange::hold() { gate_.wait(); }

void HttpExchange::reset() { conn_.reset(); }

// ---------------------------------------------------------------- HttpServer

HttpServer::HttpServer(std::optional<TlsIdentity> tls)
    : listener_(std::make_unique<Listener>(std::move(tls), [this](Connection& c) { serve(c); })) {}

HttpServer::~HttpServer() {
  gate_.shut();
  listener_->stop();
}

std::string HttpServer::base_url() const {
  return (listener_->tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::string HttpServer::named_base_url() const {
  return std::string(listener_->tls() ? "https://" : "http://") + kTestHostName + ":" + std::to_string(port());
}

void HttpServer::answer(const std::string& path, int status, std::string body, Headers headers) {
  on(path, [status, body = std::move(body), headers = std::move(headers)](HttpExchange& ex) {
    ex.respond(status, body, headers);
  });
}

void HttpServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void HttpServer::on_any(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> HttpServer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return requests().size() >= count; }, limit);
}

void HttpServer::release() { gate_.open(); }

bool HttpServer::wait_for_held(std::size_t count, std::chrono::milliseconds limit) const {
  return gate_.wait_for_waiters(count, limit);
}

void HttpServer::serve(Connection& conn) {
  auto request = read_http_request(conn);
  if (!request) return;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    auto it = handlers_.find(request->path);
    handler = it != handlers_.end() ? it->second : fallback_;
  }
  HttpExchange exchange(*request, conn, gate_);
  if (handler) {
    handler(exchange);
  } else {
    exchange.respond(404, "");
  }
}

}  // namespace test_support
