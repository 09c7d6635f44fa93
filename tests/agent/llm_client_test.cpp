#include "agent/llm_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "support/fixed_jitter.hpp"
#include "support/model_server.hpp"
#include "support/switch_premise.hpp"

namespace {

using nlohmann::json;
using test_support::ModelFamily;
using test_support::ModelReply;
using test_support::ModelServer;
using test_support::ScriptedToolCall;
namespace llm = agent::llm_client;
namespace types = agent::types;

std::vector<json> conversation() {
  return {json{{"role", "system"}, {"content", "You are helpful."}}, json{{"role", "user"}, {"content", "hi"}}};
}

std::vector<json> tools() {
  return {json::parse(R"({"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object"}}})")};
}

struct Fixture {
  std::vector<json> messages = conversation();
  std::vector<json> tool_list = tools();
  llm::LlmRequest request(const ModelServer& server, std::string provider, std::string model = "m") {
    llm::LlmRequest r;
    r.messages = &messages;
    r.tools = &tool_list;
    r.endpoint = server.base_url() + "/";
    r.provider = std::move(provider);
    r.model = std::move(model);
    r.api_key = std::string("sk-test-key-123");
    return r;
  }
};

TEST(CallWithTools, ReachesEachFamilyWithItsBodyAndHeaders) {
  struct Case {
    const char* provider;
    const char* model;
    ModelFamily family;
    const char* path;
    const char* key_header;
    const char* key_value;
    const char* body_key;  // a key only this family's body has
  };
  const Case cases[] = {
      {"deepseek", "deepseek-chat", ModelFamily::ChatCompletions, "/v1/chat/completions", "Authorization",
       "Bearer sk-test-key-123", "messages"},
      {"openai", "gpt-4.1", ModelFamily::Responses, "/v1/responses", "Authorization", "Bearer sk-test-key-123",
       "input"},
      {"claude", "claude-3-5-sonnet", ModelFamily::Claude, "/v1/messages", "x-api-key", "sk-test-key-123", "system"},
      {"gemini", "gemini-2.5-flash", ModelFamily::Gemini, "/v1/models/gemini-2.5-flash:generateContent",
       "x-goog-api-key", "sk-test-key-123", "contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ModelServer server;
    ScriptedToolCall call{"call_1", "read_file", R"({"path":"memory/style.md"})", std::string("sig-1")};
    auto scripted = ModelReply::with_tool_calls({call}, std::string("Let me look."));
    scripted.usage = {11, 7, 3, std::nullopt};
    scripted.reasoning_id = std::string("rs_1");
    server.script({scripted});
    Fixture f;
    std::vector<types::LlmCallTrace> traces;
    llm::LlmTraceContext trace{1, "agent_loop", &traces, 1};
    auto reply = llm::call_with_tools(f.request(server, c.provider, c.model), &trace);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->provider, c.provider);
    EXPECT_EQ(llm::extract_content(*reply), "Let me look.");
    auto calls = llm::extract_tool_calls(*reply);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "read_file");
    EXPECT_EQ((*calls[0].arguments)["path"], "memory/style.md");
    EXPECT_EQ(llm::extract_usage(*reply), std::make_pair(std::uint64_t{11}, std::uint64_t{7}));

    auto recorded = server.calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, c.path);
    EXPECT_EQ(recorded[0].family, c.family);
    EXPECT_EQ(recorded[0].header(c.key_header), c.key_value);
    EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(recorded[0].body.contains(c.body_key));
    if (std::string_view(c.provider) == "claude") {
      EXPECT_EQ(recorded[0].header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(recorded[0].header("Authorization"), "");
    }
    if (std::string_view(c.provider) == "gemini") EXPECT_EQ(recorded[0].header("Authorization"), "");
    EXPECT_EQ(recorded[0].header("X-Trace-ID"), "");

    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].status, 200);
    EXPECT_EQ(traces[0].attempt, 1u);
    EXPECT_FALSE(traces[0].error);
    EXPECT_TRUE(traces[0].response_body);
    EXPECT_EQ(traces[0].url_redacted.find("sk-test"), std::string::npos);
    EXPECT_EQ(traces[0].proxy_mode, "auto");
    EXPECT_EQ(traces[0].http_route, "auto_system");
  }
}

