#include "net/model_family.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "config/llm_catalog.hpp"

namespace net {

namespace {

using nlohmann::json;
using unicode_text::ascii_lower;
using unicode_text::trim;

constexpr std::string_view kChatCompletionsSuffix = "/chat/completions";

enum class GeminiClass { ThreePro, Three, TwoFivePro, Other };

GeminiClass gemini_class(std::string_view model) {
  std::string m = ascii_lower(model);
  bool three = m.find("gemini-3") != std::string::npos;
  if (three && (m.find("-pro") != std::string::npos || m.find("pro-latest") != std::string::npos)) {
    return GeminiClass::ThreePro;
  }
  if (three) return GeminiClass::Three;
  if (m.find("gemini-2.5-pro") != std::string::npos) return GeminiClass::TwoFivePro;
  return GeminiClass::Other;
}

}  // namespace

void apply_openrouter_route(json& body, const std::optional<OpenRouterRoutePreference>& route) {
  if (!route) return;
  std::string_view mode = route->mode ? trim(*route->mode) : std::string_view("auto");
  if (mode.empty() || mode == "auto") return;
  if (!route->provider_tag) return;
  std::string_view tag = trim(*route->provider_tag);
  if (tag.empty() || !body.is_object()) return;
  json& provider = body["provider"];
  if (!provider.is_object()) provider = json::object();
  if (mode == "prefer") {
    provider.erase("only");
    provider["order"] = json::array({tag});
    provider["allow_fallbacks"] = true;
  } else if (mode == "only") {
    provider.erase("order");
    provider["only"] = json::array({tag});
    provider["allow_fallbacks"] = false;
  }
}

void disable_openrouter_reasoning(json& body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLowestEffort{{
      {"x-ai/grok-4.5", "low"},
      {"grok-4.5", "low"},
      {"google/gemini-3.5-flash", "minimal"},
      {"google/gemini-3.1-pro-preview", "low"},
      {"google/gemini-3.1-pro-preview-customtools", "low"},
  }};
  std::string model;
  if (auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
  std::string_view name = model;
  name = trim(name.substr(0, name.find(':')));
  for (const auto& [listed, effort] : kLowestEffort) {
    if (name == listed) {
      body["reasoning"] = {{"effort", effort}, {"exclude", true}};
      return;
    }
  }
  body["reasoning"] = {{"effort", "none"}};
}

void disable_deepseek_thinking(json& body) {
  body["thinking"] = {{"type", "disabled"}};
  body.erase("reasoning_content");
}

bool is_openai_reasoning_model(std::string_view model) {
  std::string m = ascii_lower(model);
  return m.starts_with("gpt-5") || m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4");
}

std::string_view openai_reasoning_effort_for_disabled_mode(std::string_view model) {
  std::string m = ascii_lower(model);
  if (unicode_text::count_chars(m) >= 9 && m.starts_with("gpt-5-pro")) return "high";
  if (unicode_text::count_chars(m) < 6) return "minimal";
  constexpr std::string_view kDotted = "gpt-5.";
  if (m.starts_with(kDotted)) {
    std::uint64_t version = 0;
    for (std::size_t i = kDotted.size(); i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) {
      version = version * 10 + static_cast<std::uint64_t>(m[i] - '0');
      if (version > 0xFFFFFFFFull) {  // an overflowing number counts 0
        version = 0;
        break;
      }
    }
    return version > 0 ? "none" : "minimal";
  }
  return "minimal";
}

void apply_openai_responses_generation_config(json& body, std::string_view model, std::string_view effort,
                                              double temperature) {
  if (is_openai_reasoning_model(model)) {
    body.erase("temperature");
    body["reasoning"] = {{"effort", effort}};
    body["text"] = {{"verbosity", "low"}};
  } else {
    body["temperature"] = temperature;
  }
}

std::string chat_completions_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with(kChatCompletionsSuffix)) return std::string(base);
  return std::string(base) + std::string(kChatCompletionsSuffix);
}

std::string minimax_chat_completions_url(std::string_view base) { return chat_completions_url(base); }

std::string responses_url(std::string_view base) {
  constexpr std::string_view kResponses = "/responses";
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with(kResponses)) return std::string(base);
  if (base.ends_with(kChatCompletionsSuffix)) base.remove_suffix(kChatCompletionsSuffix.size());
  return std::string(base) + std::string(kResponses);
}

void apply_fast_service_tier(json& body, const std::optional<std::string>& tier) {
  if (tier && trim(*tier) == "fast") body["service_tier"] = "fast";
}

void apply_minimax_chat_parameters(json& body, std::string_view model) {
  if (auto it = body.find("max_tokens"); it != body.end()) {
    json value = std::move(*it);
    body.erase(it);
    body["max_completion_tokens"] = std::move(value);
  }
  if (ascii_lower(trim(model)) == "minimax-m3") body["thinking"] = {{"type", "disabled"}};
  if (auto it = body.find("temperature"); it != body.end() && it->is_number()) {
    *it = std::clamp(it->get<double>(), 0.0, 2.0);
  }
}

json gemini_thinking_config_for_model(std::string_view model) {
  switch (gemini_class(model)) {
    case GeminiClass::ThreePro: return {{"includeThoughts", false}, {"thinkingLevel", "LOW"}};
    case GeminiClass::Three: return {{"includeThoughts", false}, {"thinkingLevel", "MINIMAL"}};
    case GeminiClass::TwoFivePro: return {{"includeThoughts", false}};
    case GeminiClass::Other: break;
  }
  return {{"includeThoughts", false}, {"thinkingBudget", 0}};
}

double gemini_effective_temperature_for_model(std::string_view model, double requested) {
  return gemini_class(model) == GeminiClass::ThreePro ? 1.0 : requested;
}

std::uint32_t gemini_effective_max_output_tokens_for_model(std::string_view model, std::uint32_t requested) {
  switch (gemini_class(model)) {
    case GeminiClass::ThreePro: return std::max<std::uint32_t>(requested, 32768);
    case GeminiClass::Three: return std::max<std::uint32_t>(requested, 8192);
    default: return requested;
  }
}

std::optional<std::string_view> xai_reasoning_effort_for_lowest_mode(std::string_view model) {
  return config::llm_catalog::xai_lowest_effort(model);
}

Result<std::string> model_id_path(std::string_view model) {
  if (model.empty()) return fail("Model ID is empty");
  std::string out;
  std::string_view rest = model;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return fail("Model ID contains an invalid path segment");
    out += percent_encoding::encode_path_segment(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace net
