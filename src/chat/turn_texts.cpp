#include "chat/turn_texts.hpp"

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/unicode_text.hpp"

namespace chat::runner {

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return unicode_text::cut_chars(text, max_chars, "...");
}

std::string truncate_for_summary(std::string_view text) { return unicode_text::cut_chars(text, 200, "\u2026"); }

namespace {

std::string arg(const agent::types::JsonValue& arguments, const char* key, std::string_view fallback) {
  const nlohmann::json& a = arguments.get();
  if (a.is_object()) {
    if (auto it = a.find(key); it != a.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

std::string build_chat_tool_title(std::string_view tool, const agent::types::JsonValue& arguments) {
  if (tool == "shell") return "$ " + truncate_chars(arg(arguments, "command", "..."), 60);
  if (tool == "respond") return "mode: " + arg(arguments, "mode", "paste_at_cursor");
  if (tool == "keyboard") return arg(arguments, "action", "...");
  if (tool == "read_file" || tool == "edit_file" || tool == "write_file" || tool == "delete_file") {
    return arg(arguments, "path", "...");
  }
  if (tool == "list_files") return "ls " + arg(arguments, "path", ".");
  if (tool == "http_request") {
    return arg(arguments, "method", "GET") + " " + truncate_chars(arg(arguments, "url", "..."), 50);
  }
  return std::string(tool);
}

types::PlanUpdate plan_update_event(const agent::types::ToolResult& result) {
  if (!result.metadata) return {};
  auto plan = agent::types::plan_update_from_metadata(result.metadata->get());
  return {std::move(plan.steps), std::move(plan.explanation)};
}

namespace {

constexpr std::string_view kTooManyZh = "请求频率过高，请稍后再试";
constexpr std::string_view kTooManyEn = "Too many requests. Please try again later";
constexpr std::string_view kKeyZh = "高级大模型 API Key 验证失败，请检查配置";
constexpr std::string_view kKeyEn = "The model's API key was rejected. Please check the settings";
constexpr std::string_view kNoModelZh = "请求的模型不存在，请检查模型配置";
constexpr std::string_view kNoModelEn = "The requested model does not exist. Please check the model settings";
constexpr std::string_view kTimedOutZh = "请求超时，请检查网络或稍后再试";
constexpr std::string_view kTimedOutEn = "The request timed out. Please check the network or try again later";
constexpr std::string_view kFailedZh = "AI 调用失败，请稍后再试";
constexpr std::string_view kFailedEn = "The AI call failed. Please try again later";

}  // namespace

std::string friendly_llm_error(agent::llm_client::FailureKind kind) {
  using K = agent::llm_client::FailureKind;
  switch (kind) {
    case K::RateLimited: return std::string(edition::text(kTooManyZh, kTooManyEn));
    case K::Auth: return std::string(edition::text(kKeyZh, kKeyEn));
    case K::ModelNotFound: return std::string(edition::text(kNoModelZh, kNoModelEn));
    case K::TimedOut: return std::string(edition::text(kTimedOutZh, kTimedOutEn));
    default: return std::string(edition::text(kFailedZh, kFailedEn));
  }
}

}  // namespace chat::runner