TEST(CallWithTools, SendsTheMemberHeadersAndKeysExactlyAsConfigured) {
  ModelServer server;
  server.script({ModelReply::with_text("a"), ModelReply::with_text("b"), ModelReply::with_text("c")});
  Fixture f;
  auto member = f.request(server, "plinva_member");
  member.step = 4;
  member.trace_id = std::string(" ");
  ASSERT_TRUE(llm::call_with_tools(member, nullptr));
  auto blank_key = f.request(server, "custom");
  blank_key.api_key = std::string("   ");
  ASSERT_TRUE(llm::call_with_tools(blank_key, nullptr));
  auto spaced_key = f.request(server, "custom");
  spaced_key.api_key = std::string(" k ");
  ASSERT_TRUE(llm::call_with_tools(spaced_key, nullptr));

  auto recorded = server.calls();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].path, "/v1/v1/member/agent/completions");
  EXPECT_EQ(recorded[0].header("X-Agent-Round"), "4");
  EXPECT_EQ(recorded[0].header("X-Trace-ID"), "");
  EXPECT_EQ(recorded[1].header("Authorization"), "");
  // Sent with its spaces (the server's reading drops the trailing one).
  EXPECT_EQ(recorded[2].header("Authorization"), "Bearer  k");
}

TEST(CallWithTools, ReportsEachWayAnAttemptFails) {
  struct Case {
    const char* name;
    ModelReply reply;
    const char* error_start;
    std::optional<json> response_body;
    llm::FailureKind kind;
  };
  const Case cases[] = {
      {"empty 200", ModelReply::raw(200, "   "), "Response parse error: ", std::nullopt, llm::FailureKind::BadReply},
      {"html 200", ModelReply::raw(200, "<html>oops</html>"), "Response parse error: ",
       json::parse(R"({"raw":"<html>oops</html>"})"), llm::FailureKind::BadReply},
      {"401", ModelReply::raw(401, R"({"error":"bad key sk-live-abcdef"})"), "API error 401 Unauthorized: ",
       json::parse(R"({"error":"bad key ***REDACTED***"})"), llm::FailureKind::Auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    server.script({c.reply});
    Fixture f;
    std::vector<types::LlmCallTrace> traces;
    llm::LlmTraceContext trace{1, "agent_loop", &traces, 1};
    auto reply = llm::call_with_retry(f.request(server, "custom"), &trace);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with(c.error_start)) << reply.error().message;
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().message.find("sk-live-abcdef"), std::string::npos);
    ASSERT_EQ(traces.size(), 1u);  // none of them is retried
    EXPECT_TRUE(traces[0].status);
    EXPECT_EQ(reply.error().status, traces[0].status);
    EXPECT_EQ(traces[0].response_body ? std::optional<json>(**traces[0].response_body) : std::nullopt,
              c.response_body);
  }
}

TEST(CallWithTools, AConnectionFailureHasNoStatusAndNoUrl) {
  std::string endpoint;
  {
    ModelServer gone;
    endpoint = gone.base_url();
  }
  Fixture f;
  llm::LlmRequest request;
  request.messages = &f.messages;
  request.tools = &f.tool_list;
  request.endpoint = endpoint;
  request.provider = "gemini";
  request.model = "gemini-2.5-flash";
  request.api_key = std::string("AIzaSECRET");
  std::vector<types::LlmCallTrace> traces;
  llm::LlmTraceContext trace{std::nullopt, "agent_loop", &traces, 1};
  auto reply = llm::call_with_tools(request, &trace);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("Agent LLM request failed: ")) << reply.error().message;
  EXPECT_EQ(reply.error().kind, llm::FailureKind::Transport);
  EXPECT_FALSE(reply.error().status);
  EXPECT_EQ(reply.error().message.find("http://"), std::string::npos);
  EXPECT_EQ(reply.error().message.find("AIza"), std::string::npos);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_FALSE(traces[0].status);
  EXPECT_FALSE(traces[0].response_body);
  EXPECT_EQ(traces[0].url_redacted.find("AIza"), std::string::npos);
  EXPECT_TRUE(llm::worth_retrying(reply.error().kind));
}

