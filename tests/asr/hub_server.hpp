#pragma once
// A loopback stand-in for the model hub: serves files by path with HEAD,
// ranged GET and If-Range, and can ignore ranges or If-Range, refuse,
// redirect, drop its lengths or stall in the middle of a body. Records every request it receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_hub {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct File {
  std::string content;
  std::string etag;           // sent with every answer when not empty
  std::string last_modified{};  // likewise
};

class HubServer {
 public:
  HubServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HubServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void put(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  // Answers GET with the whole file even when a range is asked for.
  void set_ignore_ranges(bool v) { ignore_ranges_ = v; }
  // HEAD answers without Content-Length.
  void set_hide_length(bool v) { hide_length_ = v; }
  // Answers a range even when If-Range names another version of the file.
  void set_ignore_if_range(bool v) { ignore_if_range_ = v; }
  // Every request for `path` gets a 302 to `location`.
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = location;
  }
  // The next `count` requests for `path` get `status` with an empty body.
  void fail_next(const std::string& path, int status, int count) {
    std::lock_guard lock(mutex_);
    failures_[path] = {status, count};
  }
  // GET bodies of `path` stop after `bytes` until release_stall().
  void stall_after(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    stall_path_ = path;
    stall_bytes_ = bytes;
    stalled_ = false;
  }
  void release_stall() {
    {
      std::lock_guard lock(mutex_);
      stall_path_.clear();
    }
    cv_.notify_all();
  }
  // Waits until a body has stalled (true) or the time ran out.
  bool wait_stalled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return stalled_; });
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> requests(const std::string& method, const std::string& path_suffix) const {
    std::vector<Request> out;
    for (auto& r : requests()) {
      if (r.method == method && r.path.ends_with(path_suffix)) out.push_back(r);
    }
    return out;
  }

 private:
  void accept_loop() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string raw;
    char buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    std::size_t line_end = raw.find("\r\n");
    std::string first = raw.substr(0, line_end);
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (true) {
      std::size_t e = raw.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      std::string line = raw.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
      pos = e + 2;
    }

    std::optional<File> file;
    std::string location;
    int forced = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      if (auto it = redirects_.find(req.path); it != redirects_.end()) location = it->second;
      if (auto it = failures_.find(req.path); it != failures_.end() && it->second.second > 0) {
        forced = it->second.first;
        --it->second.second;
      }
      if (auto it = files_.find(req.path); it != files_.end()) file = it->second;
    }
    auto respond = [&](int status, const std::string& reason, const std::string& extra, const std::string& body,
                       std::size_t length, bool send_body) {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra;
      if (!(req.method == "HEAD" && hide_length_)) head += "Content-Length: " + std::to_string(length) + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (!send_all(fd, head.data(), head.size()) || !send_body) return;
      std::size_t sent = 0;
      while (sent < body.size()) {
        std::size_t chunk = std::min<std::size_t>(body.size() - sent, 1024);
        {
          std::unique_lock lock(mutex_);
          if (!stall_path_.empty() && stall_path_ == req.path && sent + chunk > stall_bytes_) {
            chunk = stall_bytes_ > sent ? stall_bytes_ - sent : 0;
            if (chunk == 0) {
              stalled_ = true;
              cv_.notify_all();
              cv_.wait(lock, [&] { return stopping_ || stall_path_.empty(); });
              if (stopping_) return;
              continue;
            }
          }
        }
        if (!send_all(fd, body.data() + sent, chunk)) return;
        sent += chunk;
      }
    };
    if (forced != 0) {
      respond(forced, "Refused", "", "", 0, false);
      return;
    }
    if (!location.empty()) {
      respond(302, "Found", "Location: " + location + "\r\n", "", 0, false);
      return;
    }
    if (!file) {
      respond(404, "Not Found", "", "", 0, false);
      return;
    }
    std::string etag = (file->etag.empty() ? "" : "ETag: " + file->etag + "\r\n") +
                       (file->last_modified.empty() ? "" : "Last-Modified: " + file->last_modified + "\r\n");
    const std::string& content = file->content;
    if (req.method == "HEAD") {
      respond(200, "OK", etag, "", content.size(), false);
      return;
    }
    std::string range = req.header("range");
    bool use_range = !range.empty() && !ignore_ranges_;
    const std::string version = file->etag.empty() ? file->last_modified : file->etag;
    if (use_range && !ignore_if_range_ && req.headers.count("if-range") && req.header("if-range") != version) {
      use_range = false;
    }
    if (use_range) {
      std::size_t start = std::stoull(range.substr(range.find('=') + 1));
      if (start >= content.size()) {
        respond(416, "Range Not Satisfiable", etag, "", 0, false);
        return;
      }
      std::string part = content.substr(start);
      std::string extra = etag + "Content-Range: bytes " + std::to_string(start) + "-" +
                          std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n";
      respond(206, "Partial Content", extra, part, part.size(), true);
      return;
    }
    respond(200, "OK", etag, content, content.size(), true);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::map<std::string, File> files_;
  std::map<std::string, std::pair<int, int>> failures_;
  std::vector<Request> requests_;
  std::atomic<bool> ignore_ranges_{false};
  std::atomic<bool> hide_length_{false};
  std::atomic<bool> ignore_if_range_{false};
  std::map<std::string, std::string> redirects_;
  std::string stall_path_;
  std::size_t stall_bytes_ = 0;
  bool stalled_ = false;
};

}  // namespace test_hub
