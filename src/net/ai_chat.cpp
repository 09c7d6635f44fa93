#include "net/ai_chat.hpp"

#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/unicode_text.hpp"
#include "net/model_family.hpp"

namespace ai_chat {

namespace {

using nlohmann::json;

constexpr std::string_view kChatCompletions = "/chat/completions";
constexpr std::string_view kResponses = "/responses";
constexpr std::string_view kMemberAgentPath = "/v1/member/agent/completions";
constexpr std::string_view kMemberTotalRecallPath = "/v1/member/agent/total-recall/completions";

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::string joined(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

const json kDisabledThinking = {{"type", "disabled"}};

}  // namespace

std::string build_chat_url(std::string_view raw_base, std::string_view provider, std::string_view model) {
  std::string_view base = without_trailing_slashes(raw_base);
  if (provider == "claude") return joined(base, "/messages");
  if (provider == "gemini") return std::string(base) + "/models/" + std::string(model) + ":generateContent";
  if (provider == "openai") {
    if (base.ends_with(kResponses)) return std::string(base);
    if (base.ends_with(kChatCompletions)) base.remove_suffix(kChatCompletions.size());
    return joined(base, kResponses);
  }
  if (provider == "ollama") return joined(base, "/v1/chat/completions");
  if (provider == "minimax" || provider == "minimax_token_plan") return ai::common::minimax_chat_completions_url(base);
  if (provider == "plinva_member") return member_agent_completions_url(base, false);
  if (base.ends_with(kChatCompletions)) return std::string(base);
  return joined(base, kChatCompletions);
}

std::string member_agent_completions_url(std::string_view raw_base, bool total_recall) {
  std::string_view base = unicode_text::trim(raw_base).empty() ? build_info::account_api_base() : raw_base;
  base = without_trailing_slashes(base);
  std::string_view path = total_recall ? kMemberTotalRecallPath : kMemberAgentPath;
  if (base.ends_with(path) || base.ends_with(kMemberTotalRecallPath)) return std::string(base);
  if (base.ends_with(kMemberAgentPath)) base.remove_suffix(kMemberAgentPath.size());
  return joined(base, path);
}

void apply_reasoning_controls(json& body, std::string_view provider, std::string_view model) {
  if (provider == "xai") {
    if (auto effort = ai::common::xai_reasoning_effort_for_lowest_mode(model)) body["reasoning_effort"] = *effort;
  } else if (provider == "mimo" || provider == "mimo_token_plan" || provider == "zhipu") {
    body["thinking"] = kDisabledThinking;
  } else if (provider == "kimi") {
    if (model.find("k2.5") != std::string_view::npos || model.find("k2.6") != std::string_view::npos) {
      body["thinking"] = kDisabledThinking;
      body["temperature"] = 0.6;
    }
  } else if (provider == "qwen") {
    if (model.find("qwen3") != std::string_view::npos) body["enable_thinking"] = false;
  } else if (provider == "ollama" || provider == "lm_studio") {
    body["think"] = false;
  } else if (provider == "minimax" || provider == "minimax_token_plan") {
    ai::common::apply_minimax_chat_parameters(body, model);
  } else if (provider == "deepseek") {
    ai::common::disable_deepseek_thinking(body);
  } else if (provider == "openrouter") {
    ai::common::disable_openrouter_reasoning(body);
  } else if (provider == "volcengine") {
    body["reasoning_effort"] = "minimal";
    if (auto it = body.find("max_tokens"); it != body.end()) {
      json value = std::move(*it);
      body.erase(it);
      body["max_output_tokens"] = std::move(value);
    }
  }
}

void apply_volcengine_service_tier(json& body, std::string_view provider, const std::optional<std::string>& tier) {
  if (provider == "volcengine" && tier && unicode_text::trim(*tier) == "fast") body["service_tier"] = "fast";
}

std::vector<std::string> extract_responses_output_text(const json& reply) {
  std::vector<std::string> out;
  if (!reply.is_object()) return out;
  auto output = reply.find("output");
  if (output == reply.end() || !output->is_array()) return out;
  for (const auto& item : *output) {
    if (!item.is_object() || item.value("type", json()) != "message") continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object() || part.value("type", json()) != "output_text") continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) out.push_back(text->get<std::string>());
    }
  }
  return out;
}

}  // namespace ai_chat
