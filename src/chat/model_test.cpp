#include "chat/model_test.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/member_gates.hpp"
#include "ai/correction_client.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/prompt.hpp"
#include "config/store/provider_accessors.hpp"
#include "memory/storage.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "rt/clock.hpp"

namespace chat::model_test {

namespace {

using nlohmann::json;
using ai::corrector::CorrectorProvider;
namespace catalog = config::llm_catalog;

constexpr std::uint32_t kMaxTokens = 4096;
constexpr std::chrono::seconds kRequestLimit{30};

ai_chat::SendResult send_chat_request(const ChatRequest& r, const std::string& url, const std::string& body) {
  ai_chat::ModelPost post;
  post.url = url;
  post.headers.push_back({"Content-Type", "application/json"});
  for (auto& header : ai_chat::key_headers(r.provider, r.api_key)) post.headers.push_back(std::move(header));
  post.body = body;
  post.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  return ai_chat::send(net::get_http_client_for_provider(r.provider), r.provider, std::move(post));
}

bool strips_thinking(std::string_view provider) {
  const auto* row = catalog::find(provider);
  return row && row->think_tags == catalog::ThinkTags::Removed;
}

// What the page sent, as far as the test reads it (which records exist), for
// telling a form that lacks a section from one whose section is empty.
void log_configuration(const config::AppConfig& config, std::string_view id, std::string_view name) {
  logging::debug("[Test AI Chat] Provider: {} ({})", id, name);
  logging::debug("[Test AI Chat] config.ai is_some: {}", config.ai.has_value());
  if (!config.ai) return;
  logging::debug("[Test AI Chat] ai.correction is_some: {}", config.ai->correction.has_value());
  logging::debug("[Test AI Chat] ai.providers is_some: {}", config.ai->providers.has_value());
  if (!config.ai->providers) return;
  const auto& volcengine = config.ai->providers->volcengine;
  logging::debug("[Test AI Chat] providers.volcengine is_some: {}", volcengine.has_value());
  if (!volcengine) return;
  logging::debug("[Test AI Chat] volcengine.model: {}", volcengine->model ? *volcengine->model : std::string("None"));
  logging::debug("[Test AI Chat] volcengine.api_key is_some: {}", volcengine->api_key.has_value());
}

std::string request_failed(const net::HttpError& error) {
  return localized::localize_error_message(fmt::format("请求失败: {}", net::simplify_network_error(error)),
                                           edition::text("请求失败，请检查网络后重试",
                                                         "Request failed. Check your network and try again"));
}

}  // namespace

Result<ChatReply> chat_detailed(const ChatRequest& r) {
  std::string user = r.question;
  if (!r.context.empty()) {
    user = fmt::format("{}\n{}\n\n# User Command\n{}", r.input_field ? "# Input Field Content" : "# Selected Text",
                       r.context, r.question);
  }
  const bool kimi_k2 = r.model.find("k2.5") != std::string::npos || r.model.find("k2.6") != std::string::npos;
  const double temperature = kimi_k2 ? 0.6 : 0.7;
  const std::string url = ai_chat::build_chat_url(r.endpoint, r.provider, r.model);
  const catalog::Wire wire = catalog::wire_of(r.provider);
  json body = wire == catalog::Wire::ClaudeMessages
                  ? ai_chat::build_claude_body(r.system_prompt, user, r.image, temperature, kMaxTokens, r.model)
              : wire == catalog::Wire::Gemini
                  ? ai_chat::build_gemini_body(r.system_prompt, user, r.image, temperature, kMaxTokens, r.model)
                  : ai_chat::build_openai_body(r.system_prompt, user, r.image, temperature, kMaxTokens, r.model,
                                               r.provider, r.service_tier, r.openrouter_route);
  const net::ProxyMode mode = net::current_proxy_mode();
  logging::debug(
      "[AI Chat] request_start provider={} model={} context_chars={} question_chars={} has_image={} proxy_mode={} "
      "http_route={}",
      r.provider, r.model, r.context.size(), r.question.size(), r.image.has_value(), mode.label(), mode.route_label());
  // The key never travels in the URL here, so the URL can be logged whole.
  logging::debug("[AI Chat] Request URL: {}", url);
  net::log_request_payload("ai_chat", body);
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);

