#include "ai/commands.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "ai/correction_setup.hpp"
#include "ai/corrector.hpp"
#include "ai/prompt_preview.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "config/openrouter_endpoint.hpp"
#include "config/record.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/openrouter.hpp"
#include "config/store/provider_accessors.hpp"
#include "config/text.hpp"
#include "net/ai_chat.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "net/model_family.hpp"

using config::get_provider_api_key;
using config::get_provider_display_name;
using config::get_provider_endpoint;
using config::get_provider_model;
using config::kMemberProviderId;
using config::member_correction_model_or_default;
using config::normalize_openrouter_endpoint_base;
using config::normalize_openrouter_model_path;
using localized::format_localized;

namespace ai::commands {

namespace {

using corrector::CorrectorProvider;
namespace text = config::text;


std::optional<std::string> provider_id_of(const config::AppConfig& c) {
  if (c.ai && c.ai->correction && text::is_set(c.ai->correction->provider)) return c.ai->correction->provider;
  if (text::is_set(c.legacy.corrector_provider)) return c.legacy.corrector_provider;
  return std::nullopt;
}

std::optional<std::string> default_member_gate(const std::optional<config::AuthState>& auth,
                                               std::string_view provider_id, std::string_view) {
  if (provider_id == kMemberProviderId && !auth) return std::string(kMemberSignInRequired);
  return std::nullopt;
}

// The one answer of a failed test request, by what failed. The member
// service's refusals of a session or a plan name their own cause.
std::string failure_message(ai_chat::FailureKind failure, const std::string& error, bool member) {
  using K = ai_chat::FailureKind;
  if (member && (failure == K::Auth || failure == K::Denied)) failure = K::BadReply;
  switch (failure) {
    case K::Auth: return std::string(edition::text("API Key 无效或没有访问权限", "API key is invalid or does not have access"));
    case K::Denied: return std::string(edition::text("API Key 权限不足", "API key permission denied"));
    case K::ModelNotFound:
      return std::string(edition::text("API 地址不存在或模型 ID 不正确", "API endpoint does not exist or model ID is incorrect"));
    case K::TimedOut:
      return std::string(
          edition::text("请求超时，请检查网络或增加超时时间", "Request timed out. Check your network or increase the timeout"));
    case K::ContentRefused:
      return format_localized("内容安全检查触发（测试文本被过滤），但 API 连接正常\n详情: {}",
                              "Content safety check was triggered for the test text, but the API connection is "
                              "working.\nDetails: {}",
                              error);
    default: break;
  }
  return format_localized("测试失败: {}", "Test failed: {}", net::strip_url_from_error(error));
}

std::string success_report(std::string_view provider_name, std::string_view model, std::string_view test_text,
                           const corrector::CorrectionResult& result) {
  std::string usage;
  if (result.usage) {
    usage = fmt::format(fmt::runtime(edition::text("\n\n📊 Token 使用：共 {} tokens | 输入 {} tokens | 输出 {} tokens",
                                                   "\n\n📊 Tokens: {} in total | {} input | {} output")),
                        result.usage->total_tokens, result.usage->prompt_tokens, result.usage->completion_tokens);
  }
  return fmt::format(
      fmt::runtime(edition::text(
          "✅ 测试成功！\n\n提供商：{}\n模型：{}\n\n原始文本：{}\n\n纠正结果：{}\n\n⏱️ 耗时：{:.2f}秒 ({}ms){}",
          "✅ Test passed!\n\nProvider: {}\nModel: {}\n\nOriginal text: {}\n\nCorrected text: {}\n\n⏱️ Time: {:.2f} s ({}ms){}")),
      provider_name, model, test_text, result.text, static_cast<double>(result.duration_ms) / 1000.0, result.duration_ms,
      usage);
}

}  // namespace

Result<std::string> test_ai_correction(std::shared_ptr<const corrector::Corrector> core,
                                       const config::AppState& state, const config::AppConfig& config,
                                       const std::optional<std::string>& test_text, const MemberGate& member_gate) {
  auto id_found = provider_id_of(config);
  if (!id_found) return fail(std::string(edition::text("尚未选择要测试的 AI 服务商", "No AI provider selected for testing")));
  const std::string& id = *id_found;
  const std::string display = get_provider_display_name(id);
  auto parsed = CorrectorProvider::from_str(id);
  if (!parsed) return fail(format_localized("不支持的提供商: {}", "Unsupported provider: {}", id));
  const CorrectorProvider provider = *parsed;
  if (provider == CorrectorProvider::LocalCodex) {
    return fail(std::string(edition::text("本地 Codex 只支持高级 AI 草稿模型，不支持表达优化",
                                          "Local Codex only supports the advanced AI Draft model, not expression optimization")));
  }
  const bool member = provider == CorrectorProvider::QuenlarkMember;
  const bool maker = provider == CorrectorProvider::Quenlark;
  const bool keyless = config::llm_catalog::canonical_row(provider.value).key == config::llm_catalog::Key::None;

  std::optional<std::string> model;
  if (member) {
    model = member_correction_model_or_default(config, id);
    const MemberGate& gate = member_gate ? member_gate : MemberGate(default_member_gate);
    if (auto refused = gate(config.auth, id, *model)) return fail(*refused);
  }
  if (maker) model = std::string(correction_setup::kQuenlarkModel);
  if (!model) model = get_provider_model(config, id);
  if (!model) return fail(format_localized("{}模型未设置", "{} model is not set", display));

  std::optional<std::string> key;
  if (member) {
    key = state.session_token->get();
  } else if (!keyless) {
    key = get_provider_api_key(config, id);
  }
  if (!member && !maker && text::is_blank(*model)) {
    return fail(std::string(edition::text("模型名称不能为空", "Model name cannot be empty")));
  }
  if (!keyless && !text::is_set(key)) {
    if (member) return fail(std::string(kMemberSignInRequired));
    return fail(format_localized("{} API Key 未设置或为空", "{} API key is missing or empty", display));
  }

  corrector::TextCorrector corrector(std::move(core), provider,
                                     correction_setup::corrector_settings(config, id, *model, key),
                                     correction_setup::use_function_call(config));
  corrector.system_prompt = correction_setup::voice_input_system_prompt(config, state.skills->get(),
                                                                        corrector.system_prompt, "TestAICorrection", id);

  std::string sample = test_text && !text::is_blank(*test_text) ? *test_text : std::string(kDefaultTestText);
  auto result = corrector.correct(sample);
  if (!result) return fail(failure_message(result.error().failure, result.error().message, member));
  // The input came back for want of a usable answer: no success to report.
  if (!result->corrected) {
    const auto failure = result->refused ? ai_chat::FailureKind::ContentRefused : ai_chat::FailureKind::BadReply;
    return fail(failure_message(failure, result->fallback_reason.value_or(""), member));
  }
  return success_report(display, *model, sample, *result);
}

Result<std::string> list_openrouter_model_endpoints(const config::AppState& state, std::string_view model) {
  auto normalized = normalize_openrouter_model_path(model);
  if (!normalized) return fail(normalized.error());
  auto path = net::model_id_path(*normalized);
  if (!path) return fail(path.error());
  const config::AppConfig config = state.config_snapshot();
  const auto& openrouter = config::llm_catalog::canonical_row(config::llm_catalog::Family::OpenRouter);
  std::string base = normalize_openrouter_endpoint_base(
      get_provider_endpoint(config, openrouter.id).value_or(std::string(openrouter.base)));

  net::HttpRequest request;
  request.url = fmt::format("{}/models/{}/endpoints", base, *path);
  request.timeout = std::chrono::seconds(12);
  // The key as every request of the provider sends it: a secret no redirect follows.
  request.headers = ai_chat::key_headers(openrouter.id, get_provider_api_key(config, openrouter.id));
  auto sent = net::get_http_client().send(request);
  if (!sent) {
    if (sent.error().kind == net::HttpError::Kind::Body) {
      return fail(format_localized("OpenRouter 服务商列表读取失败: {}", "Failed to read OpenRouter provider list: {}",
                                   sent.error().message));
    }
    return fail(format_localized("OpenRouter 服务商列表获取失败: {}", "Failed to fetch OpenRouter provider list: {}",
                                 net::simplify_network_error(sent.error())));
  }
  if (sent->status < 200 || sent->status > 299) return fail(net::format_http_error(sent->status, sent->body));
  auto read = json_input::parse(sent->body, json_input::kServiceReply);
  if (!read) return fail("OpenRouter provider list response has an invalid format");
  const nlohmann::json& answer = *read;
  const nlohmann::json* endpoints = nullptr;
  if (auto data = answer.find("data"); answer.is_object() && data != answer.end() && data->is_object()) {
    if (auto list = data->find("endpoints"); list != data->end() && list->is_array()) endpoints = &*list;
  }
  if (endpoints == nullptr) return fail("OpenRouter provider list response is missing endpoints");
  std::vector<config::ai_correction::OpenRouterModelEndpoint> out;
  for (const auto& element : *endpoints) {
    if (auto endpoint = config::ai_correction::openrouter_model_endpoint(element)) out.push_back(std::move(*endpoint));
  }
  return config::record::to_compact(out);
}

}  // namespace ai::commands
