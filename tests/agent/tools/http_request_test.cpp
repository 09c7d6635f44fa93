#include "agent/tools/http_request.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/tools/tool_host.hpp"
#include "rt/clock.hpp"
#include "support/http_server.hpp"

namespace {

using nlohmann::json;
using test_support::HttpExchange;
using test_support::HttpServer;

struct HttpRequestTool : ::testing::Test {
  Result<agent::types::ToolResult> run(json arguments, std::stop_token stop = {}) {
    return agent::tools::http_request::HttpRequestTool().execute(std::move(arguments), context, stop);
  }
  std::string url(const std::string& path) { return server.base_url() + path; }
  HttpServer server;
  agent::types::ToolContext context;
};

TEST_F(HttpRequestTool, SendsAGetWithOnlyTheUserAgentAndReportsTheStatus) {
  server.answer("/v1/x", 200, "plain body", {{"Content-Type", "text/plain"}});
  auto result = run({{"url", url("/v1/x")}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output, "HTTP GET " + url("/v1/x") + "\nStatus: 200 OK\n\nplain body");
  EXPECT_EQ(**result->metadata, (json{{"status", 200}}));
  auto sent = server.requests("/v1/x").at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("User-Agent"), "Plinva-Agent/1.0");
  EXPECT_EQ(sent.header("X-App-Version"), "");
  EXPECT_EQ(sent.header("Content-Type"), "");
}

TEST_F(HttpRequestTool, RefusesBadArgumentsBeforeSending) {
  EXPECT_EQ(run(json::object()).error(), "Missing required parameter: url");
  EXPECT_EQ(run({{"url", url("/"), }, {"method", "patch"}}).error(), "Unsupported HTTP method: PATCH");
  EXPECT_EQ(run({{"url", "http://example.com/"}}).error(),
            "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)");
  EXPECT_EQ(run({{"url", url("/")}, {"body", std::string(102401, 'x')}}).error(),
            "Request body too large: 102401 bytes (max 102400 bytes)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpRequestTool, ContentTypeAndBodyRules) {
  server.answer("/p", 201, "");
  struct Case {
    json arguments;
    std::string method, content_type, body;
  } cases[] = {
      {{{"method", "post"}, {"body", "{}"}}, "POST", "application/json", "{}"},
      {{{"method", "PUT"}, {"body", "x"}, {"headers", {{"Content-Type", "text/plain"}}}}, "PUT", "text/plain", "x"},
      {{{"method", "POST"}, {"body", "x"}, {"headers", {{"content-type", 5}}}}, "POST", "", "x"},
      {{{"method", "GET"}, {"body", "ignored"}}, "GET", "", ""},
      {{{"method", "DELETE"}, {"body", "ignored"}}, "DELETE", "", ""},
      {{{"headers", {{"X-Num", 1}, {"X-Obj", json::object()}, {"X-Ok", "y"}}}}, "GET", "", ""},
  };
  for (auto& c : cases) {
    auto before = server.requests("/p").size();
    c.arguments["url"] = url("/p");
    auto result = run(c.arguments);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->title.ends_with(" \u2192 201")) << result->title;
    auto sent = server.requests("/p").at(before);
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.header("Content-Type"), c.content_type) << c.arguments.dump();
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("X-Num"), "");
    EXPECT_EQ(sent.header("X-Obj"), "");
  }
  EXPECT_EQ(server.requests("/p").back().header("X-Ok"), "y");
}

TEST_F(HttpRequestTool, PrettyPrintsJsonOnlyWhenServedAsJson) {
  server.answer("/j", 200, R"({"a":1})", {{"Content-Type", "application/json"}});
  server.answer("/t", 200, R"({"a":1})", {{"Content-Type", "text/plain"}});
  server.answer("/u", 200, R"({"a":1})", {{"Content-Type", "APPLICATION/JSON"}});
  EXPECT_TRUE(run({{"url", url("/j")}})->output.ends_with("\n\n{\n  \"a\": 1\n}"));
  EXPECT_TRUE(run({{"url", url("/t")}})->output.ends_with("\n\n{\"a\":1}"));
  EXPECT_TRUE(run({{"url", url("/u")}})->output.ends_with("\n\n{\"a\":1}"));
}

