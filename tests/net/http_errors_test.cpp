// Texts of network failures and the request-body log line.
#include "base/edition.hpp"
#include "net/http_errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "net/http_client.hpp"

namespace {

using namespace net;

TEST(HttpErrorText, StatusAndServiceMessage) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  } cases[] = {
      {401, "", std::string(edition::text("鉴权失败，请检查 API Key", "Authentication failed; check your API key"))},
      {401, R"({"error":{"message":"Incorrect API key provided"}})", "Incorrect API key provided"},
      {400, R"({"message":"","error":{"message":"hidden"}})", std::string(edition::text("请求失败 (400)", "Request failed (400)"))},
      {400, R"({"message":42})", std::string(edition::text("请求失败 (400)", "Request failed (400)"))},
      {400, R"({"message":" keep spaces "})", " keep spaces "},
      {503, "<html>busy</html>", std::string(edition::text("服务器错误，请稍后重试", "Server error; try again later"))},
      {418, "", std::string(edition::text("请求失败 (418)", "Request failed (418)"))},
      {400, R"({"error":{"message":"模型不存在"}})", std::string(edition::text("模型不存在", "Request failed; please try again later"))},
      {403, "", std::string(edition::text("模型服务拒绝访问，请检查 API Key、模型权限、服务开通情况或账户状态", "Model service access denied; check your API key, model permissions, service activation, or account status"))},
      {404, "{}", std::string(edition::text("接口地址不存在，请检查配置", "Endpoint not found; check your configuration"))},
      {429, "[]", std::string(edition::text("请求过于频繁，请稍后重试", "Too many requests; try again later"))},
  };
  for (const auto& c : cases) EXPECT_EQ(format_http_error(c.status, c.body), c.text) << c.status << " " << c.body;
}

TEST(HttpErrorText, UrlsAndCredentialsLeaveErrorTexts) {
  EXPECT_EQ(strip_url_from_error("error sending request for url (https://api.x/v1?key=1): timed out"),
            "error sending request: timed out");
  EXPECT_EQ(strip_url_from_error("failed at wss://a.b/c?token=t now"), "failed at *** now");
  EXPECT_EQ(strip_url_from_error("see http://x and https://y"), "see *** and ***");
  EXPECT_EQ(strip_url_from_error("proxy socks5://u:p@h:1 refused"), "proxy socks5://***@h:1 refused");
  EXPECT_EQ(strip_url_from_error("  nothing here  "), "  nothing here  ");
}

TEST(HttpErrorText, OneSentencePerClientFailure) {
  EXPECT_EQ(simplify_network_error({HttpError::Kind::Timeout, "x"}), edition::text("连接超时，请检查网络", "Connection timed out; check your network"));
  EXPECT_EQ(simplify_network_error({HttpError::Kind::Connect, "x"}), edition::text("无法连接服务器，请检查网络", "Unable to connect to the server; check your network"));
  EXPECT_EQ(simplify_network_error({HttpError::Kind::Request, "x"}), edition::text("网络请求失败", "Network request failed"));
  EXPECT_EQ(simplify_network_error({HttpError::Kind::Body, "x"}), edition::text("网络错误", "Network error"));
}

// The HTTP client's own English never reaches a user as it stands: a reason
// that is one of its failure texts is told in the edition's words, the
// library's text after it only in the international edition.
TEST(HttpErrorText, TheClientsOwnFailureTextsAreToldInTheEditionsWords) {
  auto client = build_http_client(ClientRole::System, ProxyMode::none());
  ASSERT_TRUE(client) << client.error();
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:1/v1/chat/completions";
  request.connect_timeout = std::chrono::seconds(10);
  auto sent = client->send(request);
  ASSERT_FALSE(sent);
  ASSERT_EQ(sent.error().kind, HttpError::Kind::Connect) << sent.error().message;
  auto told = describe_client_failure(sent.error().message);
  ASSERT_TRUE(told) << sent.error().message;
  if (edition::kChinese) {
    EXPECT_EQ(*told, "无法连接服务器，请检查网络");
  } else {
    EXPECT_TRUE(told->starts_with("Unable to connect to the server; check your network (")) << *told;
    EXPECT_NE(told->find("127.0.0.1"), std::string::npos) << *told;
  }

  struct Case {
    std::string text;
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {"error sending request: operation timed out: after 5000 ms",
       std::string(edition::text("连接超时，请检查网络", "Connection timed out; check your network (after 5000 ms)"))},
      {"  error sending request ", std::string(edition::text("网络请求失败", "Network request failed"))},
      {"error decoding response body: unexpected EOF",
       std::string(edition::text("网络错误", "Network error (unexpected EOF)"))},
      {"error sending requests", std::nullopt},
      {"HTTP 500", std::nullopt},
      {"OpenAI timeout after 10s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_client_failure(c.text), c.told) << c.text;
}

TEST(ThinkingTags, RemovedWithTheirContent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<think>plan</think>Answer", "Answer"},
      {"<think>a</think>one <think>b</think>two", "one two"},
      {"<thinking>\nline\nline\n</thinking>\n  Text  ", "Text"},
      {"<think_start>Text</think_end>", "Text"},
      {"<think>unclosed Text", "<think>unclosed Text"},
      {"<thought>x</thought>ok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_thinking_tags(c.in), c.out) << c.in;
}

TEST(RequestPayloadLog, ShowsShapeAndSizesNeverContents) {
  nlohmann::json body = {
      {"model", "gpt-4o-mini"},
      {"temperature", 0.3},
      {"messages", {{{"role", "user"}, {"content", "my dictated secret sentence"}}}},
      {"api_key", "sk-123"},
      {"image", "data:image/png;base64,AAAA"},
  };
  nlohmann::json shape = payload_shape(body);
  EXPECT_EQ(shape["model"], "gpt-4o-mini");
  EXPECT_EQ(shape["temperature"], 0.3);
  EXPECT_EQ(shape["messages"][0]["role"], "user");
  EXPECT_EQ(shape["messages"][0]["content"], "<27 bytes>");
  EXPECT_EQ(shape["api_key"], "<6 bytes>");
  EXPECT_EQ(body["messages"][0]["content"], "my dictated secret sentence") << "the body is not changed";

  logging::Capture capture;
  log_request_payload("OpenAI", body);
  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[AI][OpenAI] Request payload:\n{")) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  EXPECT_EQ(lines[0].find("sk-123"), std::string::npos);
}

}  // namespace