TEST(CallWithRetry, AnAnswerThatBreaksOffOrRunsPastItsCapIsNotFetchedAgain) {
  using test_support::HttpExchange;
  struct Case {
    const char* name;
    std::function<void(HttpExchange&)> answer;
    const char* error_start;
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      {"cut after a 2xx head",
       [](HttpExchange& ex) {
         ex.send_head(200, {{"Content-Type", "application/json"}, {"Content-Length", "1000"}});
         ex.send(R"({"choices":[)");
         ex.reset();
       },
       "Response read error: ", 200},
      {"past the 32 MB cap",
       [](HttpExchange& ex) {
         ex.send_head(200, {{"Content-Type", "application/json"}});
         const std::string piece(1u << 20, ' ');
         for (int i = 0; i < 40 && ex.send(piece); ++i) {
         }
       },
       "Response read error: ", 200},
      // An error answer whose body breaks off is that answer without a body.
      {"cut after a 400 head",
       [](HttpExchange& ex) {
         ex.send_head(400, {{"Content-Length", "1000"}});
         ex.send("{");
         ex.reset();
       },
       "API error 400 Bad Request: ", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HttpServer server;
    server.on_any(c.answer);
    Fixture f;
    llm::LlmRequest request;
    request.messages = &f.messages;
    request.tools = &f.tool_list;
    request.endpoint = server.base_url() + "/v1/";
    request.provider = "custom";
    request.model = "m";
    std::vector<types::LlmCallTrace> traces;
    llm::LlmTraceContext trace{1, "agent_loop", &traces, 1};
    llm::CallEnv env;
    env.jitter = &test_support::kNoJitter;
    auto reply = llm::call_with_retry(request, &trace, env);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with(c.error_start)) << reply.error().message;
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].status, c.status);
    EXPECT_FALSE(traces[0].response_body);
    EXPECT_EQ(traces[0].error, reply.error().message);
  }
}

// Runs call_with_retry on its own thread against the manual clock.
class RetryRun {
 public:
  RetryRun(ModelServer& server, rt::ManualClock& clock, std::uint64_t jitter_share, std::string provider = "custom",
           const types::RunPremise* premise = nullptr)
      : jitter_(jitter_share),
        env_{&clock, &jitter_, &shell_, std::string("run_1"), agent::types::AgentRunProfile::VoiceAssistant,
             stop_.get_token(), premise} {
    request_ = fixture_.request(server, std::move(provider));
    trace_ = {1, "agent_loop", &traces_, 1};
    thread_ = std::jthread([this] { result_.set_value(llm::call_with_retry(request_, &trace_, env_)); });
  }
  // A run still waiting to retry after the hang bound is stopped, so that a
  // retry nobody expected fails the test instead of hanging it.
  llm::CallResult result() {
    auto future = result_.get_future();
    if (future.wait_for(test_support::kHangBound) != std::future_status::ready) cancel();
    return future.get();
  }
  const std::vector<types::LlmCallTrace>& traces() const { return traces_; }
  void cancel() { stop_.request_stop(); }
  std::size_t retry_events() const {
    std::size_t n = 0;
    for (const auto& e : shell_.events()) {
      if (e.event == "agent-event" && json::parse(e.payload_json).value("status", "") == "retrying") ++n;
    }
    return n;
  }

 private:
  Fixture fixture_;
  platform::fake::FakeShell shell_;
  std::stop_source stop_;
  test_support::FixedJitter jitter_;
  llm::CallEnv env_;
  llm::LlmRequest request_;
  std::vector<types::LlmCallTrace> traces_;
  llm::LlmTraceContext trace_;
  std::promise<llm::CallResult> result_;
  std::jthread thread_;
};

// The client waits exactly `ms`: a millisecond short it still sleeps and
// sends nothing, at `ms` it sends the next request.
void expect_wait(ModelServer& server, rt::ManualClock& clock, std::size_t calls_before, int ms) {
  if (ms > 0) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
    clock.advance(std::chrono::milliseconds(ms - 1));
    ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound)) << "woke before " << ms << " ms";
    EXPECT_EQ(server.calls().size(), calls_before);
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(server.wait_for_calls(calls_before + 1));
}

