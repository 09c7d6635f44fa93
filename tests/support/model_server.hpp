#pragma once
// A scriptable loopback language-model service speaking the four request
// families: chat completions ("{base}/chat/completions", also the member
// agent paths), the responses interface ("{base}/responses"), Claude messages
// ("{base}/messages") and Gemini content generation
// ("{base}/models/{model}:generateContent"). Each request takes the next
// scripted reply, rendered in the shape of the family it came in on; every
// request is recorded with its headers and body.
//
//   test_support::ModelServer server;
//   server.script({ModelReply::unavailable(), ModelReply::text("done")});
//   request.endpoint = server.base_url();
//   ... server.calls()[0].body["messages"] ...
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace rt {
class ManualClock;
}

namespace test_support {

enum class ModelFamily { ChatCompletions, Responses, Claude, Gemini };

struct ScriptedToolCall {
  std::string id;
  std::string name;
  std::string arguments = "{}";  // as the model writes it: JSON text, or not
  // Gemini's thought signature (beside the call; in chat completions under
  // "extra_content").
  std::optional<std::string> thought_signature;
};

struct ScriptedUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::optional<double> credits;  // the member service's credits
};

struct ModelReply {
  int status = 200;
  std::optional<std::string> text;
  std::vector<ScriptedToolCall> tool_calls;
  // A responses-interface reasoning item before the reply's other items.
  std::optional<std::string> reasoning_id;
  ScriptedUsage usage;
  // Sent as it is instead of a rendered reply (error bodies, empty or
  // non-JSON answers).
  std::optional<std::string> raw_body;
  Headers headers;
  // Held on the server's manual clock before answering.
  std::chrono::milliseconds delay{0};
  // Sent as server-sent events ("data: <event>") instead of one body.
  std::vector<std::string> stream_events;
  // Sent as they are, one write each, after the events: a stream cut where a
  // test wants it (mid-event, CRLF separators, bytes that are not UTF-8).
  std::vector<std::string> stream_chunks;
  // After the stream's bytes the server sends nothing more and keeps the
  // connection open until `ModelServer::release` (or the client leaves).
  bool stall = false;
  // The raw body's head announces twice its size; the connection is reset
  // after its first half: an answer cut on the way.
  bool cut = false;

  static ModelReply with_text(std::string text, ScriptedUsage usage = {});
  static ModelReply with_tool_calls(std::vector<ScriptedToolCall> calls, std::optional<std::string> text = {});
  // 429 with a "Retry-After" header (seconds or an HTTP date).
  static ModelReply rate_limited(std::string retry_after);
  static ModelReply unavailable();  // 503
  // 400 whose message says the request exceeds the context window.
  static ModelReply context_overflow();
  static ModelReply raw(int status, std::string body, Headers headers = {});
  static ModelReply cut_off(int status, std::string body);
};

struct ModelCall {
  ModelFamily family = ModelFamily::ChatCompletions;
  std::string method;
  std::string target;  // the path and the query, as sent
  std::string path;
  Headers headers;
  nlohmann::json body;  // null when the body was not JSON
  std::string body_text;  // the body's bytes as sent
  std::string header(std::string_view name) const { return find_header(headers, name); }
};

class ModelServer {
 public:
  // `clock` runs the replies' delays; without one a delay is an error.
  explicit ModelServer(rt::ManualClock* clock = nullptr);
  ~ModelServer();

  // "http://127.0.0.1:port/v1"
  std::string base_url() const;
  void script(std::vector<ModelReply> replies);
  void push(ModelReply reply);
  // Asked for the reply when no scripted one is left, with the request's
  // body: a model that answers from what it was sent (a ref a tool handed out).
  void respond_with(std::function<ModelReply(const nlohmann::json& body)> responder);
  // Answers `path` on the service's host with `handler` instead (an open
  // redirect of the provider's); those requests are among the calls too.
  void on(const std::string& path, HttpServer::Handler handler);
  std::vector<ModelCall> calls() const;
  bool wait_for_calls(std::size_t count) const;
  // Lets stalled streams end (and later stalls pass at once).
  void release();
  // Waits until `count` streams are stalled.
  bool wait_for_stalled(std::size_t count) const;

  // The reply rendered in the family's shape (also for tests of readers).
  static nlohmann::json render(ModelFamily family, const ModelReply& reply, std::size_t index);

 private:
  void serve(HttpExchange& exchange);

  rt::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::deque<ModelReply> replies_;
  std::function<ModelReply(const nlohmann::json&)> responder_;
  std::size_t served_ = 0;
  HttpServer http_;
};

}  // namespace test_support
