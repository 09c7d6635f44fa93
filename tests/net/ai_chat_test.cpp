#include "net/ai_chat.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "support/model_server.hpp"
#include "support/net_scopes.hpp"

namespace {

using nlohmann::json;

TEST(ChatUrl, OneUrlPerProviderFromItsBase) {
  struct Case {
    const char* base;
    const char* provider;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.deepseek.com/v1/", "deepseek", "https://api.deepseek.com/v1/chat/completions"},
      {"https://x/v1/chat/completions/", "deepseek", "https://x/v1/chat/completions"},
      {"https://x/v1///", "openai", "https://x/v1/responses"},
      {"https://x/v1/chat/completions", "openai", "https://x/v1/responses"},
      {"https://x/v1/responses/", "openai", "https://x/v1/responses"},
      {"https://x/v1", "OpenAI", "https://x/v1/chat/completions"},
      {"http://localhost:11434/v1", "ollama", "http://localhost:11434/v1/v1/chat/completions"},
      {"https://x/v1", "claude", "https://x/v1/messages"},
      {"https://x/v1beta", "gemini", "https://x/v1beta/models/m:generateContent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_chat::build_chat_url(c.base, c.provider, "m"), c.url) << c.provider << " " << c.base;
  }
}

TEST(ChatKeyHeaders, TheKeyTravelsAsTheWireFamilyTakesIt) {
  auto names = [](const net::HttpHeaders& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      out.push_back(h.name + "=" + h.value + (h.sensitive ? " (secret)" : ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(ai_chat::key_headers("claude", "k")), (V{"x-api-key=k (secret)", "anthropic-version=2023-06-01"}));
  EXPECT_EQ(names(ai_chat::key_headers("gemini", "k")), (V{"x-goog-api-key=k (secret)"}));
  for (const char* provider : {"openai", "deepseek", "plinva_member", "custom_provider_1", "nobody"}) {
    EXPECT_EQ(names(ai_chat::key_headers(provider, "k")), (V{"Authorization=Bearer k (secret)"})) << provider;
  }
  EXPECT_TRUE(ai_chat::key_headers("claude", std::nullopt).empty());
  EXPECT_TRUE(ai_chat::key_headers("openai", " ").empty());
}

TEST(ChatUrl, TheMemberAgentEndpoint) {
  EXPECT_EQ(ai_chat::member_agent_completions_url("  ", false),
            std::string(build_info::account_api_base()) + "/v1/member/agent/completions");
  EXPECT_EQ(ai_chat::member_agent_completions_url("https://m/v1/member/agent/completions", true),
            "https://m/v1/member/agent/total-recall/completions");
  EXPECT_EQ(ai_chat::member_agent_completions_url("https://m/v1/member/agent/total-recall/completions", false),
            "https://m/v1/member/agent/total-recall/completions");
  EXPECT_EQ(ai_chat::build_chat_url("https://m/", "plinva_member", "x"), "https://m/v1/member/agent/completions");
}

TEST(ChatReasoningSwitches, ThinkingOffOrLowestPerProvider) {
  auto apply = [](const char* provider, const char* model, json body = json{{"temperature", 0.7}}) {
    ai_chat::apply_reasoning_controls(body, provider, model);
    return body;
  };
  EXPECT_EQ(apply("kimi", "kimi-k2-turbo"), (json{{"temperature", 0.7}}));
  EXPECT_EQ(apply("kimi", "kimi-k2.6"), (json{{"temperature", 0.6}, {"thinking", {{"type", "disabled"}}}}));
  EXPECT_EQ(apply("qwen", "qwen-plus"), (json{{"temperature", 0.7}}));
  EXPECT_EQ(apply("qwen", "qwen3.6-flash")["enable_thinking"], false);
  EXPECT_FALSE(apply("qwen", "Qwen3.6-flash").contains("enable_thinking"));
  EXPECT_EQ(apply("zhipu", "glm", json{{"thinking", {{"type", "enabled"}, {"x", 1}}}})["thinking"],
            (json{{"type", "disabled"}}));
  EXPECT_EQ(apply("lm_studio", "m")["think"], false);
  EXPECT_EQ(apply("volcengine", "m", json{{"max_tokens", 9}}),
            (json{{"max_output_tokens", 9}, {"reasoning_effort", "minimal"}}));
  EXPECT_EQ(apply("volcengine", "m", json::object()), (json{{"reasoning_effort", "minimal"}}));
  EXPECT_EQ(apply("custom_api", "m"), (json{{"temperature", 0.7}}));

  json body = json::object();
  ai_chat::apply_volcengine_service_tier(body, "volcengine", std::string(" fast "));
  EXPECT_EQ(body["service_tier"], "fast");
  json untouched = json::object();
  ai_chat::apply_volcengine_service_tier(untouched, "volcengine", std::string("FAST"));
  ai_chat::apply_volcengine_service_tier(untouched, "openai", std::string("fast"));
  ai_chat::apply_volcengine_service_tier(untouched, "volcengine", std::nullopt);
  EXPECT_EQ(untouched, json::object());
}

}  // namespace

// The one sender, against the scripted model server: what each answer (or
// the lack of one) is read as, decided once where it arrives.
namespace sender {

using test_support::ModelReply;
using Kind = ai_chat::FailureKind;

struct SendCase {
  const char* name;
  ModelReply reply;
  const char* provider = "deepseek";
  // Nothing: the call succeeds with the reply's JSON.
  std::optional<Kind> kind;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;
  bool transport = false;   // the HTTP client's own error is kept
  const char* body = "";    // the error answer's body as kept
  std::optional<std::string> code;
};

TEST(ModelSender, EveryAnswerIsReadIntoAReplyOrAFailureOfItsKind) {
  const std::string overflow = R"({"error":{"message":"too long","code":"context_length_exceeded"}})";
  const std::string refused = R"({"error":{"message":"no","code":"content_filter"}})";
  const SendCase cases[] = {
      {"a 2xx JSON answer", ModelReply::raw(200, R"({"choices":[]})")},
      {"a 2xx answer that is not JSON", ModelReply::raw(200, "<html>"), "deepseek", Kind::BadReply, 200, {}, false,
       "<html>"},
      {"a 2xx body cut on the way", ModelReply::cut_off(200, R"({"choices":[{"message":{"content":"x"}}]})"),
       "deepseek", Kind::CutBody, 200, {}, true},
      {"an error answer cut on the way is that answer, empty", ModelReply::cut_off(503, R"({"error":{"code":"x"}})"),
       "deepseek", Kind::Server, 503},
      {"a rate limit with its wait", ModelReply::raw(429, "{}", {{"Retry-After", "7"}}), "deepseek", Kind::RateLimited,
       429, 7, false, "{}"},
      {"a rate limit whose wait is a date", ModelReply::raw(429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       "deepseek", Kind::RateLimited, 429, {}, false, "{}"},
      {"a wrong key, whatever its words", ModelReply::raw(401, R"({"error":{"message":"connect a valid key"}})"),
       "deepseek", Kind::Auth, 401, {}, false, R"({"error":{"message":"connect a valid key"}})"},
      {"a 400 naming a context overflow by code", ModelReply::raw(400, overflow), "openai", Kind::ContextOverflow, 400,
       {}, false, overflow.c_str(), "context_length_exceeded"},
      {"a 400 the provider's code calls a refusal", ModelReply::raw(400, refused), "openai", Kind::ContentRefused, 400,
       {}, false, refused.c_str(), "content_filter"},
      {"a 400 on a setting is a bad request", ModelReply::raw(400, R"({"error":{"message":"max_tokens 500"}})"),
       "openai", Kind::BadRequest, 400, {}, false, R"({"error":{"message":"max_tokens 500"}})"},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ModelServer server;
    server.push(c.reply);
    ai_chat::ModelPost post;
    post.url = server.base_url() + "/chat/completions";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = "{}";
    post.timeout = std::chrono::seconds(10);
    auto sent = ai_chat::send(net_test::test_network()->client_for_provider("test"), c.provider, std::move(post));
    ASSERT_EQ(server.calls().size(), 1u);
    if (!c.kind) {
      ASSERT_TRUE(sent) << static_cast<int>(sent.error().failure.kind);
      EXPECT_EQ(sent->status, 200);
      EXPECT_TRUE(sent->json->contains("choices"));
      continue;
    }
    ASSERT_FALSE(sent);
    const ai_chat::SendFailure& failed = sent.error();
    EXPECT_EQ(failed.failure.kind, *c.kind);
    EXPECT_EQ(failed.failure.status, c.status);
    EXPECT_EQ(failed.retry_after_secs, c.retry_after);
    if (c.retry_after) EXPECT_EQ(failed.failure.retry_after, std::chrono::seconds(*c.retry_after));
    EXPECT_EQ(failed.transport.has_value(), c.transport);
    EXPECT_EQ(failed.body, c.body);
    EXPECT_EQ(failed.failure.provider_code, c.code);
    EXPECT_EQ(failed.parse_error.empty(), *c.kind != Kind::BadReply);
  }
}

TEST(ModelSender, NoAnswerIsTheClientsOwnFailure) {
  // A privileged port nothing here listens on.
  ai_chat::ModelPost post;
  post.url = "http://127.0.0.1:1/v1/chat/completions";
  post.body = "{}";
  auto refused = ai_chat::send(net_test::test_network()->client_for_provider("test"), "deepseek", post);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure.kind, Kind::Transport);
  EXPECT_TRUE(refused.error().transport);

  test_support::ModelServer server;
  server.push(ModelReply::with_text("never read"));
  std::stop_source stop;
  stop.request_stop();
  post.url = server.base_url() + "/chat/completions";
  post.stop = stop.get_token();
  auto cancelled = ai_chat::send(net_test::test_network()->client_for_provider("test"), "deepseek", post);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().failure.kind, Kind::Cancelled);
}

}  // namespace sender
