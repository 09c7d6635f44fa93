#pragma once
// A loopback stand-in for the model hub, on the shared loopback HTTP(S)
// server: serves files by path with HEAD, ranged GET and If-Range, and can
// ignore ranges or If-Range, refuse, redirect, drop its lengths, stall in the
// middle of a body or cut the connection there. Records every request it
// receives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace test_hub {

using Request = test_support::RecordedRequest;

struct File {
  std::string content;
  std::string etag;               // sent with every answer when not empty
  std::string last_modified{};    // likewise
};

class HubServer {
 public:
  explicit HubServer(std::optional<test_support::TlsIdentity> tls = std::nullopt) : server_(std::move(tls)) {
    server_.on_any([this](test_support::HttpExchange& ex) { serve(ex); });
  }
  ~HubServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  std::string base_url() const { return server_.base_url(); }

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
    ++stall_generation_;
  }
  // The next GET body of `path` ends after `bytes` with the connection closed,
  // short of the length its head announced.
  void cut_after(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cuts_[path] = bytes;
  }
  void release_stall() {
    {
      std::lock_guard lock(mutex_);
      stall_path_.clear();
      ++stall_generation_;
    }
    cv_.notify_all();
  }
  // Waits until a body has stalled (true) or the time ran out.
  bool wait_stalled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return stalled_; });
  }

  std::vector<Request> requests() const { return server_.requests(); }
  std::vector<Request> requests(const std::string& method, const std::string& path_suffix) const {
    std::vector<Request> out;
    for (auto& r : requests()) {
      if (r.method == method && r.path.ends_with(path_suffix)) out.push_back(r);
    }
    return out;
  }

 private:
  void serve(test_support::HttpExchange& ex) {
    const Request& req = ex.request();
    std::optional<File> file;
    std::string location;
    int forced = 0;
    std::optional<std::size_t> cut;
    // A stall holds only the bodies asked for while it was set: a body of an
    // earlier stall still sending must not stall again on the next one (its
    // "stalled" would wake the next test case before its own request came).
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      generation = stall_generation_;
      if (auto it = cuts_.find(req.path); it != cuts_.end() && req.method == "GET") {
        cut = it->second;
        cuts_.erase(it);
      }
      if (auto it = redirects_.find(req.path); it != redirects_.end()) location = it->second;
      if (auto it = failures_.find(req.path); it != failures_.end() && it->second.second > 0) {
        forced = it->second.first;
        --it->second.second;
      }
      if (auto it = files_.find(req.path); it != files_.end()) file = it->second;
    }
    if (forced != 0) return ex.respond(forced, "");
    if (!location.empty()) return ex.respond(302, "", {{"Location", location}});
    if (!file) return ex.respond(404, "");
    test_support::Headers headers;
    if (!file->etag.empty()) headers.emplace_back("ETag", file->etag);
    if (!file->last_modified.empty()) headers.emplace_back("Last-Modified", file->last_modified);
    const std::string& content = file->content;
    if (req.method == "HEAD") {
      if (!hide_length_) headers.emplace_back("Content-Length", std::to_string(content.size()));
      return ex.send_head(200, headers);
    }
    std::string range = req.header("range");
    bool use_range = !range.empty() && !ignore_ranges_;
    std::string if_range = req.header("if-range");
    const std::string& version = file->etag.empty() ? file->last_modified : file->etag;
    if (use_range && !ignore_if_range_ && !if_range.empty() && if_range != version) use_range = false;
    std::string body = content;
    int status = 200;
    if (use_range) {
      std::size_t start = std::stoull(range.substr(range.find('=') + 1));
      if (start >= content.size()) return ex.respond(416, "", headers);
      body = content.substr(start);
      status = 206;
      headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(content.size() - 1) + "/" +
                                                std::to_string(content.size()));
    }
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    ex.send_head(status, headers);
    if (cut && *cut < body.size()) body.resize(*cut);  // the head still names the whole length
    std::size_t sent = 0;
    while (sent < body.size()) {
      std::size_t chunk = std::min<std::size_t>(body.size() - sent, 1024);
      {
        std::unique_lock lock(mutex_);
        if (generation == stall_generation_ && !stall_path_.empty() && stall_path_ == req.path &&
            sent + chunk > stall_bytes_) {
          chunk = stall_bytes_ > sent ? stall_bytes_ - sent : 0;
          if (chunk == 0) {
            stalled_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return stopping_ || generation != stall_generation_; });
            if (stopping_) return;
            continue;
          }
        }
      }
      ex.send(std::string_view(body).substr(sent, chunk));
      sent += chunk;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, File> files_;
  std::map<std::string, std::pair<int, int>> failures_;
  std::map<std::string, std::size_t> cuts_;
  std::atomic<bool> ignore_ranges_{false};
  std::atomic<bool> hide_length_{false};
  std::atomic<bool> ignore_if_range_{false};
  std::map<std::string, std::string> redirects_;
  std::string stall_path_;
  std::size_t stall_bytes_ = 0;
  bool stalled_ = false;
  std::uint64_t stall_generation_ = 0;
  // Last: stopped first, after the stalls above are woken.
  test_support::HttpServer server_;
};

}  // namespace test_hub
