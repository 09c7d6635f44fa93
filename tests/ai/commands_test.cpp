// The correction test and the OpenRouter endpoint listing: the checks before
// any request, the prompt the test sends, its report, the mapping of a failed
// request to one message, and the listing against the loopback server.
#include "ai/commands.hpp"
#include "ai/corrector.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/localized.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"
#include "fake_clients.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"

namespace {

using namespace std::chrono_literals;
using ai::corrector::CorrectorProvider;
using ai_test::ClientScope;
using test_support::HttpServer;

config::AppConfig config_for(std::string provider) {
  config::AppConfig c = config::default_config();
  c.ai->correction->provider = std::move(provider);
  c.ai->providers->deepseek->api_key = "sk-deepseek";
  c.ai->providers->openai->api_key = "sk-openai";
  return c;
}

void write_memory_file(const std::string& name, const std::string& content) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::filesystem::create_directories(*dir / "memory");
  std::ofstream(*dir / "memory" / name, std::ios::trunc) << content;
}

class CorrectionTestCommand : public ::testing::Test {
 protected:
  CorrectionTestCommand() {
    write_memory_file("dictionary.md", "");
    write_memory_file("style.md", "");
  }
  config::AppState state_ = config::AppState::create();
  // The corrector times its calls on it.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  ai_test::TestCore core_{clock_};
};

TEST_F(CorrectionTestCommand, ChecksBeforeAnyRequest) {
  auto deepseek = ai_test::answering("never");
  auto ollama = ai_test::answering("local");
  ClientScope a(core_, CorrectorProvider::DeepSeek, deepseek);
  ClientScope b(core_, CorrectorProvider::Ollama, ollama);
  auto with = [](std::string provider, auto&& edit) {
    auto c = config_for(std::move(provider));
    edit(c);
    return c;
  };
  auto none = [](config::AppConfig&) {};
  struct Case {
    const char* name;
    config::AppConfig config;
    std::string message;
  } cases[] = {
      {"no provider", with("  ", [](config::AppConfig& c) { c.legacy.corrector_provider = ""; }),
       std::string(edition::text("尚未选择要测试的 AI 服务商", "No AI provider selected for testing"))},
      {"unknown id", with("no_such", none), std::string(edition::text("不支持的提供商: no_such", "Unsupported provider: no_such"))},
      {"spaces around an id", with(" openai ", none), std::string(edition::text("不支持的提供商:  openai ", "Unsupported provider:  openai "))},
      {"local codex", with("local_codex", none),
       std::string(edition::text("本地 Codex 只支持高级 AI 草稿模型，不支持表达优化", "Local Codex only supports the advanced AI Draft model, not expression optimization"))},
      {"member without sign-in", with("plinva_member", none), std::string(ai::commands::kMemberSignInRequired)},
      {"member without a session token", with("plinva_member", [](config::AppConfig& c) { c.auth.emplace(); }),
       std::string(ai::commands::kMemberSignInRequired)},
      {"key of spaces", with("openai", [](config::AppConfig& c) { c.ai->providers->openai->api_key = "   "; }),
       std::string(edition::text("OpenAI API Key 未设置或为空", "OpenAI API key is missing or empty"))},
      {"model of spaces", with("deepseek",
                               [](config::AppConfig& c) {
                                 c.ai->providers->deepseek->model = "  ";
                                 c.legacy.corrector_deepseek_model.reset();
                               }),
       std::string(edition::text("DeepSeek模型未设置", "DeepSeek model is not set"))},
  };
  for (const auto& c : cases) {
    auto answered = ai::commands::test_ai_correction(core_.core(), state_, c.config, std::nullopt);
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error(), c.message) << c.name;
  }
  EXPECT_EQ(deepseek->calls, 0);
  // The legacy key names the provider when the new section has none.
  auto legacy = with("", [](config::AppConfig& c) { c.legacy.corrector_provider = "ollama"; });
  ASSERT_TRUE(ai::commands::test_ai_correction(core_.core(), state_, legacy, std::nullopt));
  EXPECT_EQ(ollama->calls, 1) << "a keyless local service needs no key";
  EXPECT_FALSE(ollama->last_settings().api_key);
}

TEST_F(CorrectionTestCommand, MemberModelGateAndSessionToken) {
  auto member = ai_test::answering("fine");
  ClientScope scope(core_, CorrectorProvider::QuenlarkMember, member);
  auto c = config_for("plinva_member");
  c.auth.emplace();
  state_.session_token->set("session-token");
  auto refused = ai::commands::test_ai_correction(
      core_.core(), state_, c, std::nullopt, [](const std::optional<config::AuthState>&, std::string_view id, std::string_view model) {
        return std::optional<std::string>(std::string(id) + " " + std::string(model) + " needs an upgrade");
      });
  EXPECT_EQ(refused.error(), "plinva_member plinva-fast needs an upgrade");
  ASSERT_TRUE(ai::commands::test_ai_correction(core_.core(), state_, c, std::nullopt));
  EXPECT_EQ(member->last_settings().api_key, "session-token");
  EXPECT_EQ(member->last_settings().model, "plinva-fast");
}

