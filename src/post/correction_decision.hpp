#pragma once
// The small decisions about AI correction that dictation, the voice assistant
// and the retry of a stored recording share: whether a correction request
// follows recognition, which model a provider uses when none is configured,
// how long an assistant run may take, which trace id goes to the member
// service, and the few readers of the application state the dictation uses.
// Thread-safe: pure functions, or one state cell read per call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/corrector.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/store/app_state.hpp"
#include "memory/storage.hpp"
#include "recording/session.hpp"

namespace post {

inline constexpr std::uint64_t kAiChatTimeoutSecs = 600;
inline constexpr std::uint64_t kLongAiChatTimeoutSecs = 900;  // local Codex and the member service

// Correction is on, a usable provider is selected, and it is not the member
// service (which corrects on its side, or not at all for this trigger).
bool should_run_ai_correction_after_asr(const config::AppConfig& config, std::string_view trigger_source);

// `configured` when present (even empty), else the provider's default model.
std::string default_correction_model_for_provider(const std::optional<std::string>& configured,
                                                  ai::corrector::CorrectorProvider provider);

std::uint64_t processing_timeout_secs_for_ai_chat_provider(std::string_view provider_id);

// Only for the member service: the given trace id trimmed, else a new UUID v4.
std::optional<std::string> member_api_trace_for_provider(std::string_view provider_id,
                                                         const std::optional<std::string>& trace_id);

// The content of a loaded core-memory file, or the load error.
Result<std::string> core_memory_content(const Result<memory::storage::MemoryFile>& loaded);

// A speech service id with its model, as history records keep them.
using AsrProviderModel = std::pair<std::string, std::optional<std::string>>;

// The speech service and model of the configuration in force.
AsrProviderModel configured_asr_provider_and_model(const config::AppState& state);
std::optional<AsrProviderModel> first_present_pair(std::optional<AsrProviderModel> first,
                                                   std::optional<AsrProviderModel> second);
// The configured input device, "system" when none is set.
std::string input_device_name(const config::AppConfig& config);
// A copy of the current voice-input record slot (the slot keeps its id).
std::optional<std::string> current_voice_input_record_id(const recording::Session& session);

}  // namespace post