TEST(CallWithRetry, BacksOffTwiceThenRecovers) {
  rt::ManualClock clock;
  ModelServer server;
  server.script({ModelReply::unavailable(), ModelReply::unavailable(), ModelReply::with_text("ok")});
  RetryRun run(server, clock, 0);
  ASSERT_TRUE(server.wait_for_calls(1));
  expect_wait(server, clock, 1, 500);
  expect_wait(server, clock, 2, 1000);
  auto reply = run.result();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(llm::extract_content(*reply), "ok");
  ASSERT_EQ(run.traces().size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(run.traces()[i].attempt, i + 1);
  EXPECT_EQ(run.traces()[0].status, 503);
  EXPECT_TRUE(run.traces()[0].error->starts_with("API error 503 Service Unavailable: "));
  EXPECT_EQ(run.traces()[2].status, 200);
  EXPECT_FALSE(run.traces()[2].error);
  EXPECT_EQ(run.retry_events(), 2u);
}

TEST(CallWithRetry, FollowsTheServersRetryAfterInSecondsButNotAsADate) {
  rt::ManualClock clock;
  ModelServer server;
  server.script({ModelReply::rate_limited("120"), ModelReply::rate_limited("Wed, 21 Oct 2026 07:28:00 GMT"),
                 ModelReply::rate_limited("0"), ModelReply::with_text("ok")});
  RetryRun run(server, clock, 1000);  // the largest jitter the range allows
  ASSERT_TRUE(server.wait_for_calls(1));
  expect_wait(server, clock, 1, 60000);       // the hint, capped, without jitter
  expect_wait(server, clock, 2, 1000 + 250);  // backoff doubled after the hinted wait, plus a quarter
  expect_wait(server, clock, 3, 0);
  auto reply = run.result();
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(run.traces().size(), 4u);
  EXPECT_TRUE(run.traces()[0].error->ends_with(" [retry-after:120]")) << *run.traces()[0].error;
  EXPECT_EQ(run.traces()[0].retry_after_ms, 60000u);
  EXPECT_FALSE(run.traces()[1].retry_after_ms);
  EXPECT_EQ(run.traces()[1].error->find("retry-after"), std::string::npos);
  EXPECT_EQ(run.traces()[2].retry_after_ms, 0u);
}

TEST(CallWithRetry, GivesUpAfterTheFourthFailure) {
  rt::ManualClock clock;
  ModelServer server;
  server.script({ModelReply::unavailable(), ModelReply::unavailable(), ModelReply::unavailable(),
                 ModelReply::unavailable(), ModelReply::with_text("never")});
  RetryRun run(server, clock, 0);
  ASSERT_TRUE(server.wait_for_calls(1));
  expect_wait(server, clock, 1, 500);
  expect_wait(server, clock, 2, 1000);
  expect_wait(server, clock, 3, 2000);
  auto reply = run.result();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("API error 503 Service Unavailable: ")) << reply.error().message;
  EXPECT_EQ(run.traces().size(), 4u);
  EXPECT_EQ(run.retry_events(), 3u);
  EXPECT_EQ(server.calls().size(), 4u);
}