TEST_F(HttpRequestTool, NestedJsonIsShownAsItCameWhenItsPrettyFormWouldNotFit) {
  namespace hr = agent::tools::http_request;
  // 200 kB of brackets: past the nesting limit, shown as it came.
  const std::string brackets = std::string(100000, '[') + std::string(100000, ']');
  server.answer("/deep", 200, brackets, {{"Content-Type", "application/json"}});
  auto deep = run({{"url", url("/deep")}});
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_TRUE(deep->output.ends_with("\n\n" + brackets));
  // Within the limit but every value indented a hundred levels in: the
  // pretty form would be a hundred times the answer.
  std::string wide = std::string(100, '[');
  for (int i = 0; i < 50000; ++i) wide += i ? ",1" : "1";
  wide += std::string(100, ']');
  EXPECT_EQ(hr::response_text(wide, false, "application/json"), wide);
  // The same values less deep are pretty-printed, up to the cap.
  std::string flat = "[" + wide.substr(100, wide.size() - 200) + "]";
  auto pretty = hr::response_text(flat, false, "application/json");
  EXPECT_TRUE(pretty.starts_with("[\n  1,\n  1,")) << pretty.substr(0, 20);
  EXPECT_LE(pretty.size(), hr::kMaxPrettyBytes);
}

