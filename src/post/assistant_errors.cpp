#include "post/assistant_errors.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "agent/types.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/store/provider_accessors.hpp"
#include "net/http_errors.hpp"
#include "post/record_finalizers.hpp"
#include "recording/recording_events.hpp"
#include "recording/recording_helpers.hpp"
#include "shell/ui_utils.hpp"

namespace post {

namespace {

struct KindText {
  std::string_view kind;
  std::string_view zh;
  std::string_view en;
};

// Each sentence says what to do next.
constexpr std::array kKindTexts{
    KindText{kMemberLoginRequiredCard, "请先登录后再使用 AI 助手", "Please sign in before using AI Draft"},
    KindText{kMemberRequiredCard, "使用 AI 助手需要会员", "Membership is required to use AI Draft"},
    KindText{kMemberExpiredCard, "会员已过期，续费后可继续使用 AI 助手",
             "Your membership has expired. Renew to keep using AI Draft"},
    KindText{kQuotaExceededCard, "Agent 额度已用完", "Agent credits are used up"},
    KindText{kLlmNotConfiguredCard, "没有可用的大模型：请在设置中选择提供商并填写 API 密钥",
             "No usable large language model is configured. Choose a provider and add its API key in Settings"},
};
constexpr KindText kFallbackText{"", "AI 助手失败，请重试", "AI Draft failed. Please try again"};

using agent::llm_client::FailureKind;

struct ErrorRow {
  FailureKind kind;
  std::string_view zh;
  std::string_view en;
};
constexpr std::array kProviderErrors{
    ErrorRow{FailureKind::Auth, "API 密钥无效或无权访问", "API key is invalid or does not have access"},
    ErrorRow{FailureKind::Denied, "API 密钥权限不足", "API key permission denied"},
    ErrorRow{FailureKind::ModelNotFound, "API 地址不存在或模型 ID 错误", "API endpoint does not exist or model ID is incorrect"},
    ErrorRow{FailureKind::TimedOut, "请求超时，请检查网络连接", "Request timed out. Check your network connection"},
};
// Any other refusal with status 400 (a context overflow after compaction too).
constexpr ErrorRow kBadRequestRow{FailureKind::BadRequest, "请求格式错误，请检查模型配置",
                                  "Request format error. Check the model configuration"};
constexpr std::size_t kShortErrorChars = 60;

std::string first_chars(std::string_view text, std::size_t count) {
  auto decoded = unicode_text::decode_utf8(text);
  if (decoded.size() <= count) return std::string(text);
  return unicode_text::encode_utf8(std::u32string_view(decoded).substr(0, count)) + "...";
}

std::optional<config::AuthState> auth_of(const PostApp& post) {
  return post.state().config->with([](config::AppConfig& c) { return c.auth; });
}

// The overlay, the idle state and the card, unless a newer recording or an
// undo offer owns the overlay by now.
void leave_with_card(const PostHandle& post, std::string kind, std::optional<std::string> payload, bool error_card) {
  const recording::RecordingApp& app = post->recording();
  if (!app.session->may_go_idle()) return;
  recording_detail::position_overlay(app);
  if (!recording::leave_for_idle(app, recording::IdleReason::Finished)) return;
  if (error_card) {
    recording::spawn_assistant_error_notification(post->app, std::move(kind), std::move(payload));
  } else {
    recording::spawn_assistant_not_configured_notification(post->app, std::move(kind));
  }
}

}  // namespace

void spawn_agent_log_hide(const recording::RecordingApp& app) {
  if (app.shell != nullptr) (void)ui_utils::hide_agent_log_window_after_delay(*app.shell, app.agent_log_shows);
}

std::string voice_assistant_error_message(std::string_view kind, const std::optional<std::string>& payload) {
  if (payload) {
    auto parsed = json_input::parse(*payload, json_input::kServiceReply);
    if (parsed && parsed->is_object() && parsed->contains("message") && (*parsed)["message"].is_string()) {
      return (*parsed)["message"].get<std::string>();
    }
    return *payload;
  }
  for (const auto& row : kKindTexts) {
    if (row.kind == kind) return std::string(edition::text(row.zh, row.en));
  }
  return std::string(edition::text(kFallbackText.zh, kFallbackText.en));
}

std::string provider_error_user_message(const agent::llm_client::CallFailure& failure) {
  for (const auto& row : kProviderErrors) {
    if (row.kind == failure.kind) return std::string(edition::text(row.zh, row.en));
  }
  if (failure.status == 400) return std::string(edition::text(kBadRequestRow.zh, kBadRequestRow.en));
  return provider_error_user_message(failure.message);
}

std::string provider_error_user_message(std::string_view error) {
  std::string stripped = net::strip_url_from_error(error);
  return localized::format_localized("AI 处理失败: {}", "AI processing failed: {}",
                                     first_chars(stripped, kShortErrorChars));
}

AssistantNotice classify_agent_error(const PostApp& post, std::string_view error,
                                     const std::optional<agent::llm_client::CallFailure>& model,
                                     std::string_view provider_id, const MemberErrors* member) {
  if (provider_id == config::kMemberProviderId && model && member) {
    if (auto known = member->notification_from_failure(*model, auth_of(post))) return *known;
  }
  // A run the user's own change stopped says so in its own words.
  if (model && model->kind == FailureKind::Withdrawn) return {std::string(kLlmErrorCard), model->message};
  return {std::string(kLlmErrorCard), model ? provider_error_user_message(*model) : provider_error_user_message(error)};
}

void finish_with_agent_error(const PostHandle& post, std::string_view error,
                             const std::optional<agent::llm_client::CallFailure>& model, std::string_view provider_id,
                             const std::optional<std::string>& record_id, const MemberErrors* member) {
  logging::error("[AI Chat] Failed: {}", net::strip_url_from_error(error));
  AssistantNotice notice = classify_agent_error(*post, error, model, provider_id, member);
  const recording::RecordingApp& app = post->recording();
  if (record_id) {
    finalize_voice_assistant_record_as_error(app, *record_id, voice_assistant_error_message(notice.kind, notice.payload));
    recording::clear_current_voice_assistant_record_id(*app.session, *record_id);
  }
  leave_with_card(post, std::move(notice.kind), std::move(notice.payload), true);
}

void finish_not_configured(const PostHandle& post, std::string_view kind, const std::optional<std::string>& record_id) {
  logging::warn("[AI Chat] AI chat config not available, showing {} notification", kind);
  const recording::RecordingApp& app = post->recording();
  if (record_id) {
    finalize_voice_assistant_record_as_error(app, *record_id, voice_assistant_error_message(kind, std::nullopt));
    recording::clear_current_voice_assistant_record_id(*app.session, *record_id);
  }
  leave_with_card(post, std::string(kind), std::nullopt, false);
}

void request_agent_cancel_feedback(const recording::RecordingApp& app, std::string_view source) {
  app.session->assistant.run->request_cancel();
  logging::info("[Agent] Cancel requested by user ({})", source);
  if (app.shell == nullptr) return;
  if (auto sent = app.shell->emit("agent-cancel-requested", nullptr); !sent) {
    logging::warn("[Agent] Failed to emit agent-cancel-requested: {}", sent.error());
  }
  namespace types = agent::types;
  auto payload = types::agent_event_payload(types::event::StatusChange{types::SessionStatus::Cancelled},
                                            types::AgentRunProfile::VoiceAssistant, std::nullopt);
  (void)app.shell->emit(types::kAgentEventName, payload);
  spawn_agent_log_hide(app);
}

}  // namespace post
