#include "net/ai_chat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>

#include "base/build_info.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "config/llm_catalog.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "net/model_family.hpp"
#include "net/model_response.hpp"

namespace ai_chat {

namespace {

using nlohmann::json;
namespace catalog = config::llm_catalog;

constexpr std::string_view kMemberAgentPath = "/v1/member/agent/completions";
constexpr std::string_view kMemberTotalRecallPath = "/v1/member/agent/total-recall/completions";

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::string joined(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

const json kDisabledThinking = {{"type", "disabled"}};

const catalog::Row* row_of(std::string_view provider) { return catalog::find(provider); }

catalog::Wire wire(std::string_view provider) { return catalog::wire_of(provider); }

}  // namespace

std::string build_chat_url(std::string_view raw_base, std::string_view provider, std::string_view model) {
  std::string_view base = without_trailing_slashes(raw_base);
  const catalog::Row* row = row_of(provider);
  switch (row ? row->url : catalog::Url::ChatCompletions) {
    case catalog::Url::Messages: return joined(base, "/messages");
    case catalog::Url::GenerateContent: return std::string(base) + "/models/" + std::string(model) + ":generateContent";
    case catalog::Url::Responses: return net::responses_url(base);
    case catalog::Url::OllamaChatCompletions: return joined(base, "/v1/chat/completions");
    case catalog::Url::MemberAgent: return member_agent_completions_url(base, false);
    case catalog::Url::ChatCompletions: break;
  }
  return net::chat_completions_url(base);
}

std::string member_agent_completions_url(std::string_view raw_base, bool total_recall) {
  std::string_view base = unicode_text::trim(raw_base).empty() ? build_info::account_api_base() : raw_base;
  base = without_trailing_slashes(base);
  std::string_view path = total_recall ? kMemberTotalRecallPath : kMemberAgentPath;
  if (base.ends_with(path) || base.ends_with(kMemberTotalRecallPath)) return std::string(base);
  if (base.ends_with(kMemberAgentPath)) base.remove_suffix(kMemberAgentPath.size());
  return joined(base, path);
}

void apply_thinking_switch(json& body, config::llm_catalog::Thinking thinking, std::string_view model) {
  using T = catalog::Thinking;
  switch (thinking) {
    case T::None: return;
    case T::XaiLowestEffort:
      if (auto effort = net::xai_reasoning_effort_for_lowest_mode(model)) body["reasoning_effort"] = *effort;
      return;
    case T::Disabled: body["thinking"] = kDisabledThinking; return;
    case T::KimiK2:
      if (model.find("k2.5") != std::string_view::npos || model.find("k2.6") != std::string_view::npos) {
        body["thinking"] = kDisabledThinking;
        body["temperature"] = 0.6;
      }
      return;
    case T::Qwen3:
      if (model.find("qwen3") != std::string_view::npos) body["enable_thinking"] = false;
      return;
    case T::Think: body["think"] = false; return;
    case T::Minimax: net::apply_minimax_chat_parameters(body, model); return;
    case T::DeepSeek: net::disable_deepseek_thinking(body); return;
    case T::OpenRouter: net::disable_openrouter_reasoning(body); return;
    case T::EnableThinkingOff: body["enable_thinking"] = false; return;
    case T::VolcengineMinimal:
      body["reasoning_effort"] = "minimal";
      if (auto it = body.find("max_tokens"); it != body.end()) {
        json value = std::move(*it);
        body.erase(it);
        body["max_output_tokens"] = std::move(value);
      }
      return;
  }
}

void apply_reasoning_controls(json& body, std::string_view provider, std::string_view model) {
  const catalog::Row* row = row_of(provider);
  apply_thinking_switch(body, row ? row->thinking : catalog::Thinking::None, model);
}

void apply_volcengine_service_tier(json& body, std::string_view provider, const std::optional<std::string>& tier) {
  if (const catalog::Row* row = row_of(provider); row && row->fast_tier) net::apply_fast_service_tier(body, tier);
}

void apply_openrouter_route(json& body, std::string_view provider,
                            const std::optional<config::ai_correction::OpenRouterRoutePreference>& route) {
  if (const catalog::Row* row = row_of(provider); row && row->routes) net::apply_openrouter_route(body, route);
}

net::HttpHeaders key_headers(std::string_view provider, const std::optional<std::string>& key) {
  if (!key || unicode_text::trim(*key).empty()) return {};
  switch (wire(provider)) {
    case catalog::Wire::ClaudeMessages: return {{"x-api-key", *key, true}, {"anthropic-version", "2023-06-01"}};
    // In a header, never in the URL, so no log line or trace holds it.
    case catalog::Wire::Gemini: return {{"x-goog-api-key", *key, true}};
    default: return {{"Authorization", "Bearer " + *key, true}};
  }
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

json build_responses_request(std::string_view model, std::string_view instructions, json user_parts,
                             std::uint32_t max_tokens, double temperature) {
  json body = json::object();
  body["model"] = model;
  body["instructions"] = instructions;
  body["input"] = json::array({{{"type", "message"}, {"role", "user"}, {"content", std::move(user_parts)}}});
  body["max_output_tokens"] = max_tokens;
  body["store"] = false;
  net::apply_openai_responses_generation_config(
      body, model, net::openai_reasoning_effort_for_disabled_mode(model), temperature);
  return body;
}

json build_openai_body(std::string_view system_prompt, std::string_view user_text,
                       const std::optional<std::string>& image, double temperature, std::uint32_t max_tokens,
                       std::string_view model, std::string_view provider,
                       const std::optional<std::string>& service_tier,
                       const std::optional<config::ai_correction::OpenRouterRoutePreference>& route) {
  if (wire(provider) == catalog::Wire::Responses) {
    json parts = json::array({{{"type", "input_text"}, {"text", user_text}}});
    if (has_image(image)) {
      parts.push_back({{"type", "input_image"}, {"image_url", jpeg_url(*image)}, {"detail", "auto"}});
    }
    return build_responses_request(model, system_prompt, std::move(parts), max_tokens, temperature);
  }
  const catalog::Row* row = row_of(provider);
  json body = json::object();
  body["model"] = model;
  json content = user_text;
  if (has_image(image) && (row == nullptr || row->pictures)) {
    content = json::array({{{"type", "text"}, {"text", user_text}},
                           {{"type", "image_url"}, {"image_url", {{"url", jpeg_url(*image)}}}}});
  }
  body["messages"] = json::array({{{"role", "system"}, {"content", system_prompt}},
                                  {{"role", "user"}, {"content", std::move(content)}}});
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  apply_reasoning_controls(body, provider, model);
  apply_volcengine_service_tier(body, provider, service_tier);
  apply_openrouter_route(body, provider, route);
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
      {"temperature", net::gemini_effective_temperature_for_model(model, temperature)},
      {"maxOutputTokens", net::gemini_effective_max_output_tokens_for_model(model, max_tokens)},
      {"thinkingConfig", net::gemini_thinking_config_for_model(model)}};
  return body;
}

// --- the correction's one-shot request ---

namespace {

using catalog::OneShotBody;
using catalog::OneShotKey;
using catalog::OneShotUrl;

json correction_chat_tool() {
  return {{"type", "function"},
          {"function",
           {{"name", net::kCorrectionToolName},
            {"description", kCorrectionToolDescription},
            {"parameters", correction_tool_parameters()}}}};
}

json correction_tool_declaration(const char* schema_key) {
  return {{"description", kCorrectionToolDescription}, {"name", net::kCorrectionToolName},
          {schema_key, correction_tool_parameters()}};
}

// The temperature to one decimal place, from the exact value of the 32-bit
// float (ties to even); not a finite number stays so (null on the wire).
json one_decimal(float temperature) {
  if (!std::isfinite(temperature)) return nullptr;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(temperature));
  return std::strtod(text, nullptr);
}

bool kimi_k2(std::string_view model) {
  return model.find("k2.5") != std::string_view::npos || model.find("k2.6") != std::string_view::npos;
}

json one_shot_chat(const catalog::Row& row, const OneShotRequest& r) {
  const catalog::OneShot& shape = row.one_shot;
  const bool tool = r.correction_tool;
  json body = {{"messages", chat_messages(r.system_prompt, r.text, tool && shape.content_parts)},
               {"temperature", static_cast<double>(r.temperature)}};
  if (shape.model) body["model"] = r.model;
  if (shape.max_tokens) body["max_tokens"] = r.max_tokens;
  if (tool) {
    body["tools"] = json::array({correction_chat_tool()});
    body["tool_choice"] = shape.forced_tool
                              ? json{{"type", "function"}, {"function", {{"name", net::kCorrectionToolName}}}}
                              : json("auto");
  }
  if (shape.effort_setting && r.reasoning_effort && !r.reasoning_effort->empty()) {
    body["reasoning_effort"] = *r.reasoning_effort;
  }
  const catalog::Thinking thinking = shape.thinking.value_or(row.thinking);
  apply_thinking_switch(body, thinking, r.model);
  if (thinking == catalog::Thinking::DeepSeek) logging::debug("[AI] DeepSeek thinking mode disabled for model: {}", r.model);
  switch (shape.temperature) {
    case catalog::OneShotTemperature::AsSet: break;
    case catalog::OneShotTemperature::OneDecimal: body["temperature"] = one_decimal(r.temperature); break;
    case catalog::OneShotTemperature::KimiK2:
      if (kimi_k2(r.model)) body["temperature"] = static_cast<double>(0.6f);
      break;
  }
  if (row.fast_tier) net::apply_fast_service_tier(body, r.service_tier);
  if (row.routes) net::apply_openrouter_route(body, r.route);
  return body;
}

json one_shot_responses(const OneShotRequest& r) {
  json body = build_responses_request(r.model, r.system_prompt,
                                      json::array({{{"type", "input_text"}, {"text", r.text}}}), r.max_tokens,
                                      static_cast<double>(r.temperature));
  if (r.correction_tool) {
    json tool = correction_tool_declaration("parameters");
    tool["type"] = "function";
    body["tools"] = json::array({std::move(tool)});
    body["tool_choice"] = {{"type", "function"}, {"name", net::kCorrectionToolName}};
  }
  return body;
}

json one_shot_messages(const OneShotRequest& r) {
  json body = {
      {"max_tokens", r.max_tokens},
      {"messages", json::array({{{"content", r.text}, {"role", "user"}}})},
      {"model", r.model},
      {"system", r.system_prompt},
      {"temperature", static_cast<double>(r.temperature)},
  };
  if (r.correction_tool) {
    body["tool_choice"] = {{"name", net::kCorrectionToolName}, {"type", "tool"}};
    body["tools"] = json::array({correction_tool_declaration("input_schema")});
  }
  return body;
}

json one_shot_generate_content(const OneShotRequest& r) {
  // Narrowed back to 32 bits, as every correction sends its temperature.
  const auto temperature =
      static_cast<float>(net::gemini_effective_temperature_for_model(r.model, static_cast<double>(r.temperature)));
  json body = {
      {"contents", json::array({{{"parts", json::array({{{"text", r.text}}})}, {"role", "user"}}})},
      {"generationConfig",
       {{"maxOutputTokens", net::gemini_effective_max_output_tokens_for_model(r.model, r.max_tokens)},
        {"temperature", static_cast<double>(temperature)},
        {"thinkingConfig", net::gemini_thinking_config_for_model(r.model)}}},
      {"systemInstruction", {{"parts", json::array({{{"text", r.system_prompt}}})}}},
  };
  if (r.correction_tool) {
    body["toolConfig"] = {
        {"functionCallingConfig", {{"allowedFunctionNames", json::array({net::kCorrectionToolName})}, {"mode", "ANY"}}}};
    body["tools"] = json::array({{{"functionDeclarations", json::array({correction_tool_declaration("parameters")})}}});
  }
  return body;
}

json one_shot_ollama(const catalog::Row& row, const OneShotRequest& r) {
  json body = one_shot_chat(row, r);
  body["options"] = {{"num_predict", r.max_tokens}, {"temperature", body.at("temperature")}};
  body.erase("temperature");
  body["stream"] = false;
  return body;
}

}  // namespace

std::string one_shot_url(const catalog::Row& row, std::string_view base, const OneShotRequest& r) {
  switch (row.one_shot.url) {
    case OneShotUrl::ChatCompletions: return net::minimax_chat_completions_url(base);
    case OneShotUrl::TrimmedChatCompletions: return joined(without_trailing_slashes(base), "/chat/completions");
    case OneShotUrl::AppendChatCompletions: return joined(base, "/chat/completions");
    case OneShotUrl::Base: return std::string(without_trailing_slashes(base));
    // The deployment and the version are the user's texts: escaped, so that
    // neither can change the path or add query members.
    case OneShotUrl::AzureDeployment:
      return joined(without_trailing_slashes(base), "/openai/deployments/") +
             percent_encoding::encode_path_segment(r.model) + "/chat/completions?api-version=" +
             percent_encoding::encode_path_segment(r.api_version.value_or("2024-12-01-preview"));
    case OneShotUrl::Messages: return joined(base, "/messages");
    case OneShotUrl::GenerateContent:
      return joined(base, "/models/") + percent_encoding::encode_path_segment(r.model) + ":generateContent";
    case OneShotUrl::OllamaChat: return joined(base, "/api/chat");
    case OneShotUrl::Responses: return net::responses_url(base);
    case OneShotUrl::Own: break;
  }
  return {};
}

net::HttpHeaders one_shot_key_headers(const catalog::Row& row, const std::optional<std::string>& key) {
  switch (row.one_shot.key) {
    case OneShotKey::Bearer:
      if (!key) return {};
      return {{"Authorization", "Bearer " + *key, true}};
    case OneShotKey::AzureApiKey: return {{"api-key", key.value_or(""), true}};
    case OneShotKey::Claude: return {{"x-api-key", key.value_or(""), true}, {"anthropic-version", "2023-06-01"}};
    case OneShotKey::Gemini: return {{"x-goog-api-key", key.value_or(""), true}};
    case OneShotKey::None:
    case OneShotKey::Own: break;
  }
  return {};
}

json one_shot_body(const catalog::Row& row, const OneShotRequest& r) {
  switch (row.one_shot.body) {
    case OneShotBody::Chat: return one_shot_chat(row, r);
    case OneShotBody::Responses: return one_shot_responses(r);
    case OneShotBody::Messages: return one_shot_messages(r);
    case OneShotBody::GenerateContent: return one_shot_generate_content(r);
    case OneShotBody::OllamaChat: return one_shot_ollama(row, r);
    case OneShotBody::Own: break;
  }
  return nullptr;
}

json correction_tool_parameters() {
  return {
      {"type", "object"},
      {"properties",
       {{"status",
         {{"type", "string"},
          {"enum", json::array({"ok", "filtered"})},
          {"description",
           "Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the "
           "original text must be kept."}}},
        {"text",
         {{"type", "string"},
          {"description",
           "The corrected transcription text, or the original text when status is filtered or no change is "
           "required."}}},
        {"reason",
         {{"type", "string"}, {"description", "Optional explanation when status is filtered. Leave empty otherwise."}}}}},
      {"required", json::array({"status", "text"})},
  };
}

json chat_messages(std::string_view system_prompt, std::string_view text, bool content_parts) {
  auto content = [&](std::string_view value) -> json {
    if (!content_parts) return value;
    return json::array({{{"type", "text"}, {"text", value}}});
  };
  return json::array({{{"role", "system"}, {"content", content(system_prompt)}},
                      {{"role", "user"}, {"content", content(text)}}});
}

std::optional<std::string> responses_text(const json& reply) {
  if (reply.is_object()) {
    if (auto top = reply.find("output_text"); top != reply.end() && top->is_string()) {
      std::string_view trimmed = unicode_text::trim(top->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  std::string joined;
  for (const auto& text : extract_responses_output_text(reply)) joined += text;
  if (unicode_text::trim(joined).empty()) return std::nullopt;
  return joined;
}

std::optional<std::string> extract_content(const json& reply, std::string_view provider) {
  auto string_at = [&](const char* pointer) -> std::optional<std::string> {
    const json::json_pointer at(pointer);
    if (!reply.is_object() || !reply.contains(at) || !reply[at].is_string()) return std::nullopt;
    return reply[at].get<std::string>();
  };
  switch (wire(provider)) {
    case catalog::Wire::Responses: return responses_text(reply);
    case catalog::Wire::ClaudeMessages: return string_at("/content/0/text");
    case catalog::Wire::Gemini: return string_at("/candidates/0/content/parts/0/text");
    default: return string_at("/choices/0/message/content");
  }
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
  switch (wire(provider)) {
    case catalog::Wire::Responses:
      out = {count_at("/usage/input_tokens"), count_at("/usage/output_tokens"), count_at("/usage/total_tokens")};
      break;
    case catalog::Wire::ClaudeMessages:
      out.prompt = count_at("/usage/input_tokens");
      out.completion = count_at("/usage/output_tokens");
      if (out.prompt && out.completion) out.total = *out.prompt + *out.completion;
      break;
    case catalog::Wire::Gemini:
      out = {count_at("/usageMetadata/promptTokenCount"), count_at("/usageMetadata/candidatesTokenCount"),
             count_at("/usageMetadata/totalTokenCount")};
      break;
    default:
      out = {count_at("/usage/prompt_tokens"), count_at("/usage/completion_tokens"), count_at("/usage/total_tokens")};
  }
  return out;
}

// --- failures ---

bool worth_retrying(FailureKind kind) {
  switch (kind) {
    case FailureKind::RateLimited:
    case FailureKind::Server:
    case FailureKind::Transport:
    case FailureKind::TimedOut: return true;
    default: return false;
  }
}

namespace {

bool listed(std::span<const std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

const std::string* string_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The provider's code of an error body, where its family puts it.
std::optional<std::string> provider_code_of(catalog::Wire wire, const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end()) return std::nullopt;
  // The member service names its failures by a bare code in place of the
  // object ({"error":"quota_exceeded"}); a sentence there is no code.
  if (error->is_string()) {
    const std::string& word = error->get_ref<const std::string&>();
    if (word.empty() || word.size() > 64 || !std::all_of(word.begin(), word.end(), [](unsigned char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 c == '.';
        })) {
      return std::nullopt;
    }
    return word;
  }
  if (!error->is_object()) return std::nullopt;
  const std::string* code = nullptr;
  if (wire == catalog::Wire::Gemini) {
    code = string_member(*error, "status");
  } else if (wire == catalog::Wire::ClaudeMessages) {
    code = string_member(*error, "type");
  } else {
    code = string_member(*error, "code");
    if (!code || code->empty()) code = string_member(*error, "type");
  }
  if (!code || code->empty()) return std::nullopt;
  return *code;
}

FailureKind kind_of_status(std::uint16_t status) {
  switch (status) {
    case 401: return FailureKind::Auth;
    case 403: return FailureKind::Denied;
    case 404: return FailureKind::ModelNotFound;
    case 408: return FailureKind::TimedOut;
    case 429: return FailureKind::RateLimited;
    default: break;
  }
  if (status >= 400 && status <= 499) return FailureKind::BadRequest;
  return FailureKind::Server;
}

}  // namespace

std::optional<FailureKind> kind_by_provider_code(std::string_view provider, std::string_view body,
                                                 std::optional<std::string>* code_out) {
  auto parsed = json_input::parse(body, json_input::kServiceReply);
  if (!parsed) return std::nullopt;
  std::optional<std::string> provider_code = provider_code_of(catalog::wire_of(provider), *parsed);
  if (code_out) *code_out = provider_code;
  const auto& signs = catalog::error_signs_of(provider);
  const std::string code = provider_code.value_or("");
  bool overflow = !code.empty() && listed(signs.overflow_codes, code);
  if (!overflow && !signs.overflow_messages.empty()) {
    // Only the provider's own message is read, never the rest of the body.
    if (auto message = net::extract_api_error_message(body)) {
      const std::string lower = unicode_text::ascii_lower(*message);
      overflow = std::any_of(signs.overflow_messages.begin(), signs.overflow_messages.end(),
                             [&](std::string_view words) { return lower.find(words) != std::string::npos; });
    }
  }
  if (overflow) return FailureKind::ContextOverflow;
  if (!code.empty() && listed(signs.refused_codes, code)) return FailureKind::ContentRefused;
  if (!code.empty() && listed(signs.quota_codes, code)) return FailureKind::Quota;
  return std::nullopt;
}

ModelFailure classify_error_answer(std::string_view provider, std::uint16_t status, std::string_view body,
                                   std::optional<std::chrono::seconds> retry_after) {
  ModelFailure failure;
  failure.status = status;
  failure.retry_after = retry_after;
  failure.kind = kind_by_provider_code(provider, body, &failure.provider_code).value_or(kind_of_status(status));
  return failure;
}

FailureKind transport_failure_kind(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpError::Kind::Cancelled: return FailureKind::Cancelled;
    case net::HttpError::Kind::Timeout: return FailureKind::TimedOut;
    case net::HttpError::Kind::Connect:
    case net::HttpError::Kind::Request:
    case net::HttpError::Kind::Body: return FailureKind::Transport;
    // The same request cannot be made or followed the next time either.
    case net::HttpError::Kind::Builder:
    case net::HttpError::Kind::Redirect: return FailureKind::BadRequest;
  }
  return FailureKind::Transport;
}

std::optional<std::uint64_t> parse_retry_after_seconds(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

namespace {

std::optional<std::uint64_t> retry_after_of(const net::HttpHeaders& headers) {
  auto header = net::header_value(headers, "retry-after");
  if (!header) return std::nullopt;
  for (char c : *header) {
    if (c != '\t' && (c < 0x20 || c >= 0x7f)) return std::nullopt;
  }
  return parse_retry_after_seconds(unicode_text::trim(*header));
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::unexpected<SendFailure> failed(SendFailure failure) { return std::unexpected(std::move(failure)); }

}  // namespace

SendResult send(const net::HttpClient& client, std::string_view provider, ModelPost post) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = std::move(post.url);
  http.headers = std::move(post.headers);
  http.body = std::move(post.body);
  if (post.timeout) http.timeout = post.timeout;
  http.stop = std::move(post.stop);
  // A body that breaks off still leaves the head it came with.
  std::optional<net::HttpResponseHead> head;
  http.on_head = [&head](const net::HttpResponseHead& h) { head = h; };
  auto sent = client.send(http);

  if (!sent) {
    const net::HttpError& error = sent.error();
    SendFailure out;
    out.transport = error;
    const bool cut = head && error.kind != net::HttpError::Kind::Cancelled && !error.is_timeout();
    if (cut && success(head->status)) {
      out.failure = ModelFailure::of(FailureKind::CutBody, {}, head->status);
      out.reason = head->reason;
      return failed(std::move(out));
    }
    if (!cut) {
      out.failure = ModelFailure::of(transport_failure_kind(error), {});
      return failed(std::move(out));
    }
    // An error answer whose body could not be read is that answer with an
    // empty body.
    sent = net::HttpResponse{head->status, head->reason, head->headers, {}};
  }
  net::HttpResponse& response = *sent;
  if (!success(response.status)) {
    SendFailure out;
    out.retry_after_secs = retry_after_of(response.headers);
    std::optional<std::chrono::seconds> wait;
    if (out.retry_after_secs) {
      wait = std::chrono::seconds(std::min<std::uint64_t>(*out.retry_after_secs, std::chrono::seconds::max().count()));
    }
    out.failure = classify_error_answer(provider, response.status, response.body, wait);
    out.reason = std::move(response.reason);
    out.body = std::move(response.body);
    return failed(std::move(out));
  }
  auto parsed = json_input::parse(response.body, json_input::kServiceReply);
  if (!parsed) {
    SendFailure out;
    out.failure = ModelFailure::of(FailureKind::BadReply, {}, response.status);
    out.reason = std::move(response.reason);
    out.body = std::move(response.body);
    out.parse_error = std::move(parsed.error());
    return failed(std::move(out));
  }
  return ModelReply{response.status, std::move(response.reason), std::move(response.body),
                    std::make_shared<json>(std::move(*parsed))};
}

}  // namespace ai_chat
