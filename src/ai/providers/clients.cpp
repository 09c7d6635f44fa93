#include "ai/providers/clients.hpp"

#include <fmt/core.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "ai/providers/claude.hpp"
#include "ai/providers/gemini.hpp"
#include "ai/providers/ollama.hpp"
#include "ai/providers/openai.hpp"
#include "ai/providers/openai_compatible.hpp"
#include "ai/providers/quenlark.hpp"
#include "ai/providers/quenlark_member.hpp"
#include "ai/providers/volcengine.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "base/percent_encoding.hpp"
#include "config/asr_config.hpp"
#include "config/store/ai_presets.hpp"
#include "net/ai_chat.hpp"
#include "net/model_family.hpp"

namespace ai::providers {

namespace {

using corrector::CorrectionClient;
using corrector::CorrectorProvider;
using nlohmann::json;
using config::llm_catalog::Thinking;
namespace presets = config::ai_correction;

// --- URL rules ---

std::string chat_completions_url(std::string_view base, const CorrectorConfig&) {
  return openai_compatible::chat_completions_url(base);
}

std::string trimmed_chat_completions(std::string_view base, const CorrectorConfig&) {
  return fmt::format("{}/chat/completions", without_trailing_slashes(base));
}

// ---- bodies ---

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

json plain_chat_body(const CorrectionRequest& r) { return chat_body(r); }

json openai_compatible_body(const CorrectionRequest& r) {
  json body = chat_body(r);
  if (const auto& effort = r.settings.reasoning_effort; effort && !effort->empty()) body["reasoning_effort"] = *effort;
  return body;
}

// The chat-completions body with a thinking switch the assistant's and the
// chat's requests share.
json switched_body(const CorrectionRequest& r, Thinking thinking, ChatShape shape = {}) {
  json body = chat_body(r, shape);
  ai_chat::apply_thinking_switch(body, thinking, r.settings.model);
  return body;
}

json openrouter_body(const CorrectionRequest& r) {
  json body = switched_body(r, Thinking::OpenRouter);
  net::apply_openrouter_route(body, r.settings.openrouter_route);
  return body;
}

json siliconflow_body(const CorrectionRequest& r) {
  json body = chat_body(r);
  body["enable_thinking"] = false;
  return body;
}

json azure_body(const CorrectionRequest& r) { return chat_body(r, {.model = false}); }

json kimi_body(const CorrectionRequest& r) {
  json body = chat_body(r);
  const std::string& model = r.settings.model;
  // These models accept only their own temperature once thinking is off.
  if (contains(model, "k2.5") || contains(model, "k2.6")) {
    body["temperature"] = static_cast<double>(0.6f);
    body["thinking"] = thinking_disabled();
  }
  return body;
}

json mimo_body(const CorrectionRequest& r) {
  return switched_body(r, Thinking::Disabled, {.content_parts = false, .forced_tool = false});
}

json qwen_body(const CorrectionRequest& r) { return switched_body(r, Thinking::Qwen3); }

// The temperature to one decimal place, from the exact value of the 32-bit
// float (ties to even); not a finite number stays so (null on the wire).
json one_decimal(float temperature) {
  if (!std::isfinite(temperature)) return nullptr;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(temperature));
  return std::strtod(text, nullptr);
}

json zhipu_body(const CorrectionRequest& r) {
  json body = switched_body(r, Thinking::Disabled, {.max_tokens = false, .content_parts = false, .forced_tool = false});
  body["temperature"] = one_decimal(r.temperature);
  return body;
}

json lm_studio_body(const CorrectionRequest& r) { return switched_body(r, Thinking::Think); }

json minimax_body(const CorrectionRequest& r) { return switched_body(r, Thinking::Minimax); }

json deepseek_body(const CorrectionRequest& r) {
  json body = switched_body(r, Thinking::DeepSeek);
  logging::debug("[AI] DeepSeek thinking mode disabled for model: {}", r.settings.model);
  return body;
}

json openai_body(const CorrectionRequest& r) {
  return openai::build_responses_payload(r.settings.model, r.system_prompt, r.text, r.temperature, r.max_tokens,
                                         r.use_function_call);
}

json volcengine_body(const CorrectionRequest& r) {
  return volcengine::build_volcengine_chat_payload(r.settings, r.system_prompt, r.text, r.temperature, r.max_tokens,
                                                   r.use_function_call);
}

// --- headers ---

Result<net::HttpHeaders> no_headers(const CorrectorConfig&, std::string_view) {
  return net::HttpHeaders{};
}

Result<net::HttpHeaders> azure_key(const CorrectorConfig& settings, std::string_view) {
  return net::HttpHeaders{{"api-key", settings.api_key.value_or(""), true}};
}

// --- answer checks ---

// MiniMax's own status record and sensitivity flag.
std::optional<corrector::CorrectionError> minimax_check(const json& answer) {
  if (const json* base_resp = member(answer, "base_resp")) {
    const json* code = member(*base_resp, "status_code");
    if (auto value = code ? signed_integer(*code) : std::nullopt; value && *value != 0) {
      const json* message = member(*base_resp, "status_msg");
      return corrector::correction_error(
                 fmt::format("MiniMax API error (code {}): {}", *value,
                             message && message->is_string() ? message->get<std::string>() : "unknown error"))
          .error();
    }
  }
  if (const json* sensitive = member(answer, "output_sensitive"); sensitive && sensitive->is_boolean() && sensitive->get<bool>()) {
    return corrector::correction_error(corrector::FailureKind::ContentRefused, "MiniMax content filtered (output_sensitive)")
        .error();
  }
  return std::nullopt;
}

net::ExtractedResponse claude_extract(const json& answer, bool use_function_call) {
  return claude::ClaudeProvider::extract_text_from_response(answer, use_function_call).as_extracted();
}

net::ExtractedResponse gemini_extract(const json& answer, bool use_function_call) {
  return gemini::GeminiProvider::extract_text_from_response(answer, use_function_call).as_extracted();
}

// --- the rows ---

constexpr ClientRow kOpenAICompatible{
    .names = {"OpenAI Compatible", "OpenAI Compatible API", "OpenAICompatible", "openai_compatible"},
    .default_base = presets::kOpenAiCompatiblePlaceholderBase,
    .url = chat_completions_url,
    .body = openai_compatible_body,
    .http_route = [](std::string_view base) { return openai_compatible::proxy_provider_for_endpoint(base); },
};

constexpr ClientRow kCustomApi{
    .names = {"Custom API", "Custom API", "Custom API", "custom_api"},
    .missing_endpoint = "Missing Custom API URL",
    .url = [](std::string_view base, const CorrectorConfig&) { return std::string(without_trailing_slashes(base)); },
    .body = plain_chat_body,
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kOpenRouter{
    .names = {"OpenRouter", "OpenRouter API", "OpenRouter", "openrouter"},
    .missing_key = "Missing OpenRouter API Key",
    .default_base = presets::kOpenRouterBase,
    .url = trimmed_chat_completions,
    .body = openrouter_body,
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kSiliconflow{
    .names = {"SiliconFlow", "SiliconFlow API", "SiliconFlow", "siliconflow"},
    .default_base = presets::kSiliconflowBase,
    .url = append_chat_completions,
    .body = siliconflow_body,
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kAzureOpenAI{
    .names = {"Azure OpenAI", "Azure OpenAI API", "Azure OpenAI", "azure_openai"},
    .missing_key = "Missing Azure OpenAI API Key",
    .missing_endpoint = "Missing Azure OpenAI Endpoint",
    // The deployment and the version are the user's texts: escaped, so that
    // neither can change the path or add query members.
    .url =
        [](std::string_view base, const CorrectorConfig& s) {
          return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", without_trailing_slashes(base),
                             percent_encoding::encode_path_segment(s.model),
                             percent_encoding::encode_path_segment(s.api_version.value_or("2024-12-01-preview")));
        },
    .headers = azure_key,
    .body = azure_body,
    .request_log = "[AI] {name} request to {url} with deployment {model}, function_call={function_call}",
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kQuenlark{
    .names = {"Quenlark", "Quenlark API", "Quenlark", "quenlark"},
    .missing_key = quenlark::kMissingKey,
    .default_base = edition::kMakerApiBaseUrl,
    .fixed_base = true,
    .url = [](std::string_view base, const CorrectorConfig&) { return fmt::format("{}{}", base, quenlark::kSignedPath); },
    .headers = quenlark::request_headers,
    .body = quenlark::build_payload,
    .error_member_check = false,
    .check_answer = quenlark::check_service_code,
    .extract = quenlark::extract_text,
    .request_log = "[AI] {name} request to {url}, function_call={function_call}",
};

constexpr ClientRow kKimi{
    .names = {"Kimi", "Kimi API", "Kimi", "kimi"},
    .missing_key = "Missing Kimi API Key",
    .default_base = presets::kKimiBase,
    .url = append_chat_completions,
    .body = kimi_body,
};

constexpr ClientRow kMimo{
    .names = {"MiMo", "MiMo API", "MiMo", "mimo"},
    .missing_key = "Missing MiMo API Key",
    .default_base = config::kMimoApiBase,
    .url = append_chat_completions,
    .body = mimo_body,
    .payload_log = false,
    .body_log = false,
};

// The token plan's keys are good at its own host only: without an endpoint
// its requests go there, where the assistant's and the chat's go too.
constexpr ClientRow kMimoTokenPlan = [] {
  ClientRow row = kMimo;
  row.default_base = config::kMimoTokenPlanBase;
  return row;
}();

constexpr ClientRow kQwen{
    .names = {"Qwen", "Qwen API", "Qwen", "qwen"},
    .missing_key = "Missing Qwen API Key",
    .default_base = presets::kQwenBase,
    .url = append_chat_completions,
    .body = qwen_body,
};

constexpr ClientRow kZhipu{
    .names = {"Zhipu", "Zhipu API", "Zhipu", "zhipu"},
    .missing_key = "Missing Zhipu API Key",
    .default_base = presets::kZhipuBase,
    .url = append_chat_completions,
    .body = zhipu_body,
};

constexpr ClientRow kClaude{
    .names = {"Claude", "Claude API", "Claude", "claude"},
    .missing_key = "Missing Claude API Key",
    .default_base = presets::kClaudeBase,
    .url = [](std::string_view base, const CorrectorConfig&) { return fmt::format("{}/messages", base); },
    .headers = claude::messages_headers,
    .body = claude::build_messages_payload,
    .extract = claude_extract,
    .usage = claude::ClaudeProvider::extract_usage,
    .request_log = "[AI] {name} request to {url} with model {model}, tool_use={function_call}",
};

constexpr ClientRow kGemini{
    .names = {"Gemini", "Gemini API", "Gemini", "gemini"},
    .missing_key = "Missing Gemini API Key",
    .default_base = presets::kGeminiBase,
    .url = gemini::generate_content_url,
    .headers = gemini::key_headers,
    .body = gemini::build_generate_content_payload,
    .extract = gemini_extract,
    .usage = gemini::GeminiProvider::extract_usage,
    .request_log = "[AI] {name} request to {base} with model {model}, function_call={function_call}",
};

constexpr ClientRow kOllama{
    .names = {"Ollama", "Ollama API", "Ollama", "ollama"},
    .default_base = presets::kOllamaBase,
    .url = [](std::string_view base, const CorrectorConfig&) { return fmt::format("{}/api/chat", base); },
    .headers = no_headers,
    .body = ollama::build_chat_payload,
    .usage = ollama::usage_of,
};

constexpr ClientRow kLmStudio{
    .names = {"LM Studio", "LM Studio API", "LM Studio", "lm_studio"},
    .default_base = presets::kLmStudioBase,
    .url = append_chat_completions,
    .body = lm_studio_body,
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kMinimax{
    .names = {"MiniMax", "MiniMax API", "MiniMax", "minimax"},
    .missing_key = "Missing MiniMax API Key",
    .default_base = presets::kMinimaxChinaBase,
    .url = [](std::string_view base, const CorrectorConfig&) { return net::minimax_chat_completions_url(base); },
    .body = minimax_body,
    .check_answer = minimax_check,
};

constexpr ClientRow kDeepSeek{
    .names = {"DeepSeek", "DeepSeek API", "DeepSeek", "deepseek"},
    .missing_key = "Missing DeepSeek API Key",
    .default_base = presets::kDeepSeekBase,
    .url = append_chat_completions,
    .body = deepseek_body,
};

constexpr ClientRow kOpenAI{
    .names = {"OpenAI", "OpenAI API", "OpenAI", "openai"},
    .missing_key = "Missing OpenAI API Key",
    .default_base = presets::kOpenAiBase,
    .url = [](std::string_view base, const CorrectorConfig&) { return openai::responses_url(base); },
    .body = openai_body,
};

constexpr ClientRow kVolcengine{
    .names = {"Volcengine", "Volcengine API", "Volcengine", "volcengine"},
    .missing_key = "Missing Volcengine API Key",
    .default_base = presets::kVolcengineArkBase,
    // The base is used as configured: a trailing "/" is the user's to keep.
    .url = append_chat_completions,
    .body = volcengine_body,
};

struct KindRow {
  CorrectorProvider::Value kind;
  const ClientRow* row;
};

// Kinds that share a client appear once each; a shared client may start from another base.
constexpr std::array<KindRow, 20> kRows{{
    {CorrectorProvider::Volcengine, &kVolcengine},
    {CorrectorProvider::OpenAI, &kOpenAI},
    {CorrectorProvider::Zhipu, &kZhipu},
    {CorrectorProvider::DeepSeek, &kDeepSeek},
    {CorrectorProvider::Qwen, &kQwen},
    {CorrectorProvider::Ollama, &kOllama},
    {CorrectorProvider::Kimi, &kKimi},
    {CorrectorProvider::Minimax, &kMinimax},
    {CorrectorProvider::MinimaxTokenPlan, &kMinimax},
    {CorrectorProvider::Siliconflow, &kSiliconflow},
    {CorrectorProvider::OpenAICompatible, &kOpenAICompatible},
    {CorrectorProvider::OpenRouter, &kOpenRouter},
    {CorrectorProvider::Quenlark, &kQuenlark},
    {CorrectorProvider::Gemini, &kGemini},
    {CorrectorProvider::Claude, &kClaude},
    {CorrectorProvider::AzureOpenAI, &kAzureOpenAI},
    {CorrectorProvider::CustomApi, &kCustomApi},
    {CorrectorProvider::LmStudio, &kLmStudio},
    {CorrectorProvider::Mimo, &kMimo},
    {CorrectorProvider::MimoTokenPlan, &kMimoTokenPlan},
}};

}  // namespace

const ClientRow* builtin_client_row(CorrectorProvider provider) {
  for (const auto& [kind, row] : kRows) {
    if (provider == kind) return row;
  }
  return nullptr;
}

std::shared_ptr<const CorrectionClient> builtin_correction_client(CorrectorProvider provider,
                                                                  std::shared_ptr<net::Network> network,
                                                                  quenlark_member::SessionTokenSource session_token) {
  if (provider == CorrectorProvider::QuenlarkMember) {
    return std::make_shared<const quenlark_member::MemberCorrectionClient>(std::move(network), std::move(session_token));
  }
  if (const ClientRow* row = builtin_client_row(provider)) return std::make_shared<const TableClient>(*row, std::move(network));
  return nullptr;
}

corrector::Corrector::Clients builtin_correction_clients(std::shared_ptr<net::Network> network,
                                                         quenlark_member::SessionTokenSource session_token) {
  corrector::Corrector::Clients clients;
  for (std::size_t kind = 0; kind < CorrectorProvider::kCount; ++kind) {
    clients[kind] = builtin_correction_client({static_cast<CorrectorProvider::Value>(kind)}, network, session_token);
  }
  return clients;
}

}  // namespace ai::providers
