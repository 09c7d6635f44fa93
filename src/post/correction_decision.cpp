#include "post/correction_decision.hpp"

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
  // The member service corrects with its own fast model, not the assistant's.
  if (provider == ai::corrector::CorrectorProvider::QuenlarkMember) return std::string(kMemberCorrectionDefaultModel);
  return std::string(config::llm_catalog::family_model(provider.value));
}

std::uint64_t processing_timeout_secs_for_ai_chat_provider(std::string_view provider_id) {
  if (config::llm_catalog::is_local_codex(provider_id) || provider_id == kMemberProviderId) {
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
