#include "ai/providers/clients.hpp"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "ai/providers/claude.hpp"
#include "ai/providers/gemini.hpp"
#include "ai/providers/ollama.hpp"
#include "ai/providers/openai_compatible.hpp"
#include "ai/providers/quenlark.hpp"
#include "ai/providers/quenlark_member.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "net/ai_chat.hpp"
#include "net/model_family.hpp"

namespace ai::providers {

namespace {

using corrector::CorrectionClient;
using corrector::CorrectorProvider;
using nlohmann::json;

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

// --- the rows: the names, the texts and the answer readers of each client;
// the request itself is formed by the family's catalogue row ---

using F = config::llm_catalog::Families;

constexpr ClientRow kOpenAICompatible{
    .family = F::OpenAICompatible,
    .names = {"OpenAI Compatible", "OpenAI Compatible API", "OpenAICompatible", "openai_compatible"},
    .http_route = [](std::string_view base) { return openai_compatible::proxy_provider_for_endpoint(base); },
};

constexpr ClientRow kCustomApi{
    .family = F::CustomApi,
    .names = {"Custom API", "Custom API", "Custom API", "custom_api"},
    .missing_endpoint = "Missing Custom API URL",
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kOpenRouter{
    .family = F::OpenRouter,
    .names = {"OpenRouter", "OpenRouter API", "OpenRouter", "openrouter"},
    .missing_key = "Missing OpenRouter API Key",
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kSiliconflow{
    .family = F::Siliconflow,
    .names = {"SiliconFlow", "SiliconFlow API", "SiliconFlow", "siliconflow"},
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kAzureOpenAI{
    .family = F::AzureOpenAI,
    .names = {"Azure OpenAI", "Azure OpenAI API", "Azure OpenAI", "azure_openai"},
    .missing_key = "Missing Azure OpenAI API Key",
    .missing_endpoint = "Missing Azure OpenAI Endpoint",
    .request_log = "[AI] {name} request to {url} with deployment {model}, function_call={function_call}",
    .payload_log = false,
    .body_log = false,
};

// The maker's API signs its exact body with the build's key: its request is its own.
constexpr ClientRow kQuenlark{
    .family = F::Quenlark,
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
    .family = F::Kimi,
    .names = {"Kimi", "Kimi API", "Kimi", "kimi"},
    .missing_key = "Missing Kimi API Key",
};

constexpr ClientRow kMimo{
    .family = F::Mimo,
    .names = {"MiMo", "MiMo API", "MiMo", "mimo"},
    .missing_key = "Missing MiMo API Key",
    .payload_log = false,
    .body_log = false,
};

// The token plan's keys are good at its own host only: without an endpoint
// its requests go there, where the assistant's and the chat's go too.
constexpr ClientRow kMimoTokenPlan = [] {
  ClientRow row = kMimo;
  row.family = F::MimoTokenPlan;
  return row;
}();

constexpr ClientRow kQwen{
    .family = F::Qwen,
    .names = {"Qwen", "Qwen API", "Qwen", "qwen"},
    .missing_key = "Missing Qwen API Key",
};

constexpr ClientRow kZhipu{
    .family = F::Zhipu,
    .names = {"Zhipu", "Zhipu API", "Zhipu", "zhipu"},
    .missing_key = "Missing Zhipu API Key",
};

constexpr ClientRow kClaude{
    .family = F::Claude,
    .names = {"Claude", "Claude API", "Claude", "claude"},
    .missing_key = "Missing Claude API Key",
    .extract = claude_extract,
    .usage = claude::ClaudeProvider::extract_usage,
    .request_log = "[AI] {name} request to {url} with model {model}, tool_use={function_call}",
};

constexpr ClientRow kGemini{
    .family = F::Gemini,
    .names = {"Gemini", "Gemini API", "Gemini", "gemini"},
    .missing_key = "Missing Gemini API Key",
    .extract = gemini_extract,
    .usage = gemini::GeminiProvider::extract_usage,
    .request_log = "[AI] {name} request to {base} with model {model}, function_call={function_call}",
};

constexpr ClientRow kOllama{
    .family = F::Ollama,
    .names = {"Ollama", "Ollama API", "Ollama", "ollama"},
    .usage = ollama::usage_of,
};

constexpr ClientRow kLmStudio{
    .family = F::LmStudio,
    .names = {"LM Studio", "LM Studio API", "LM Studio", "lm_studio"},
    .payload_log = false,
    .body_log = false,
};

constexpr ClientRow kMinimax{
    .family = F::Minimax,
    .names = {"MiniMax", "MiniMax API", "MiniMax", "minimax"},
    .missing_key = "Missing MiniMax API Key",
    .check_answer = minimax_check,
};

constexpr ClientRow kDeepSeek{
    .family = F::DeepSeek,
    .names = {"DeepSeek", "DeepSeek API", "DeepSeek", "deepseek"},
    .missing_key = "Missing DeepSeek API Key",
};

constexpr ClientRow kOpenAI{
    .family = F::OpenAI,
    .names = {"OpenAI", "OpenAI API", "OpenAI", "openai"},
    .missing_key = "Missing OpenAI API Key",
};

constexpr ClientRow kVolcengine{
    .family = F::Volcengine,
    .names = {"Volcengine", "Volcengine API", "Volcengine", "volcengine"},
    .missing_key = "Missing Volcengine API Key",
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
