#pragma once
// What the speech path asks the configuration about the selected speech
// service. Pure reads except load_dictionary_hotword_terms (the dictionary
// file) and selectable_asr_providers (the session lock).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/volcengine_asr.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/store/app_state.hpp"

namespace config {

inline constexpr const char* kMemberAsrDefaultModel = "plinva-asr";
inline constexpr const char* kDashScopeRealtimeEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime";
inline constexpr const char* kDashScopeInferenceEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/inference/";

// The Volcengine speech credentials: an API key, or an App ID with an access token.
using VolcengineAuth = asr::cloud::volcengine_asr::VolcengineAuth;

// (provider id, model id) for history records and logs.
std::pair<std::string, std::optional<std::string>> current_asr_provider_and_model(const config::AppConfig& config);
std::string current_member_asr_model(const config::AppConfig& config);

bool mimo_asr_uses_token_plan(const config::MimoAsrConfig& mimo);
std::optional<std::string_view> mimo_asr_api_key(const config::MimoAsrConfig& mimo);
std::string_view mimo_asr_endpoint(const config::MimoAsrConfig& mimo);

std::string aliyun_endpoint_for_model(const std::optional<std::string>& configured, std::string_view model);
bool aliyun_asr_model_is_realtime(std::string_view model);
bool elevenlabs_asr_model_is_realtime(std::string_view model);

Result<VolcengineAuth> volcengine_auth_from_config(const config::VolcengineAsrConfig& section);
bool has_volcengine_auth(const config::VolcengineAsrConfig& section);

const config::CustomAsrProviderConfig* find_custom_asr_provider(const config::AppConfig& config,
                                                                std::string_view id);
bool custom_asr_provider_ready(const config::CustomAsrProviderConfig& provider);

// Hotwords from the user dictionary; empty when it cannot be read.
std::vector<std::string> load_dictionary_hotword_terms();

// Whether the signed-in user holds a lab feature.
bool has_lab_feature_grant(const config::AppConfig& config, std::string_view feature);

// The speech services offered to the user, in display order; StepFun only
// for a signed-in session with its lab grant. Takes the configuration lock,
// then the session lock.
std::vector<std::string> selectable_asr_providers(config::AppState& state);

}  // namespace config
