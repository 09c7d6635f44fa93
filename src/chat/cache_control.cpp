#include "chat/cache_control.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "base/logging.hpp"
#include "config/llm_catalog.hpp"

namespace chat::cache_control {

using nlohmann::json;

namespace {

const json& mark() {
  static const json m = {{"type", "ephemeral"}};
  return m;
}

// A text turned into a one-block list carrying the mark.
json marked_text(const json& text) { return json::array({{{"type", "text"}, {"text", text}, {"cache_control", mark()}}}); }

void mark_last_object(json& array) {
  if (array.is_array() && !array.empty() && array.back().is_object()) array.back()["cache_control"] = mark();
}

void apply_anthropic(json& body) {
  if (auto tools = body.find("tools"); tools != body.end()) mark_last_object(*tools);
  if (auto system = body.find("system"); system != body.end()) {
    if (system->is_string()) {
      *system = marked_text(*system);
    } else {
      mark_last_object(*system);
    }
  }
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || *role != "user") continue;
    if (auto content = it->find("content"); content != it->end()) {
      if (content->is_string()) {
        *content = marked_text(*content);
      } else {
        mark_last_object(*content);
      }
    }
    return;
  }
}

}  // namespace

ProviderFamily family_from_provider(std::string_view provider) {
  switch (config::llm_catalog::cache_of(provider)) {
    case config::llm_catalog::Cache::Anthropic: return ProviderFamily::Anthropic;
    case config::llm_catalog::Cache::Gemini: return ProviderFamily::Gemini;
    case config::llm_catalog::Cache::OpenAiCompatible: break;
  }
  return ProviderFamily::OpenAiCompatible;
}

void apply(std::string_view provider, std::string_view cache_key, json& body) {
  switch (family_from_provider(provider)) {
    case ProviderFamily::OpenAiCompatible:
      if (body.is_object() && !body.contains("prompt_cache_key")) body["prompt_cache_key"] = std::string(cache_key);
      return;
    case ProviderFamily::Gemini:
      logging::debug("[Chat:cache_control] Gemini cached content not yet wired up; sending request without cache "
                     "annotations");
      return;
    case ProviderFamily::Anthropic:
      if (body.is_object()) apply_anthropic(body);
      return;
  }
}

}  // namespace chat::cache_control