// The report names the provider in the edition's words: "OpenAI 兼容" is
// 朗笺's, the international edition says "OpenAI-compatible".
TEST_F(CorrectionTestCommand, TheReportNamesTheProviderInTheEditionsLanguage) {
  auto client = ai_test::answering("Fixed.");
  ClientScope scope(core_, CorrectorProvider::OpenAICompatible, client);
  auto c = config_for("openai_compatible");
  c.ai->providers->openai_compatible->api_key = "sk-compatible";
  c.ai->providers->openai_compatible->model = "llama";
  auto report = ai::commands::test_ai_correction(core_.core(), state_, c, std::string("words"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->starts_with(edition::kChinese ? "✅ 测试成功！\n\n提供商：OpenAI 兼容\n"
                                                     : "✅ Test passed!\n\nProvider: OpenAI-compatible\n"))
      << *report;
}

TEST_F(CorrectionTestCommand, SendsTheUserPromptAndReports) {
  write_memory_file("dictionary.md", "Zebrafoo\n");
  write_memory_file("style.md", "Short sentences.");
  state_.skills->set({{"Light Cleanup", "", "Remove fillers.", config::skills::SkillScope::VoiceInput, false, {}},
                      {"Deep Cleanup", "", "Rewrite.", config::skills::SkillScope::VoiceInput, false, {}}});
  auto client = std::make_shared<ai_test::FixedClient>(
      ai::corrector::CorrectionAnswer{" Fixed text. ", net::TokenUsage{30, 5, 35, {}}},
      [&] { clock_->advance(1234ms); });
  ClientScope scope(core_, CorrectorProvider::DeepSeek, client);
  auto c = config_for("deepseek");
  c.ai->correction->use_function_call = true;
  auto report = ai::commands::test_ai_correction(core_.core(), state_, c, std::string("  my words "));
  ASSERT_TRUE(report) << report.error();
  // The report speaks the edition's language and names the provider as the pages do.
  const std::string model = *c.ai->providers->deepseek->model;
  EXPECT_EQ(*report, edition::kChinese
                         ? "✅ 测试成功！\n\n提供商：DeepSeek\n模型：" + model +
                               "\n\n原始文本：  my words \n\n纠正结果：Fixed text.\n\n⏱️ 耗时：1.23秒 (1234ms)"
                               "\n\n📊 Token 使用：共 35 tokens | 输入 30 tokens | 输出 5 tokens"
                         : "✅ Test passed!\n\nProvider: DeepSeek\nModel: " + model +
                               "\n\nOriginal text:   my words \n\nCorrected text: Fixed text.\n\n⏱️ Time: 1.23 s (1234ms)"
                               "\n\n📊 Tokens: 35 in total | 30 input | 5 output");
  std::string prompt = client->last_prompt();
  EXPECT_TRUE(prompt.starts_with("You are a speech-to-text transcription corrector."));
  EXPECT_NE(prompt.find("- Zebrafoo"), std::string::npos);
  EXPECT_NE(prompt.find("Short sentences."), std::string::npos);
  EXPECT_NE(prompt.find("Remove fillers."), std::string::npos) << "the light level's skill";
  EXPECT_EQ(prompt.find("Rewrite."), std::string::npos);

  auto plain = ai_test::answering("ok");
  ClientScope plain_scope(core_, CorrectorProvider::DeepSeek, plain);
  c.ai->correction->use_function_call = false;
  auto blank = ai::commands::test_ai_correction(core_.core(), state_, c, std::string("   "));
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(plain->last_text(), ai::commands::kDefaultTestText);
  EXPECT_EQ(localized::has_cjk(ai::commands::kDefaultTestText), edition::kChinese) << "the sample is the edition's";
  EXPECT_TRUE(blank->ends_with("(0ms)")) << "no usage line without usage";
  EXPECT_TRUE(plain->last_prompt().starts_with("You are a voice-input text formatter"));
}

// The answer follows what failed, as the client read it; the words of the
// failure's text decide nothing.
TEST_F(CorrectionTestCommand, FailedRequestsGiveOneMessage) {
  using K = ai::corrector::FailureKind;
  struct Case {
    K kind;
    std::string error;  // the client's error; "" for an empty answer
    std::string message;
  } cases[] = {
      {K::Auth, "Authentication failed; check your API key",
       std::string(edition::text("API Key 无效或没有访问权限", "API key is invalid or does not have access"))},
      {K::Denied, "Forbidden", std::string(edition::text("API Key 权限不足", "API key permission denied"))},
      {K::ModelNotFound, "Endpoint not found; check your configuration",
       std::string(edition::text("API 地址不存在或模型 ID 不正确", "API endpoint does not exist or model ID is incorrect"))},
      {K::TimedOut, "DeepSeek API timeout after 10s",
       std::string(edition::text("请求超时，请检查网络或增加超时时间", "Request timed out. Check your network or increase the timeout"))},
      {K::ContentRefused, "DeepSeek content filtered (finish_reason=content_filter)",
       localized::format_localized("内容安全检查触发（测试文本被过滤），但 API 连接正常\n详情: {}",
                                   "Content safety check was triggered for the test text, but the API connection "
                                   "is working.\nDetails: {}",
                                   "DeepSeek content filtered (finish_reason=content_filter)")},
      // Words that once picked an answer pick none now.
      {K::BadRequest, "HTTP 401 after timeout", std::string(edition::text("测试失败: HTTP 401 after timeout", "Test failed: HTTP 401 after timeout"))},
      {K::Server, "content filtered upstream",
       std::string(edition::text("测试失败: content filtered upstream", "Test failed: content filtered upstream"))},
      {K::Transport, "bad gateway at https://api.example/v1?key=1", std::string(edition::text("测试失败: bad gateway at ***", "Test failed: bad gateway at ***"))},
      {K::BadReply, "", localized::format_localized("测试失败: {}", "Test failed: {}", ai::corrector::kEmptyAnswerFallback)},
  };
  for (const auto& c : cases) {
    auto client = c.error.empty() ? ai_test::answering("  ") : ai_test::failing(c.kind, c.error);
    ClientScope scope(core_, CorrectorProvider::DeepSeek, client);
    auto answered = ai::commands::test_ai_correction(core_.core(), state_, config_for("deepseek"), std::nullopt);
    ASSERT_FALSE(answered) << c.error;
    EXPECT_EQ(answered.error(), c.message);
  }
}

// Every answer of the test, its built-in sample, its report and each failure,
// is in the edition's language (Chinese only in the Chinese edition).
TEST_F(CorrectionTestCommand, EveryAnswerSpeaksTheEditionsLanguage) {
  auto with = [](std::string provider, auto&& edit) {
    auto c = config_for(std::move(provider));
    edit(c);
    return c;
  };
  std::vector<std::pair<std::string, std::string>> texts;
  auto refusal = [&](const char* name, const config::AppConfig& c) {
    auto answered = ai::commands::test_ai_correction(core_.core(), state_, c, std::nullopt);
    texts.emplace_back(name, answered ? "(answered)" : answered.error());
  };
  refusal("no provider", with("  ", [](config::AppConfig& c) { c.legacy.corrector_provider = ""; }));
  refusal("unknown id", with("no_such", [](config::AppConfig&) {}));
  refusal("local codex", with("local_codex", [](config::AppConfig&) {}));
  refusal("member", with("plinva_member", [](config::AppConfig&) {}));
  refusal("no key", with("openai", [](config::AppConfig& c) { c.ai->providers->openai->api_key = " "; }));
  refusal("no model", with("deepseek", [](config::AppConfig& c) {
            c.ai->providers->deepseek->model = "  ";
            c.legacy.corrector_deepseek_model.reset();
          }));
  using K = ai::corrector::FailureKind;
  for (K kind : {K::Auth, K::Denied, K::ModelNotFound, K::TimedOut, K::ContentRefused, K::Server}) {
    ClientScope scope(core_, CorrectorProvider::DeepSeek, ai_test::failing(kind, "failure"));
    auto answered = ai::commands::test_ai_correction(core_.core(), state_, config_for("deepseek"), std::nullopt);
    texts.emplace_back(std::to_string(static_cast<int>(kind)), answered ? "(answered)" : answered.error());
  }
  auto client = std::make_shared<ai_test::FixedClient>(
      ai::corrector::CorrectionAnswer{"Fixed.", net::TokenUsage{3, 1, 4, {}}}, [] {});
  ClientScope scope(core_, CorrectorProvider::DeepSeek, client);
  auto report = ai::commands::test_ai_correction(core_.core(), state_, config_for("deepseek"), std::string("abc"));
  ASSERT_TRUE(report) << report.error();
  texts.emplace_back("report", *report);
  texts.emplace_back("sample", std::string(ai::commands::kDefaultTestText));
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(localized::has_cjk(text), edition::kChinese) << name << ": " << text;
  }
}