  auto sent = send_chat_request(r, url, text);
  if (!sent && sent.error().transport && net::is_retryable_http_client_error(*sent.error().transport)) {
    const bool refreshed = net::current_proxy_mode().kind == net::ProxyMode::Kind::Auto
                               ? net::try_refresh_http_client()
                               : net::refresh_all_http_clients(false, "requested");
    logging::warn("[AI Chat] transport_retry provider={} refreshed_client={} error={}", r.provider, refreshed,
                  net::strip_url_from_error(sent.error().transport->message));
    sent = send_chat_request(r, url, text);
    if (sent) logging::info("[AI Chat] transport_recovered provider={}", r.provider);
  }
  if (!sent && sent.error().transport) {
    const net::HttpError& error = *sent.error().transport;
    logging::error("[AI Chat] request_failed provider={} error={}", r.provider, net::strip_url_from_error(error.message));
    return fail(request_failed(error));
  }
  if (!sent && sent.error().failure.kind == ai_chat::FailureKind::BadReply) {
    const std::string& why = sent.error().parse_error;
    logging::error("[AI Chat] Failed to parse response: {}", why);
    return fail(localized::localize_error_message(fmt::format("解析响应失败: {}", why),
                                                  edition::text("解析响应失败，请重试",
                                                                "Failed to parse the response. Please try again")));
  }
  if (!sent) {
    const std::uint16_t status = sent.error().failure.status.value_or(0);
    logging::error("[AI Chat] API error {}: {}", status, sent.error().body);
    return fail(localized::localize_error_message(
        net::format_http_error(status, sent.error().body),
        edition::text("AI 请求失败，请重试", "AI request failed. Please try again")));
  }
  const json& reply = *sent->json;
  if (const auto* row = catalog::find(r.provider);
      row && (row->family == catalog::Family::Minimax || row->family == catalog::Family::MinimaxTokenPlan)) {
    const json::json_pointer code("/base_resp/status_code"), message("/base_resp/status_msg");
    if (reply.contains(code) && reply[code].is_number_integer() && reply[code].get<std::int64_t>() != 0) {
      std::string msg = reply.contains(message) && reply[message].is_string() ? reply[message].get<std::string>()
                                                                               : "unknown error";
      logging::error("[AI Chat] MiniMax business error (code {}): {}", reply[code].get<std::int64_t>(), msg);
      return fail(msg);
    }
    if (reply.value("output_sensitive", false) == true) return fail("MiniMax content filtered (output_sensitive)");
  }
  auto content = ai_chat::extract_content(reply, r.provider);
  if (!content) {
    logging::error("[AI Chat] Failed to extract content from response: {}", logging::bounded(reply.dump()));
    return fail(std::string(edition::text("无法提取 AI 回复内容", "The AI reply had no text")));
  }
  std::string answer = strips_thinking(r.provider) ? net::strip_thinking_tags(*content) : *content;
  answer = std::string(unicode_text::trim(answer));
  ChatReply out{std::move(answer), ai_chat::extract_tokens(reply, r.provider)};
  logging::info("[AI Chat] Got response, length: {}", out.text.size());
  return out;
}

