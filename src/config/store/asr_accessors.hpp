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

#include "base/lifetime.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/asr_catalog.hpp"
#include "config/store/app_state.hpp"

namespace config {

inline constexpr const char* kDashScopeRealtimeEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime";
inline constexpr const char* kDashScopeInferenceEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/inference/";

// The Volcengine speech credentials (`VolcengineAuth`: an API key, or an App
// ID with an access token) and the readers of the sections (the MiMo key, the
// custom services, the member model, the realtime models) are the
// catalogue's (config/asr_catalog).

// (provider id, model id) for history records and logs.
std::pair<std::string, std::optional<std::string>> current_asr_provider_and_model(const config::AppConfig& config);

std::string_view mimo_asr_endpoint(const config::MimoAsrConfig& mimo PLINVA_LIFETIMEBOUND);

std::string aliyun_endpoint_for_model(const std::optional<std::string>& configured, std::string_view model);

// Hotwords from the user dictionary; empty when it cannot be read.
std::vector<std::string> load_dictionary_hotword_terms();

// Whether the signed-in user holds a lab feature.
bool has_lab_feature_grant(const config::AppConfig& config, std::string_view feature);

// The speech services offered to the user, in display order; StepFun only
// for a signed-in session with its lab grant. Takes the configuration lock,
// then the session lock.
std::vector<std::string> selectable_asr_providers(config::AppState& state);

}  // namespace config