class OpenRouterEndpoints : public ::testing::Test {
 protected:
  void configure(std::string endpoint, std::optional<std::string> key) {
    auto c = config::default_config();
    c.ai->providers->openrouter->endpoint = std::move(endpoint);
    c.ai->providers->openrouter->api_key = std::move(key);
    state_.config->set(c);
  }
  config::AppState state_ = config::AppState::create();
  HttpServer server_;
};

TEST_F(OpenRouterEndpoints, ListsTheTaggedEndpoints) {
  configure(server_.base_url() + "/api/v1/chat/completions/", "sk-or");
  server_.answer("/api/v1/models/openai/gpt-4o-mini/endpoints", 200, R"({"data":{"endpoints":[
      {"name":"OpenAI | gpt","provider_name":"OpenAI","tag":" openai ","status":0,
       "supported_parameters":["tools",1,"temperature"],"uptime_last_30m":99,
       "latency_last_30m":{"p90":1.5}},
      {"tag":"  "},
      "not an object",
      {"tag":"azure","status":2.5,"latency_last_30m":{"x":1}}]}})");
  auto listed = ai::commands::list_openrouter_model_endpoints(state_, " /openai/gpt-4o-mini/ ");
  ASSERT_TRUE(listed) << listed.error();
  auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-or");
  auto list = nlohmann::json::parse(*listed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("tag"), "openai");
  EXPECT_EQ(list[0].at("status"), 0);
  EXPECT_EQ(list[0].at("supported_parameters"), nlohmann::json::parse(R"(["tools","temperature"])"));
  EXPECT_EQ(list[0].at("uptime_last_30m"), 99.0);
  EXPECT_EQ(list[0].at("latency_last_30m"), nlohmann::json::parse(R"({"p50":null,"p75":null,"p90":1.5,"p99":null})"));
  EXPECT_EQ(list[1].at("name"), "azure");
  EXPECT_EQ(list[1].at("provider_name"), "azure");
  EXPECT_TRUE(list[1].at("status").is_null());
  EXPECT_TRUE(list[1].at("latency_last_30m").is_null());
}