Result<std::string> test_ai_chat(const config::AppConfig& config, const std::optional<std::string>& session_token,
                                 const std::vector<config::skills::SkillEntry>& skills, std::string_view context,
                                 std::string_view question, rt::Clock* clock, const MemberNotice& show_member_notice) {
  logging::info("[Test AI Chat] Starting test, context length: {}, question length: {}", context.size(),
                question.size());
  auto selected = config::get_selected_input_assistant_provider(config);
  std::optional<std::string> member_model;
  if (selected == member_gates::kMemberProviderId) {
    member_model = config::get_input_assistant_model(config, *selected).value_or("plinva-advanced");
  }
  if (auto kind = member_gates::member_model_notification_type_for_selected_provider(config.auth, selected, member_model)) {
    if (show_member_notice) show_member_notice(*kind);
    return fail(member_gates::member_model_notification_message(*kind));
  }
  auto id = config::get_input_assistant_provider(config);
  if (!id) {
    return fail(std::string(edition::text("未配置 AI 模型，请先在「语音助手」页面中配置并启用模型提供商",
                                          "No AI model is configured. Configure and enable a model provider on "
                                          "the Voice assistant page first")));
  }
  const std::string name = config::get_provider_display_name(*id);
  log_configuration(config, *id, name);
  auto family = CorrectorProvider::from_str(*id);
  if (!family) return fail(localized::format_localized("不支持的提供商: {}", "Unsupported provider: {}", family.error()));
  const catalog::Row& kind = catalog::canonical_row(family->value);
  if (!kind.tool_calls) {
    return fail(std::string(edition::text("该模型提供商不支持 AI 草稿，请在「语音助手」页面换用其他模型提供商",
                                          "This provider does not support AI Draft. Switch to another model provider on "
                                          "the Voice assistant page")));
  }
  const bool local_codex = kind.wire == catalog::Wire::LocalCodex;
  const catalog::Row* row = catalog::find(*id);
  std::string endpoint = config::get_provider_endpoint(config, *id).value_or(row ? catalog::builtin_base(*row) : "");
  auto model = config::get_input_assistant_model(config, *id);
  if (!model) {
    // Only the local agent and the member service have a model the test may assume.
    if (!local_codex && kind.key != catalog::Key::MemberSession) {
      return fail(localized::format_localized("请先在「语音助手」页面配置{}模型", "Configure the {} model on the Voice assistant page first",
                                              name));
    }
    model = std::string(kind.family_model);
  }
  std::optional<std::string> api_key;
  if (kind.key == catalog::Key::MemberSession) api_key = session_token;
  else if (kind.key == catalog::Key::ApiKey) api_key = config::get_provider_api_key(config, *id);
  ChatRequest request;
  static_cast<catalog::ModelEndpoint&>(request) =
      config::model_endpoint(config, *id, std::move(endpoint), std::move(*model), std::move(api_key));
  logging::debug("[Test AI Chat] Model: {}, Endpoint: {}, API Key exists: {}", request.model, request.endpoint,
                 request.api_key.has_value());
  // The local agent speaks no HTTP: its test stops here, for want of a key.
  if (!request.api_key && (kind.key != catalog::Key::None || local_codex)) {
    return fail(localized::format_localized("请先在「语音助手」页面配置{}的 API Key",
                                            "Configure the API key for {} on the Voice assistant page first", name));
  }
  std::string dictionary, style;
  if (auto file = memory::storage::load_core_memory(memory::storage::MemoryType::Dictionary)) dictionary = file->content;
  if (auto file = memory::storage::load_core_memory(memory::storage::MemoryType::Style)) style = file->content;
  request.system_prompt = config::build_complete_prompt_v3(config::ai_correction::kDefaultAssistantPrompt, std::nullopt,
                                                           skills, dictionary, style,
                                                           config::skills::SkillScope::VoiceAssistant);
  request.context = std::string(context);
  request.question = std::string(question);
  rt::Clock& clk = clock ? *clock : rt::default_clock();
  const rt::TimePoint start = clk.now();
  auto reply = chat_detailed(request);
  if (!reply) return fail(reply.error());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clk.now() - start);
  const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
  logging::info("[Test AI Chat] Test completed in {:.2f}s", seconds);
  std::string usage;
  if (reply->tokens.prompt && reply->tokens.completion && reply->tokens.total) {
    usage = fmt::format(fmt::runtime(edition::text("\n\n📊 Token 使用：共 {} tokens | 输入 {} tokens | 输出 {} tokens",
                                                   "\n\n📊 Tokens: {} in total | {} in | {} out")),
                        *reply->tokens.total, *reply->tokens.prompt, *reply->tokens.completion);
  }
  std::string shown_context = context.empty() ? std::string(edition::text("(无)", "(none)")) : std::string(context);
  return fmt::format(fmt::runtime(edition::text(
                         "✅ 测试成功！\n\n提供商：{}\n模型：{}\n\n上下文：{}\n\n问题/指令：{}\n\nAI 回复：{}\n\n⏱️ 耗时：{:.2f}秒 ({}ms){}",
                         "✅ Test passed!\n\nProvider: {}\nModel: {}\n\nContext: {}\n\nQuestion / command: {}\n\nAI reply: "
                         "{}\n\n⏱️ Time: {:.2f}s ({}ms){}")),
                     name, request.model, shown_context, question, reply->text, seconds, elapsed.count(), usage);
}

}  // namespace chat::model_test