TEST(CallWithRetry, ACancelDuringTheWaitSendsNothingMore) {
  rt::ManualClock clock;
  ModelServer server;
  server.script({ModelReply::unavailable(), ModelReply::with_text("never")});
  RetryRun run(server, clock, 0);
  ASSERT_TRUE(server.wait_for_calls(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  run.cancel();
  auto reply = run.result();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, llm::kCancelled);
  EXPECT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(run.traces().size(), 1u);
}

using Switch = test_support::SwitchPremise;

TEST(CallWithRetry, WhatTheUserTookBackDuringTheWaitIsNotSentAgain) {
  rt::ManualClock clock;
  ModelServer server;
  server.script({ModelReply::unavailable(), ModelReply::with_text("never")});
  Switch premise;
  RetryRun run(server, clock, 0, "custom", &premise);
  ASSERT_TRUE(server.wait_for_calls(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  premise.turn_off();
  clock.advance(std::chrono::milliseconds(500));
  auto reply = run.result();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, llm::FailureKind::Withdrawn);
  EXPECT_EQ(reply.error().message, "switched off");
  EXPECT_EQ(server.calls().size(), 1u);
}

TEST(CallWithRetry, NeverRepeatsAContextWindowError) {
  rt::ManualClock clock;
  ModelServer server;
  auto overflow = ModelReply::context_overflow();
  overflow.status = 500;  // a retryable status does not change it
  server.script({overflow, ModelReply::with_text("never")});
  RetryRun run(server, clock, 0);
  auto reply = run.result();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("maximum context length"), std::string::npos);
  EXPECT_EQ(reply.error().kind, llm::FailureKind::ContextOverflow);
  EXPECT_EQ(run.traces().size(), 1u);
  EXPECT_EQ(run.retry_events(), 0u);
}

// The failures models really send, each answered the same way on every
// attempt: how many attempts the retry makes, the kind the caller decides
// by, and the message the user is told. Only a passing fault is tried again;
// a word such as "connect" or a number such as 5000 in a body changes nothing.
TEST(CallWithRetry, TriesAgainOnlyWhatAnotherTryCanMend) {
  using K = llm::FailureKind;
  struct Case {
    const char* name;
    const char* provider;
    ModelReply reply;
    std::size_t attempts;
    K kind;
    const char* told;                  // the message's start
    std::optional<int> first_wait_ms;  // before the second attempt
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"400 on max_tokens", "custom",
       ModelReply::raw(400, R"({"error":{"message":"max_tokens must be less than or equal to 8192","type":"invalid_request_error"}})"),
       1, K::BadRequest, "API error 400 Bad Request: ", std::nullopt, "invalid_request_error"},
      {"401", "custom", ModelReply::raw(401, R"({"error":{"message":"Please connect a valid API key","code":"invalid_api_key"}})"),
       1, K::Auth, "API error 401 Unauthorized: ", std::nullopt, "invalid_api_key"},
      {"400 invalid value", "custom", ModelReply::raw(400, R"({"error":{"message":"Invalid value for 'timeout'"}})"), 1,
       K::BadRequest, "API error 400 Bad Request: ", std::nullopt, std::nullopt},
      {"400 holding 5000", "custom",
       ModelReply::raw(400, R"({"error":{"message":"'temperature' must be between 0 and 2; got 5000"}})"), 1,
       K::BadRequest, "API error 400 Bad Request: ", std::nullopt, std::nullopt},
      {"404 model", "custom",
       ModelReply::raw(404, R"({"error":{"message":"model 'x' does not exist","code":"model_not_found"}})"), 1,
       K::ModelNotFound, "API error 404 Not Found: ", std::nullopt, "model_not_found"},
      {"403 for a missing plan", "kimi",
       ModelReply::raw(403, R"({"error":{"message":"Your plan does not include this model","type":"permission_denied_error"}})"),
       1, K::Denied, "API error 403 Forbidden: ", std::nullopt, "permission_denied_error"},
      {"400 context overflow by code", "openai", ModelReply::context_overflow(), 1, K::ContextOverflow,
       "API error 400 Bad Request: ", std::nullopt, "context_length_exceeded"},
      {"400 prompt too long", "claude",
       ModelReply::raw(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})"),
       1, K::ContextOverflow, "API error 400 Bad Request: ", std::nullopt, "invalid_request_error"},
      {"429 quota spent", "openai",
       ModelReply::raw(429, R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota","code":"insufficient_quota"}})"),
       1, K::Quota, "API error 429 Too Many Requests: ", std::nullopt, "insufficient_quota"},
      {"429 with retry-after", "custom", ModelReply::rate_limited("7"), 4, K::RateLimited,
       "API error 429 Too Many Requests: ", 7000, "rate_limit_error"},
      {"429 without retry-after", "gemini",
       ModelReply::raw(429, R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})"),
       4, K::RateLimited, "API error 429 Too Many Requests: ", 500, "RESOURCE_EXHAUSTED"},
      {"503", "custom", ModelReply::unavailable(), 4, K::Server, "API error 503 Service Unavailable: ", 500,
       "unavailable"},
      {"529 overloaded", "claude",
       ModelReply::raw(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"), 4,
       K::Server, "API error 529: ", 500, "overloaded_error"},
      {"2xx cut on the way", "custom", ModelReply::cut_off(200, R"({"choices":[{"message":{"content":"half"}}]})"), 1,
       K::CutBody, "Response read error: ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    ModelServer server;
    server.script(std::vector<ModelReply>(5, c.reply));
    RetryRun run(server, clock, 0, c.provider);
    ASSERT_TRUE(server.wait_for_calls(1));
    if (c.first_wait_ms) expect_wait(server, clock, 1, *c.first_wait_ms);
    for (std::size_t made = 2; made < c.attempts; ++made) {
      ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
      clock.advance(std::chrono::seconds(61));
      ASSERT_TRUE(server.wait_for_calls(made + 1));
    }
    auto reply = run.result();
    ASSERT_FALSE(reply);
    EXPECT_EQ(server.calls().size(), c.attempts);
    EXPECT_EQ(run.traces().size(), c.attempts);
    EXPECT_EQ(run.retry_events(), c.attempts - 1);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().provider_code, c.code);
    EXPECT_EQ(reply.error().status, c.reply.status);
    EXPECT_TRUE(reply.error().message.starts_with(c.told)) << reply.error().message;
  }
}