TEST_F(OpenRouterEndpoints, TheKeyFollowsNoRedirect) {
  // The key is sent the way every request of the provider sends it: a
  // redirect to another address is not followed with it.
  HttpServer elsewhere;
  elsewhere.answer("/models/vendor/model/endpoints", 200, R"({"data":{"endpoints":[]}})");
  configure(server_.base_url(), "sk-or");
  server_.answer("/models/vendor/model/endpoints", 302, "",
                 {{"Location", elsewhere.base_url() + "/models/vendor/model/endpoints"}});
  EXPECT_FALSE(ai::commands::list_openrouter_model_endpoints(state_, "vendor/model"));
  EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer sk-or");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OpenRouterEndpoints, FailuresAndChecksBeforeTheRequest) {
  configure(server_.base_url(), std::nullopt);
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {401, "", std::string(edition::text("鉴权失败，请检查 API Key", "Authentication failed; check your API key"))},
      {200, "not json", "OpenRouter provider list response has an invalid format"},
      {200, R"({"other":1})", "OpenRouter provider list response is missing endpoints"},
      {200, R"({"data":{"endpoints":{}}})", "OpenRouter provider list response is missing endpoints"},
  };
  for (const auto& c : cases) {
    server_.answer("/models/vendor/model/endpoints", c.status, c.body);
    auto listed = ai::commands::list_openrouter_model_endpoints(state_, "vendor/model");
    ASSERT_FALSE(listed) << c.body;
    EXPECT_EQ(listed.error(), c.message);
  }
  server_.answer("/models/vendor/model/endpoints", 200, R"({"data":{"endpoints":[]}})");
  EXPECT_EQ(*ai::commands::list_openrouter_model_endpoints(state_, "vendor/model"), "[]");
  EXPECT_EQ(server_.requests().back().header("authorization"), "") << "no key, no authorisation";

  std::size_t sent = server_.requests().size();
  EXPECT_EQ(ai::commands::list_openrouter_model_endpoints(state_, "a b").error(),
            "OpenRouter model ID contains unsupported characters");
  EXPECT_EQ(ai::commands::list_openrouter_model_endpoints(state_, " / ").error(), "Enter an OpenRouter model ID first");
  EXPECT_FALSE(ai::commands::list_openrouter_model_endpoints(state_, "vendor/../admin"));
  EXPECT_EQ(server_.requests().size(), sent);

  configure("http://127.0.0.1:1", std::nullopt);
  EXPECT_EQ(ai::commands::list_openrouter_model_endpoints(state_, "vendor/model").error(),
            edition::text("OpenRouter 服务商列表获取失败: 无法连接服务器，请检查网络", "Failed to fetch OpenRouter provider list: Unable to connect to the server; check your network"));
}

}  // namespace
