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

namespace {

bool has_image(const std::optional<std::string>& image) { return image && !image->empty(); }
std::string jpeg_url(const std::string& image) { return "data:image/jpeg;base64," + image; }

}  // namespace

json build_openai_body(std::string_view system_prompt, std::string_view user_text,
                       const std::optional<std::string>& image, double temperature, std::uint32_t max_tokens,
                       std::string_view model, std::string_view provider,
                       const std::optional<std::string>& service_tier,
                       const std::optional<config::ai_correction::OpenRouterRoutePreference>& route) {
  json body = json::object();
  body["model"] = model;
  if (provider == "openai") {
    json parts = json::array({{{"type", "input_text"}, {"text", user_text}}});
    if (has_image(image)) {
      parts.push_back({{"type", "input_image"}, {"image_url", jpeg_url(*image)}, {"detail", "auto"}});
    }
    body["instructions"] = system_prompt;
    body["input"] = json::array({{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}}});
    body["max_output_tokens"] = max_tokens;
    body["store"] = false;
    ai::common::apply_openai_responses_generation_config(
        body, model, ai::common::openai_reasoning_effort_for_disabled_mode(model), temperature);
    return body;
  }
  json content = user_text;
  if (has_image(image) && provider != "deepseek") {
    content = json::array({{{"type", "text"}, {"text", user_text}},
                           {{"type", "image_url"}, {"image_url", {{"url", jpeg_url(*image)}}}}});
  }
  body["messages"] = json::array({{{"role", "system"}, {"content", system_prompt}},
                                  {{"role", "user"}, {"content", std::move(content)}}});
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  apply_reasoning_controls(body, provider, model);
  apply_volcengine_service_tier(body, provider, service_tier);
  if (provider == "openrouter") ai::common::apply_openrouter_route(body, route);
  return body;
}

json build_claude_body(std::string_view system_prompt, std::string_view user_text,
                       const std::optional<std::string>& image, double temperature, std::uint32_t max_tokens,
                       std::string_view model) {
  json content = user_text;
  if (has_image(image)) {
    content = json::array(
        {{{"type", "text"}, {"text", user_text}},
         {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", *image}}}}});
  }
  json body = json::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["system"] = system_prompt;
  body["messages"] = json::array({{{"role", "user"}, {"content", std::move(content)}}});
  body["temperature"] = temperature;
  return body;
}

json build_gemini_body(std::string_view system_prompt, std::string_view user_text,
                       const std::optional<std::string>& image, double temperature, std::uint32_t max_tokens,
                       std::string_view model) {
  json parts = json::array({{{"text", user_text}}});
  if (has_image(image)) parts.push_back({{"inlineData", {{"mimeType", "image/jpeg"}, {"data", *image}}}});
  json body = json::object();
  body["systemInstruction"] = {{"parts", json::array({{{"text", system_prompt}}})}};
  body["contents"] = json::array({{{"role", "user"}, {"parts", std::move(parts)}}});
  body["generationConfig"] = {
      {"temperature", ai::common::gemini_effective_temperature_for_model(model, temperature)},
      {"maxOutputTokens", ai::common::gemini_effective_max_output_tokens_for_model(model, max_tokens)},
      {"thinkingConfig", ai::common::gemini_thinking_config_for_model(model)}};
  return body;
}

std::optional<std::string> extract_content(const json& reply, std::string_view provider) {
  auto string_at = [&](const char* pointer) -> std::optional<std::string> {
    const json::json_pointer at(pointer);
    if (!reply.is_object() || !reply.contains(at) || !reply[at].is_string()) return std::nullopt;
    return reply[at].get<std::string>();
  };
  if (provider == "openai") {
    if (auto top = string_at("/output_text"); top && !unicode_text::trim(*top).empty()) {
      return std::string(unicode_text::trim(*top));
    }
    std::string joined;
    for (const auto& text : extract_responses_output_text(reply)) joined += text;
    if (unicode_text::trim(joined).empty()) return std::nullopt;
    return joined;
  }
  if (provider == "claude") return string_at("/content/0/text");
  if (provider == "gemini") return string_at("/candidates/0/content/parts/0/text");
  return string_at("/choices/0/message/content");
}

TokenCounts extract_tokens(const json& reply, std::string_view provider) {
  auto count_at = [&](const char* pointer) -> std::optional<std::uint32_t> {
    const json::json_pointer at(pointer);
    if (!reply.is_object() || !reply.contains(at)) return std::nullopt;
    const json& v = reply[at];
    if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
  };
  TokenCounts out;
  if (provider == "openai") {
    out = {count_at("/usage/input_tokens"), count_at("/usage/output_tokens"), count_at("/usage/total_tokens")};
  } else if (provider == "claude") {
    out.prompt = count_at("/usage/input_tokens");
    out.completion = count_at("/usage/output_tokens");
    if (out.prompt && out.completion) out.total = *out.prompt + *out.completion;
  } else if (provider == "gemini") {
    out = {count_at("/usageMetadata/promptTokenCount"), count_at("/usageMetadata/candidatesTokenCount"),
           count_at("/usageMetadata/totalTokenCount")};
  } else {
    out = {count_at("/usage/prompt_tokens"), count_at("/usage/completion_tokens"), count_at("/usage/total_tokens")};
  }
  return out;
}

}  // namespace ai_chat