TEST(CallWithRetry, ServerDelaysRunOnTheManualClock) {
  rt::ManualClock clock;
  ModelServer server(&clock);
  auto slow = ModelReply::with_text("late");
  slow.delay = std::chrono::seconds(5);
  server.script({slow});
  Fixture f;
  auto request = f.request(server, "custom");
  std::promise<llm::CallResult> done;
  std::jthread caller([&] { done.set_value(llm::call_with_tools(request, nullptr)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(std::chrono::seconds(5));
  auto reply = done.get_future().get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(llm::extract_content(*reply), "late");
}

}  // namespace

namespace {

// A tool turn and the turn after it: what the reply parsing kept with each
// call (Gemini thought signatures, the responses interface's reasoning
// items) goes back to the provider in the next request.
TEST(CallWithTools, ATurnsProviderMetadataTravelsIntoTheNextRequest) {
  struct Case {
    const char* provider;
    const char* model;
    const char* check_path;  // a JSON Pointer into the second body
    json expected;
  };
  const Case cases[] = {
      {"gemini", "gemini-2.5-flash", "/contents/1/parts/0/thoughtSignature", json("sig-7")},
      {"openai", "gpt-5.4", "/input/1", json::parse(R"({"encrypted_content":"enc-rs_1","id":"rs_1","summary":[],"type":"reasoning"})")},
      {"openai", "gpt-5.4", "/input/3", json::parse(R"({"call_id":"call_1","output":"file text","type":"function_call_output"})")},
      {"claude", "claude-3-5-sonnet", "/messages/2/content/0",
       json::parse(R"({"content":"file text","tool_use_id":"call_1","type":"tool_result"})")},
      {"custom", "m", "/messages/2/tool_calls/0/extra_content/thought_signature", json("sig-7")},
      {"custom", "m", "/messages/3/tool_call_id", json("call_1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.check_path);
    ModelServer server;
    ScriptedToolCall call{"call_1", "read_file", R"({"path":"a"})", std::string("sig-7")};
    auto first = ModelReply::with_tool_calls({call});
    first.reasoning_id = std::string("rs_1");
    server.script({first, ModelReply::with_text("done")});

    std::vector<json> messages = {json{{"role", "system"}, {"content", "s"}}, json{{"role", "user"}, {"content", "hi"}}};
    std::vector<json> no_tools = tools();
    llm::LlmRequest request;
    request.messages = &messages;
    request.tools = &no_tools;
    request.endpoint = server.base_url();
    request.provider = c.provider;
    request.model = c.model;
    auto reply = llm::call_with_tools(request, nullptr);
    ASSERT_TRUE(reply) << reply.error().message;
    auto calls = llm::extract_tool_calls(*reply);
    ASSERT_EQ(calls.size(), 1u);
    json assistant = {{"role", "assistant"}, {"tool_calls", agent::runner::build_tool_calls_json(calls)}};
    if (auto text = llm::extract_content(*reply)) assistant["content"] = *text;
    messages.push_back(assistant);
    messages.push_back(agent::runner::build_tool_message(calls[0], "file text"));
    ASSERT_TRUE(llm::call_with_tools(request, nullptr));

    auto recorded = server.calls();
    ASSERT_EQ(recorded.size(), 2u);
    json::json_pointer at(c.check_path);
    ASSERT_TRUE(recorded[1].body.contains(at)) << recorded[1].body.dump();
    EXPECT_EQ(recorded[1].body.at(at), c.expected) << recorded[1].body.dump();
  }
}

TEST(ModelServer, StreamsScriptedEvents) {
  ModelServer server;
  ModelReply streamed;
  streamed.stream_events = {R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]"};
  server.script({streamed});
  Fixture f;
  auto reply = llm::call_with_tools(f.request(server, "custom"), nullptr);
  ASSERT_FALSE(reply);  // the model call reads whole bodies; the chat reads streams
  EXPECT_TRUE(reply.error().message.starts_with("Response parse error: ")) << reply.error().message;
}

}  // namespace
