#include "recording/recording_helpers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/asr_catalog.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/provider_accessors.hpp"
#include "config/text.hpp"
#include "platform/shell.hpp"
#include "rt/task.hpp"
#include "shell/ui_utils.hpp"

namespace recording {

using config::AppConfig;
using config::ai_correction_enabled;
using config::get_input_assistant_model;
using config::get_provider_endpoint;
using config::kMemberProviderId;
using config::selected_ai_correction_provider;

namespace {

// Shows a card, then hides the overlay unless a recording has started since.
void show_card_then_release_overlay(const RecordingApp& app, std::string_view type,
                                    const std::optional<std::string>& detail, std::string_view failure_line) {
  if (app.shell) {
    if (auto shown = ui_utils::show_notification_window(*app.shell, type, detail, app.aux_time()); !shown) {
      logging::error(fmt::runtime(failure_line), shown.error());
    }
  }
  if (!app.session->is_recording()) recording_detail::hide_overlay(app);
}

// The outcome of a screenshot job: the job sets it; a job that never runs
// (cancelled before it started, refused at the end) leaves a failure, not a
// broken promise, for whoever waits.
struct ShotOutcome {
  std::promise<Result<std::filesystem::path>> promise;
  std::atomic<bool> set{false};
  void deliver(Result<std::filesystem::path> value) {
    if (!set.exchange(true)) promise.set_value(std::move(value));
  }
  ~ShotOutcome() { deliver(fail("The screenshot was not taken")); }
};

Result<std::filesystem::path> capture_for_agent(const RecordingApp& app, std::optional<config::FocusInfo> focus,
                                                const std::filesystem::path& dir) {
  return app.assistant ? app.assistant->capture_and_save_for_agent(std::move(focus), dir)
                       : Result<std::filesystem::path>(fail("Screen capture is not available"));
}

}  // namespace

bool ai_correction_will_run(const AppConfig& config) {
  return ai_correction_enabled(config) && selected_ai_correction_provider(config).has_value();
}

bool member_service_in_use(const AppConfig& config) {
  return selected_ai_correction_provider(config) == kMemberProviderId ||
         config::asr_catalog::is_member(config.asr.provider);
}

std::optional<std::string> ai_correction_warmup_base_url(const AppConfig& config,
                                                         std::string_view maker_api_base_url) {
  namespace catalog = config::llm_catalog;
  auto provider = selected_ai_correction_provider(config);
  const catalog::Row* row = provider ? catalog::find(*provider) : nullptr;
  if (row == nullptr) return std::nullopt;
  // The base is where the correction goes when the settings name no endpoint.
  switch (row->warmup) {
    case catalog::Warmup::None: return std::nullopt;
    case catalog::Warmup::MakerService: return std::string(maker_api_base_url);
    case catalog::Warmup::Endpoint:
      if (auto endpoint = get_provider_endpoint(config, *provider); config::text::is_set(endpoint)) return endpoint;
      break;
    case catalog::Warmup::Base: break;
  }
  return std::string(row->base);
}

std::string member_assistant_model_or_default(const AppConfig& config, std::string_view provider) {
  return get_input_assistant_model(config, provider).value_or(std::string(kMemberAssistantDefaultModel));
}

std::string format_volcengine_asr_error(std::string_view error, bool access_denied,
                                        const std::function<std::string(std::string_view)>& simplify) {
  if (access_denied) {
    return std::string(edition::text("火山引擎拒绝访问，请检查密钥、资源权限、服务状态或账户状态",
                                     "Volcengine access denied. Check your key, resource permissions, service "
                                     "status, or account status"));
  }
  std::string simple = simplify ? simplify(error) : std::string(error);
  if (simple.starts_with("Volcengine")) return simple;
  return fmt::format("Volcengine transcription failed: {}", simple);
}

std::stop_source take_agent_cancel_token_for_new_run(const recording::Session* session) {
  if (!session || !session->assistant.run) return std::stop_source();
  return session->assistant.run->take_for_new_run();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> aliyun_realtime_retry_session_ranges(std::uint64_t total,
                                                                                          bool single) {
  if (single || total == 0) return {{0, total}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::uint64_t start = 0; start < total; start += kAliyunRetrySessionSamples) {
    ranges.emplace_back(start, std::min(start + kAliyunRetrySessionSamples, total));
  }
  return ranges;
}

std::string apply_remove_trailing_period_setting(std::string text, const AppConfig& config) {
  if (config.remove_trailing_period == false) return text;
  static constexpr std::string_view kIdeographicStop = "\xE3\x80\x82";  // "。"
  for (;;) {
    if (text.ends_with('.')) {
      text.pop_back();
    } else if (text.ends_with(kIdeographicStop)) {
      text.resize(text.size() - kIdeographicStop.size());
    } else {
      return text;
    }
  }
}

void clear_current_voice_assistant_record_id(const recording::Session& session, const std::string& id) {
  session.assistant.current_voice_assistant_record_id->with([&](std::optional<std::string>& current) {
    if (current == id) current.reset();
  });
}

void clear_voice_assistant_screenshot_prefetch(const recording::Session& session) {
  if (auto prefetch = session.assistant.voice_assistant_screenshot_prefetch->take()) prefetch->task.cancel();
}

std::optional<std::shared_future<Result<std::filesystem::path>>> take_voice_assistant_screenshot_prefetch(
    const recording::Session& session) {
  auto prefetch = session.assistant.voice_assistant_screenshot_prefetch->take();
  if (!prefetch) return std::nullopt;
  return prefetch->shot;
}

void start_voice_assistant_screenshot_prefetch(const AppHandle& app, std::string_view trigger_source,
                                               bool use_screenshot, std::optional<config::FocusInfo> focus) {
  if (!app->session) return;
  clear_voice_assistant_screenshot_prefetch(*app->session);
  if (!use_screenshot || !config::is_voice_assistant_trigger(trigger_source)) return;
  auto dir = config::get_config_dir();
  if (!dir) {
    logging::warn("[AI Chat] Failed to resolve config dir for recording-start screenshot prefetch: {}", dir.error());
    return;
  }
  auto outcome = std::make_shared<ShotOutcome>();
  ScreenshotPrefetch prefetch;
  prefetch.shot = outcome->promise.get_future().share();
  // Not one of the application's jobs: the slot's owner may cancel it.
  prefetch.task = recording_detail::post_owned(*app, "assistant-prefetch",
                                              [app, outcome, focus = std::move(focus), dir = *dir]() mutable {
                                                outcome->deliver(capture_for_agent(*app, std::move(focus), dir));
                                              });
  // One started in between is dropped, not aborted: it ends by itself.
  app->session->assistant.voice_assistant_screenshot_prefetch->set(std::move(prefetch));
  logging::info("[AI Chat] Recording-start screenshot prefetch started");
}

std::vector<config::skills::SkillEntry> collect_named_voice_input_skills(
    const std::vector<config::skills::SkillEntry>& skills, const std::vector<std::string>& names) {
  std::vector<config::skills::SkillEntry> out;
  for (const auto& skill : skills) {
    if (skill.scope != config::skills::SkillScope::VoiceInput) continue;
    if (std::ranges::find(names, skill.name) == names.end()) continue;
    out.push_back(skill);
    out.back().enabled = true;
  }
  return out;
}

void spawn_member_login_notification(const AppHandle& app) {
  recording_detail::post(*app, "member-login", [app] {
    if (app->shell) (void)ui_utils::show_notification_window(*app->shell, "member-login-required", {}, app->aux_time());
  });
}

void spawn_no_speech_notification(const AppHandle& app, std::optional<std::string> detail, bool rebind) {
  recording_detail::post(*app, "no-speech-card", [app, detail = std::move(detail), rebind] {
    show_card_then_release_overlay(*app, "microphone-error", detail, "[ASR] Failed to show no-speech notification: {}");
    if (!rebind) return;
    app->audio_thread->with([](AudioThreadPtr& thread) {
      if (thread) (void)thread->try_send(audio_thread::command::ForceRebindIfIdle{std::string(kAllZeroSessionReason)});
    });
  });
}

void spawn_incomplete_capture_card(const AppHandle& app, std::string detail) {
  recording_detail::post(*app, "capture-card", [app, detail = std::move(detail)] {
    show_card_then_release_overlay(*app, kIncompleteCaptureCard, detail,
                                   "[Recording] Failed to show the incomplete-capture card: {}");
  });
}

void spawn_assistant_error_notification(const AppHandle& app, std::string type, std::optional<std::string> detail) {
  recording_detail::post(*app, "assistant-error", [app, type = std::move(type), detail = std::move(detail)] {
    show_card_then_release_overlay(*app, type, detail, "[AI Chat] Failed to show error notification: {}");
    if (app->shell) (void)ui_utils::hide_agent_log_window_after_delay(*app->shell, app->agent_log_shows);
  });
}

void spawn_assistant_not_configured_notification(const AppHandle& app, std::string type) {
  recording_detail::post(*app, "assistant-nocfg", [app, type = std::move(type)] {
    show_card_then_release_overlay(*app, type, std::nullopt, "[AI Chat] Failed to show not-configured notification: {}");
  });
}

void spawn_correction_success_report(const AppHandle& app, std::string model, std::uint64_t latency_ms) {
  recording_detail::post(*app, "ai-report", [app, model = std::move(model), latency_ms] {
    if (!app->account) return;
    nlohmann::json properties = {{"model", model}, {"latency_ms", latency_ms}};
    app->account->send_analytics_event(kAiCorrectionSuccessEvent, properties.dump());
  });
}

std::shared_future<Result<std::filesystem::path>> spawn_assistant_screenshot(const AppHandle& app,
                                                                          std::optional<config::FocusInfo> focus,
                                                                          std::filesystem::path base_dir) {
  auto outcome = std::make_shared<ShotOutcome>();
  auto shot = outcome->promise.get_future().share();
  recording_detail::post(*app, "assistant-shot",
                         [app, outcome, focus = std::move(focus), base_dir = std::move(base_dir)]() mutable {
                           outcome->deliver(capture_for_agent(*app, std::move(focus), base_dir));
                         });
  return shot;
}

}  // namespace recording