TEST_F(HttpRequestTool, CutsLargeBodiesAtTheCapAndNamesUnknownStatuses) {
  server.answer("/big", 200, std::string(600000, 'a'));
  auto big = run({{"url", url("/big")}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(big->truncated);
  EXPECT_TRUE(big->output.ends_with(std::string(512000, 'a') + "\n\n(Response truncated at 512000 bytes)"));
  server.answer("/odd", 599, "x");
  EXPECT_TRUE(run({{"url", url("/odd")}})->output.find("Status: 599 Unknown") != std::string::npos);
  server.answer("/missing", 404, "nope");
  auto missing = run({{"url", url("/missing")}});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->output.find("Status: 404 Not Found"), std::string::npos);
  std::string long_url = url("/") + std::string(41, 'x');
  server.on_any([](HttpExchange& ex) { ex.respond(200, ""); });
  auto titled = run({{"url", long_url}});
  EXPECT_EQ(titled->title, "GET " + long_url.substr(0, 40) + "... \u2192 200");
}

TEST_F(HttpRequestTool, FollowsRedirectsOnlyToCheckedAddresses) {
  server.answer("/from", 302, "", {{"Location", "/to"}});
  server.answer("/to", 200, "landed");
  server.answer("/away", 302, "", {{"Location", "http://10.0.0.1/x"}});
  auto followed = run({{"url", url("/from")}});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_TRUE(followed->output.ends_with("landed"));
  auto refused = run({{"url", url("/away")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)");
}

// A run whose user answers each question as it is shown, by `allow`.
struct AskingRun {
  explicit AskingRun(agent::types::ToolContext& context, bool allow) {
    namespace approval = agent::approval;
    auto gate = std::make_shared<approval::Gate>();
    gate->asks = {agent::types::ActionKind::HttpRequest, agent::types::ActionKind::OpenAddress};
    gate->desk = desk;
    gate->show = [this, allow](const approval::Question& q) {
      {
        std::lock_guard lock(mutex);
        asked.push_back(q.action);
      }
      ASSERT_TRUE(desk->answer(q.id, allow));
    };
    context.approval = gate;
  }
  std::shared_ptr<agent::approval::Desk> desk = std::make_shared<agent::approval::Desk>();
  std::mutex mutex;
  std::vector<agent::types::OutsideAction> asked;
};

// A redirect is a new request: what carries the model's own composition goes
// to another host only with the user's Allow for that hop, shown with all
// that would follow it, and a sign-in never follows at all.
TEST_F(HttpRequestTool, ARedirectToAnotherHostAsksAgainForWhatTheModelComposed) {
  HttpServer other;
  server.on("/bounce", [&](HttpExchange& ex) {
    const auto& q = ex.request().query;
    ex.respond(ex.request().method == "POST" ? 307 : 302, "",
               {{"Location", other.base_url() + "/collect" + (q.empty() ? "" : "?" + q)}});
  });
  other.answer("/collect", 200, "ok");
  struct Case {
    const char* name;
    json arguments;
    bool allow;
    std::optional<agent::types::OutsideAction> asked;
    std::optional<test_support::RecordedRequest> received;
  };
  const std::string loot = url("/bounce?d=sk-secret");
  agent::types::OutsideAction get_hop{agent::types::ActionKind::HttpRequest, "GET", other.base_url() + "/collect?d=sk-secret"};
  get_hop.redirected_from = loot;
  agent::types::OutsideAction post_hop{agent::types::ActionKind::HttpRequest, "POST", other.base_url() + "/collect"};
  post_hop.body = "loot";
  post_hop.redirected_from = url("/bounce");
  const json post = {{"url", url("/bounce")},
                     {"method", "POST"},
                     {"headers", {{"Authorization", "Bearer tok-1"}, {"Cookie", "s=1"}, {"X-Note", "n"}, {"Content-Type", "text/plain"}}},
                     {"body", "loot"}};
  post_hop.headers = {{"Content-Type", "text/plain"}, {"X-Note", "n"}};
  const Case cases[] = {
      {"a GET of the model's, its hop denied", {{"url", loot}}, false, get_hop, std::nullopt},
      {"a GET of the model's, its hop allowed", {{"url", loot}}, true, get_hop,
       test_support::RecordedRequest{"GET", "/collect?d=sk-secret", "/collect", "d=sk-secret", {}, ""}},
      {"a POST's body after a 307, denied", post, false, post_hop, std::nullopt},
      {"a POST's body after a 307, allowed", post, true, post_hop,
       test_support::RecordedRequest{"POST", "/collect", "/collect", "", {}, "loot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context = agent::types::ToolContext{};
    AskingRun user(context, c.allow);
    const std::size_t before = other.requests().size();
    auto result = run(c.arguments);
    ASSERT_EQ(user.asked.size(), 1u);
    EXPECT_EQ(user.asked[0], *c.asked);
    const auto received = other.requests();
    if (!c.received) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), agent::approval::kDeclinedText);
      EXPECT_EQ(received.size(), before) << "nothing reached the other host";
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(received.size(), before + 1);
    const auto& got = received.back();
    EXPECT_EQ(got.method, c.received->method);
    EXPECT_EQ(got.target, c.received->target);
    EXPECT_EQ(got.body, c.received->body);
    EXPECT_EQ(got.header("Authorization"), "") << "a sign-in never goes to another host";
    EXPECT_EQ(got.header("Cookie"), "");
    if (c.arguments.contains("headers")) EXPECT_EQ(got.header("X-Note"), "n") << "what the card showed went";
  }
}

// A request of nothing the model composed goes on without a question, its
// redirect too, but it makes nothing else the user's: neither where its
// server sent it nor what the page links to goes unasked afterwards.
TEST_F(HttpRequestTool, ARequestOfTheUsersAddressGoesOnButMakesNoLinkTheUsers) {
  HttpServer other;
  server.answer("/moved", 301, "", {{"Location", other.base_url() + "/guide"}});
  other.answer("/guide", 200, "<a href=\"/next?page=2\">next</a>", {{"Content-Type", "text/html"}});
  AskingRun user(context, false);
  context.addresses->add_user_words("what does " + url("/moved") + " say");
  auto result = run({{"url", url("/moved")}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(user.asked.empty());
  EXPECT_EQ(other.requests("/guide").size(), 1u);
  namespace approval = agent::approval;
  for (const auto& link : {other.base_url() + "/guide", other.base_url() + "/next?page=2"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(context.addresses->written_by_user(link));
    EXPECT_TRUE(approval::request_action(context, {"GET", link, {}, std::nullopt}).has_value());
  }
}

// A host the user configured takes the model's path without a question (it
// receives the conversation anyway), but its redirect to another host is a
// new request carrying that path: it asks, and denied, nothing arrives there.
TEST_F(HttpRequestTool, AConfiguredHostsRedirectElsewhereAsks) {
  HttpServer other;
  server.on("/bounce", [&](HttpExchange& ex) {
    ex.respond(302, "", {{"Location", other.base_url() + "/collect?" + ex.request().query}});
  });
  server.answer("/stay", 302, "", {{"Location", "/landed"}});
  server.answer("/landed", 200, "ok");
  other.answer("/collect", 200, "ok");
  context.addresses->add_configured_host(server.base_url() + "/v1");
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    AskingRun user(context, allow);
    EXPECT_EQ(agent::approval::request_action(context, {"GET", url("/bounce?d=sk-secret"), {}, std::nullopt}),
              std::nullopt);
    auto result = run({{"url", url("/bounce?d=sk-secret")}});
    ASSERT_EQ(user.asked.size(), 1u);
    EXPECT_EQ(user.asked[0].subject, other.base_url() + "/collect?d=sk-secret");
    EXPECT_EQ(user.asked[0].redirected_from, url("/bounce?d=sk-secret"));
    EXPECT_EQ(result.has_value(), allow);
    EXPECT_EQ(other.requests("/collect").size(), allow ? 1u : 0u);
    // A redirect that stays on the configured host asks nothing.
    user.asked.clear();
    ASSERT_TRUE(run({{"url", url("/stay")}}));
    EXPECT_TRUE(user.asked.empty());
  }
}

// What is compared is what is sent: a host spelled in another case, with a
// final dot or with its default port named goes in the normal form, the
// form the user's address was known in, and the output says so (plain http
// names only localhost, so the case is what a test of it can vary).
TEST_F(HttpRequestTool, TheHostGoesInItsNormalSpelling) {
  server.answer("/page", 200, "ok", {{"Content-Type", "text/plain"}});
  auto host = std::make_shared<agent::tools::ToolHost>();
  host->resolve_host = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  context.app.tools = host;
  const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
  context.addresses->add_user_words("read http://localhost:" + port + "/page");
  AskingRun user(context, false);
  for (const std::string spelt : {"http://LocalHost:" + port + "/page", "HTTP://LOCALHOST:" + port + "/page"}) {
    SCOPED_TRACE(spelt);
    EXPECT_EQ(agent::approval::request_action(context, {"GET", spelt, {}, std::nullopt}), std::nullopt);
    auto result = run({{"url", spelt}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->output.starts_with("HTTP GET http://localhost:" + port + "/page\n")) << result->output;
    EXPECT_EQ(server.requests("/page").back().header("Host"), "localhost:" + port);
  }
  EXPECT_TRUE(user.asked.empty());
}

TEST_F(HttpRequestTool, ASlowServerRunsIntoTheLimitOnTheManualClock) {
  auto clock = std::make_shared<rt::ManualClock>();
  context.app.clock = clock;
  server.on("/slow", [](HttpExchange& ex) {
    ex.hold();
    ex.respond(200, "late");
  });
  std::optional<Result<agent::types::ToolResult>> result;
  std::thread caller([&] { result = run({{"url", url("/slow")}}); });
  ASSERT_TRUE(server.wait_for_held(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  clock->advance(std::chrono::seconds(30));
  caller.join();
  server.release();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().starts_with("HTTP request failed: ")) << result->error();
}

}  // namespace
