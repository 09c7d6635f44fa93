#pragma once
// Small pieces the recording flow shares with recognition, post-recognition
// handling and the commands: which triggers belong to the voice assistant, the
// AI-correction switches, error texts, and the short notification tasks.
// Thread-safe: pure functions, or one state cell touched per call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "config/skills/skills.hpp"
#include "config/store/app_state.hpp"
#include "config/store/provider_accessors.hpp"
#include "recording/recording_context.hpp"

namespace recording {

inline constexpr std::string_view kMemberAssistantDefaultModel = "plinva-advanced";
inline constexpr std::uint64_t kAliyunRetrySessionSamples = 880000;
inline constexpr std::string_view kFunAsrRealtimePrefix = "fun-asr-realtime-";
inline constexpr std::string_view kAiCorrectionSuccessEvent = "ai_correction_success";
inline constexpr std::string_view kAllZeroSessionReason = "all_zero_session";
inline constexpr std::string_view kIncompleteCaptureCard = "capture-incomplete";

// On, and a usable correction provider is selected.
bool ai_correction_will_run(const config::AppConfig& config);
bool member_service_in_use(const config::AppConfig& config);
// Base URL of the selected correction provider, for the connection warm-up.
std::optional<std::string> ai_correction_warmup_base_url(const config::AppConfig& config,
                                                         std::string_view maker_api_base_url);
std::string member_assistant_model_or_default(const config::AppConfig& config, std::string_view provider);

// The user message of a Volcengine connection failure: the service's refusal
// of access (`access_denied`, the connection's own kind of failure) in one
// sentence, anything else shortened by `simplify`, the recognition path's own
// shortening of error texts.
std::string format_volcengine_asr_error(std::string_view error, bool access_denied,
                                        const std::function<std::string(std::string_view)>& simplify);

// A fresh cancel for a new voice-assistant run, installed where Escape and
// the cancel command reach it; without a session one nobody else can ask for.
std::stop_source take_agent_cancel_token_for_new_run(const recording::Session* session);

// Sample ranges of the Aliyun retry sessions (16 kHz audio).
std::vector<std::pair<std::uint64_t, std::uint64_t>> aliyun_realtime_retry_session_ranges(std::uint64_t total,
                                                                                          bool single);

std::string apply_remove_trailing_period_setting(std::string text, const config::AppConfig& config);
void clear_current_voice_assistant_record_id(const recording::Session& session, const std::string& id);
// Aborts and forgets the screenshot an assistant recording started.
void clear_voice_assistant_screenshot_prefetch(const recording::Session& session);
// Takes the screenshot an assistant recording started out of its slot (once).
std::optional<std::shared_future<Result<std::filesystem::path>>> take_voice_assistant_screenshot_prefetch(
    const recording::Session& session);
// At every recording start: forgets the previous prefetch, and for an
// assistant trigger with screenshots on starts capturing the focused window
// (else the screen) below the configuration folder, kept in the slot.
void start_voice_assistant_screenshot_prefetch(const AppHandle& app, std::string_view trigger_source,
                                               bool use_screenshot, std::optional<config::FocusInfo> focus);
std::vector<config::skills::SkillEntry> collect_named_voice_input_skills(
    const std::vector<config::skills::SkillEntry>& skills, const std::vector<std::string>& names);

// --- notification tasks (spawned; the handle is for tests) ---
void spawn_member_login_notification(const AppHandle& app);
// "microphone-error" card; with `rebind` the idle audio thread rebuilds its stream.
void spawn_no_speech_notification(const AppHandle& app, std::optional<std::string> detail, bool rebind);
void spawn_assistant_error_notification(const AppHandle& app, std::string type, std::optional<std::string> detail);
// "capture-incomplete" card: the microphone recorded far less than was held.
void spawn_incomplete_capture_card(const AppHandle& app, std::string detail);
void spawn_assistant_not_configured_notification(const AppHandle& app, std::string type);
// Reports the first successful correction of a run ("ai_correction_success");
// the caller holds the once-per-process guard.
void spawn_correction_success_report(const AppHandle& app, std::string model, std::uint64_t latency_ms);
// Takes the assistant's screenshot on its own task; the caller awaits the outcome.
std::shared_future<Result<std::filesystem::path>> spawn_assistant_screenshot(const AppHandle& app,
                                                                          std::optional<config::FocusInfo> focus,
                                                                          std::filesystem::path base_dir);

}  // namespace recording
