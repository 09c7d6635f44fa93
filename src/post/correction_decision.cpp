#include "post/correction_decision.hpp"

#include <array>

#include "agent/codex_runtime.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/store/asr_accessors.hpp"
#include "config/store/provider_accessors.hpp"

using config::ai_correction_enabled;
using config::current_asr_provider_and_model;
using config::is_member_ai_correction_for_input;
using config::kMemberCorrectionDefaultModel;
using config::kMemberProviderId;
using config::selected_ai_correction_provider;

namespace post {

namespace {

using Kind = ai::corrector::CorrectorProvider;

struct DefaultModel {
  Kind::Value kind;
  std::string_view model;
};
// Kinds not listed (the maker's API, the custom API, LM Studio) have no default.
constexpr std::array<DefaultModel, 19> kDefaultModels = {{
    {Kind::Volcengine, "doubao-seed-2-0-lite-260428"},
    {Kind::OpenAI, "gpt-5.4-mini"},
    {Kind::Zhipu, "glm-5"},
    {Kind::DeepSeek, "deepseek-v4-flash"},
    {Kind::Qwen, "qwen3.6-flash"},
    {Kind::Ollama, "llama3.2"},
    {Kind::LocalCodex, "gpt-5.5:low"},
    {Kind::Kimi, "kimi-k2.6"},
    {Kind::Minimax, "MiniMax-M3"},
    {Kind::MinimaxTokenPlan, "MiniMax-M3"},
    {Kind::Siliconflow, "deepseek-ai/DeepSeek-V3.2"},
    {Kind::OpenAICompatible, "llama-3.3-70b-versatile"},
    {Kind::OpenRouter, "openai/gpt-4o-mini"},
    {Kind::QuenlarkMember, kMemberCorrectionDefaultModel},
    {Kind::Gemini, "gemini-3.5-flash"},
    {Kind::Claude, "claude-sonnet-4-6"},
    {Kind::AzureOpenAI, "gpt-4o-mini"},
    {Kind::Mimo, "mimo-v2.5"},
    {Kind::MimoTokenPlan, "mimo-v2.5"},
}};

}  // namespace

bool should_run_ai_correction_after_asr(const config::AppConfig& config, std::string_view trigger_source) {
  if (!ai_correction_enabled(config)) return false;
  auto provider = selected_ai_correction_provider(config);
  if (!provider) return false;
  if (is_member_ai_correction_for_input(config, trigger_source)) return false;
  return *provider != kMemberProviderId;
}

std::string default_correction_model_for_provider(const std::optional<std::string>& configured,
                                                  ai::corrector::CorrectorProvider provider) {
  if (configured) return *configured;
  for (const auto& row : kDefaultModels) {
    if (row.kind == provider.value) return std::string(row.model);
  }
  return {};
}

std::uint64_t processing_timeout_secs_for_ai_chat_provider(std::string_view provider_id) {
  if (agent::codex_runtime::is_local_codex_provider(provider_id) || provider_id == kMemberProviderId) {
    return kLongAiChatTimeoutSecs;
  }
  return kAiChatTimeoutSecs;
}

std::optional<std::string> member_api_trace_for_provider(std::string_view provider_id,
                                                         const std::optional<std::string>& trace_id) {
  if (provider_id != kMemberProviderId) return std::nullopt;
  if (trace_id) {
    std::string_view trimmed = unicode_text::trim(*trace_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return random_id::uuid_v4();
}

Result<std::string> core_memory_content(const Result<memory::storage::MemoryFile>& loaded) {
  if (!loaded) return fail(loaded.error());
  return loaded->content;
}

AsrProviderModel configured_asr_provider_and_model(const config::AppState& state) {
  return state.config->with([](config::AppConfig& c) { return current_asr_provider_and_model(c); });
}

std::optional<AsrProviderModel> first_present_pair(std::optional<AsrProviderModel> first,
                                                   std::optional<AsrProviderModel> second) {
  return first ? std::move(first) : std::move(second);
}

std::string input_device_name(const config::AppConfig& config) { return config.audio_device.value_or("system"); }

std::optional<std::string> current_voice_input_record_id(const recording::Session& session) {
  return session.current_voice_input_record_id->get();
}

}  // namespace post
