#include "recording/recording_gateway.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/asr_catalog.hpp"
#include "config/store/provider_accessors.hpp"
#include "config/text.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "input/mouse/platform_impl.hpp"
#include "platform/audio.hpp"
#include "platform/shell.hpp"
#include "recording/agent_host.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_helpers.hpp"
#include "shell/ui_utils.hpp"

namespace recording {

using config::AppConfig;
using config::RecordingMode;
using config::ai_correction_enabled;
using config::get_input_assistant_provider;
using config::get_selected_input_assistant_provider;
using config::is_voice_assistant_trigger;
using config::kMemberProviderId;
using config::member_correction_model_or_default;
using config::selected_ai_correction_provider;
using trigger_host::RecordingRequestSource;
using namespace recording_detail;

namespace {


bool local_model_installed(const RecordingApp& app, const AppConfig& config) {
  if (!app.onnx_adapter) return false;
  auto id = asr::onnx_adapter::resolve_local_onnx_model_dir({config.asr.provider, config.asr.parakeet_model});
  return app.onnx_adapter->model_manager().locate_existing_model(id).has_value();
}

// The refusal of a gate that comes after the is-recording flag was taken.
bool refuse_after_flag(const AppHandle& app, GateCard card, std::string type) {
  position_overlay(*app);
  spawn_gate_card(app, card, std::move(type));
  (void)recording::leave_for_idle(*app, recording::IdleReason::GateRefused);
  return false;
}

// True (and logged) when an attempt comes under 300 ms after the last one
// that passed; otherwise the slot moves to `now`. An attempt made before
// `exempt_after` (the running session's start) belonged to an earlier session
// and does not count.
bool debounce(const config::Cell<std::optional<config::Instant>>& slot, config::Instant now, std::string_view what,
              std::string_view source, std::optional<config::Instant> exempt_after) {
  return slot->with([&](std::optional<config::Instant>& last) {
    if (last && elapsed_ms(*last, now) < static_cast<std::uint64_t>(kGatewayDebounce.count()) &&
        !(exempt_after && *exempt_after > *last)) {
      logging::warn("[RecordingGateway] {} request debounced - only {}ms since last attempt (source: {})", what,
                    elapsed_ms(*last, now), source);
      return true;
    }
    last = now;
    return false;
  });
}

struct MemberGate {
  std::optional<std::string> kind;
  bool llm_missing = false;
  std::string function;
};

MemberGate check_member_gates(const RecordingApp& app, const AppConfig& c, const std::string& trigger) {
  MemberGate out;
  auto kind_for = [&](std::optional<std::string> provider, std::optional<std::string> model) {
    if (!app.account) return std::optional<std::string>();
    return app.account->member_model_notification_type_for_selected_provider(c.auth, std::move(provider),
                                                                              std::move(model));
  };
  if (!is_voice_assistant_trigger(trigger)) {
    out.function = "input";
    if (!ai_correction_enabled(c)) return out;
    std::optional<std::string> provider;
    if (c.ai && c.ai->correction) provider = c.ai->correction->provider;
    if (provider == kMemberProviderId) {
      out.kind = kind_for(provider, member_correction_model_or_default(c, *provider));
    } else {
      out.kind = kind_for(provider, std::nullopt);
    }
    return out;
  }
  out.function = "assistant";
  auto selected = get_selected_input_assistant_provider(c);
  if (selected == kMemberProviderId) {
    out.kind = kind_for(selected, member_assistant_model_or_default(c, *selected));
  } else {
    out.kind = kind_for(selected, std::nullopt);
  }
  if (!out.kind && !get_input_assistant_provider(c)) out.llm_missing = true;
  return out;
}

}  // namespace

std::string_view no_input_device_text() {
  return edition::text("未检测到音频输入设备，请检查麦克风连接", "No audio input device found. Please check your microphone connection");
}

std::string_view sound_server_unreachable_text() {
  return edition::text("无法连接声音服务器（PulseAudio 或 PipeWire），请启动后重试",
                       "The sound server (PulseAudio or PipeWire) cannot be reached. Start it and try again");
}

std::optional<config::FocusInfo> capture_session_focus_info(const RecordingApp& app) {
  if (!app.keyboard) return std::nullopt;
  if (auto now = app.keyboard->capture_current_focus_info()) return now;
  return app.keyboard->try_get_captured_focus_info();
}

std::optional<std::string_view> asr_unusable_card(const RecordingApp& app, const AppConfig& c) {
  namespace catalog = config::asr_catalog;
  const auto* row = catalog::find(c.asr.provider);
  if (!row || row->kind == catalog::Kind::Local) {
    if (local_model_installed(app, c)) return std::nullopt;
    return "asr-not-configured";
  }
  auto problem = catalog::validate(*row, c, app.state.session_token->get());
  if (!problem) return std::nullopt;
  return asr_problem_card(c.asr.provider, *problem);
}

std::string_view asr_problem_card(std::string_view provider_id, const config::asr_catalog::Problem& problem) {
  if (config::asr_catalog::is_member(provider_id)) return "member-login-required";
  return config::asr_catalog::setting_card(problem);
}

bool asr_service_usable(const RecordingApp& app, const AppConfig& c) { return !asr_unusable_card(app, c); }

bool request_start_recording(const AppHandle& app, RecordingMode mode, RecordingRequestSource source,
                             bool test_mode) {
  const auto& state = app->state;
  auto& session = *app->session;
  auto& clock = app->time();
  const auto t0 = clock.now();
  const auto source_name = to_log_text(source);

  if (mode == RecordingMode::Toggle && session.is_recording() && session.recording_mode() == RecordingMode::Toggle) {
    logging::info("[RecordingGateway] Toggle mode switch detected - stopping recording (source: {})", source_name);
    return request_stop_recording(app, source);
  }

  bool debounced = debounce(session.last_start_request_at, clock.now(), "Start", source_name, std::nullopt);
  if (debounced) return false;

  if (session.is_processing()) {
    logging::warn("[RecordingGateway] Recording start rejected - previous transcription still processing (source: {})",
                  source_name);
    (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kProcessing);
    auto processing = session.processing_trigger_source->get();
    // A refused dictation says so whatever keeps the program busy, or the
    // user speaks into nothing; the assistant's own run shows its progress.
    const std::string requested = session.trigger_source->get();
    const bool dictation = requested != kNoTriggerSource && !is_voice_assistant_trigger(requested);
    if (dictation || (processing && !is_voice_assistant_trigger(*processing))) {
      spawn_gate_card(app, GateCard::TaskBusy, "task-busy");
    }
    return false;
  }

  auto step = clock.now();
  const bool has_host = app->audio_host != nullptr;
  logging::info("[Timing] audio host lookup: {}ms (total: {}ms)", elapsed_ms(step, clock.now()),
                elapsed_ms(t0, clock.now()));
  step = clock.now();
  auto config = state.config_snapshot();
  logging::info("[Timing] config.lock().clone: {}ms (total: {}ms)", elapsed_ms(step, clock.now()),
                elapsed_ms(t0, clock.now()));
  std::string_view path = !config.audio_device ? "auto" : *config.audio_device == "system" ? "system" : "fixed";
  step = clock.now();
  bool has_device = has_host && app->audio_host->default_input_device().has_value();
  logging::info("[Timing] device check (path={}): {}ms (total: {}ms)", path, elapsed_ms(step, clock.now()),
                elapsed_ms(t0, clock.now()));
  if (!has_device) {
    // No server is not the same as no microphone: the user has something else to fix.
    const bool unreachable = has_host && !app->audio_host->server_reachable();
    if (unreachable) {
      logging::error("[RecordingGateway] The sound server cannot be reached, rejecting recording start");
    } else {
      logging::error("[RecordingGateway] No audio input device available, rejecting recording start");
    }
    (void)emit_text(*app, recording_events::kError,
                    unreachable ? sound_server_unreachable_text() : no_input_device_text());
    position_overlay(*app);
    spawn_gate_card(app, GateCard::DeviceError, unreachable ? "sound-server-error" : "device-error");
    (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kIdle);
    return false;
  }

  config = state.config_snapshot();
  // A microphone test only records: it needs no speech service.
  if (auto card = test_mode ? std::nullopt : asr_unusable_card(*app, config)) {
    logging::error("[RecordingGateway] ASR credentials missing for {}, rejecting recording start", config.asr.provider);
    position_overlay(*app);
    spawn_gate_card(app, GateCard::AsrError, std::string(*card));
    (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kIdle);
    return false;
  }

  if (!session.begin_recording()) {
    logging::warn("[RecordingGateway] Recording start rejected - already recording (source: {})", source_name);
    return false;
  }
  logging::info("[Timing] prechecks (device+creds+CAS) done: {}ms", elapsed_ms(t0, clock.now()));
  session.set_test_capture(test_mode);
  if (test_mode) session.test_recording->set(nullptr);

  auto gate = test_mode ? MemberGate{} : state.config->with([&](AppConfig& live) {
    return check_member_gates(*app, live, session.trigger_source->get());
  });
  if (gate.kind) {
    logging::warn("[RecordingGateway] Recording blocked by member requirement ({}): {}", gate.function, *gate.kind);
    return refuse_after_flag(app, GateCard::Member, *gate.kind);
  }
  if (gate.llm_missing) {
    logging::warn("[RecordingGateway] Assistant mode but no LLM configured, rejecting");
    return refuse_after_flag(app, GateCard::LlmNotConfigured, "llm-not-configured");
  }

  auto focus = capture_session_focus_info(*app);
  auto trigger = session.trigger_source->get();
  bool use_screenshot = state.config->with([](AppConfig& c) {
    if (!c.ai || !c.ai->input_assistant || !c.ai->input_assistant->use_screenshot) return true;
    return *c.ai->input_assistant->use_screenshot;
  });
  if (!test_mode) start_voice_assistant_screenshot_prefetch(app, trigger, use_screenshot, focus);

  auto record = std::make_shared<recording::RecordingSession>();
  record->session_id = new_session_id();
  record->started_at = clock.now();
  record->focus = std::move(focus);
  record->mode = mode;
  record->source = source;
  record->events.push_back({record->started_at, 0, recording::SessionEventKind::Start, source});
  auto session_id = record->session_id;
  session.current_session->set(std::move(record));
  session.set_recording_mode(mode);

  config = state.config_snapshot();
  logging::info("[RecordingGateway] Recording started - session_id: {}, source: {}, mode: {}, asr: {}", session_id,
                source_name, config::to_log_text(mode), config.asr.provider);

  if (!test_mode && member_service_in_use(config) && app->account) {
    app->account->spawn_member_warmup(state.session_token->get());
  }
  if (!test_mode && ai_correction_will_run(config) && app->account) {
    auto provider = selected_ai_correction_provider(config);
    auto url = ai_correction_warmup_base_url(config, app->maker_api_base_url);
    if (provider && url && *provider != kMemberProviderId) app->account->spawn_ai_correction_warmup(*url, *provider);
  }

  (void)emit_text(*app, recording_events::kModeChanged, config::to_event_text(mode));
  // The function follows the trigger that started this recording: the hotkey
  // settings may name another action than the mouse button that was used.
  nlohmann::json function = {{"function", is_voice_assistant_trigger(trigger) ? "assistant" : "input"},
                             {"aiEnabled", ai_correction_will_run(config)}};
  (void)emit(*app, recording_events::kActiveFunctionChanged, function);

  logging::info("[Timing] session created, pre-overlay: {}ms", elapsed_ms(t0, clock.now()));
  if (app->shell) {
    if (auto card = app->shell->get_window("notification")) (void)card->hide();
    step = clock.now();
    if (auto placed = ui_utils::position_overlay_on_current_monitor(*app->shell); !placed) {
      logging::warn("[RecordingGateway] Failed to position overlay early: {}", placed.error());
    }
    logging::info("[Timing] position_overlay: {}ms (total: {}ms)", elapsed_ms(step, clock.now()),
                  elapsed_ms(t0, clock.now()));
    if (auto overlay = app->shell->get_window("overlay")) {
      step = clock.now();
      if (auto shown = overlay->show(); !shown) {
        logging::warn("[RecordingGateway] Failed to show overlay early: {}", shown.error());
      }
      logging::info("[Timing] overlay.show: {}ms (total: {}ms)", elapsed_ms(step, clock.now()),
                    elapsed_ms(t0, clock.now()));
      // Press-hold: clicks pass through; toggle: the overlay's buttons take them.
      if (auto set = ui_utils::set_overlay_ignore_cursor_events(*overlay, mode == RecordingMode::PressHold); !set) {
        logging::error("[RecordingGateway] Failed to set mouse events: {}", set.error());
      }
    }
  }
  if (auto sent = emit_text(*app, recording_events::kStatusChanged, recording_status::kRecording); !sent) {
    logging::error("[RecordingGateway] Failed to emit recording status: {}", sent.error());
  }
  logging::info("[Timing] request_start_recording total sync: {}ms", elapsed_ms(t0, clock.now()));
  post(*app, "rec-gateway", [app, test_mode] {
    run_recording_gateway_task(app, test_mode, request_stop_recording);
  });
  return true;
}

bool request_stop_recording(const AppHandle& app, RecordingRequestSource source) {
  auto& session = *app->session;
  auto& clock = app->time();
  const auto now = clock.now();
  const auto source_name = to_log_text(source);

  // A stop attempt made before the running recording began belongs to an
  // earlier session and must not swallow this one's stop.
  auto running = session.current_session->get();
  bool debounced = debounce(session.last_stop_request_at, now, "Stop", source_name,
                            running ? std::optional(running->started_at) : std::nullopt);
  if (debounced) return false;

  // Recording to processing in one step: of several stops exactly one wins.
  if (!session.claim_stop()) {
    logging::warn("[RecordingGateway] Recording stop rejected - not recording (source: {})", source_name);
    return false;
  }
  session.last_start_request_at->set(std::nullopt);

  std::optional<std::uint64_t> session_ms;
  if (auto record = session.current_session->take()) {
    session.set_session_focus_info(record->focus);
    auto ms = elapsed_ms(record->started_at, now);
    record->events.push_back({now, ms, recording::SessionEventKind::Stop, source});
    logging::info("[RecordingGateway] [{}] Recording stopped - source: {}, duration: {}ms, started_by: {}",
                  record->session_id, source_name, ms, to_log_text(record->source));
    logging::debug("[RecordingGateway] [{}] Event sequence: {} events", record->session_id, record->events.size());
    if (record->source != source) {
      logging::warn("[RecordingGateway] [{}] Stop source ({}) differs from start source ({})", record->session_id,
                    source_name, to_log_text(record->source));
    }
    session_ms = elapsed_ms(record->started_at, clock.now());
  }

  if (source != RecordingRequestSource::Hook) {
    if (app->keyboard) app->keyboard->reset_hook_state_on_cancel();
    logging::debug("[RecordingGateway] MONITOR_STATE reset after stop (source: {})", source_name);
    if (app->mouse) app->mouse->reset_state();
  } else {
    logging::debug("[RecordingGateway] Skipping state reset for Hook source - hook thread already cleaned up");
  }

  auto trigger = session.trigger_source->take();
  bool streaming = session.is_streaming_asr();
  session.processing_trigger_source->set(trigger);
  (void)emit_text(*app, recording_events::kStatusChanged, recording_status::kProcessing);
  post(*app, "rec-stop", [app, trigger = std::move(trigger), streaming, session_ms] {
    run_stop_task(app, trigger, streaming, session_ms);
  });
  return true;
}

Status stop_recording_command(const AppHandle& app) {
  if (request_stop_recording(app, RecordingRequestSource::UI)) {
    logging::info("[stop_recording] Stop request accepted via gateway");
  } else {
    logging::warn("[stop_recording] Not recording or debounced");
  }
  return {};
}

Status finish_recording_command(const AppHandle& app) {
  logging::info("[finish_recording] User manually finished recording via UI button");
  if (request_stop_recording(app, RecordingRequestSource::UI)) {
    logging::info("[finish_recording] Stop request accepted, transcription will proceed");
  } else {
    logging::warn("[finish_recording] Stop request rejected (not recording or debounced)");
  }
  return {};
}

namespace {

// Waits in short real slices until `done` or until `limit` has passed on the
// program's clock (then says `gave_up` and goes on); false on a stop.
bool wait_within(const RecordingApp& app, rt::Duration limit, std::stop_token stop,
                 const std::function<bool(std::chrono::milliseconds)>& done, std::string_view gave_up) {
  const auto until = app.time().now() + limit;
  while (!done(std::chrono::milliseconds(100))) {
    if (stop.stop_requested()) return false;
    if (app.time().now() >= until) {
      logging::warn("{}", gave_up);
      break;
    }
  }
  return true;
}

}  // namespace

void settle_before_ending(const AppHandle& app, std::function<void()> then) {
  // Idle comes before a text goes in: the recognition's job, which inserts
  // it and writes its record, may still run.
  if (app->session->phase() == Phase::Idle && app->jobs.wait_idle(std::chrono::milliseconds(0)) &&
      app->session->join_recognition(std::chrono::milliseconds(0))) {
    then();
    return;
  }
  if (app->session->phase() != Phase::Idle) {
    logging::info("[End] Waiting for the current recording to be kept before the program ends");
  }
  // Not one of the application's jobs: it waits for them.
  auto settle = [app, then = std::move(then)](std::stop_token stop) {
    Session& session = *app->session;
    // A recording started while the last one was being kept is kept too.
    do {
      if (session.is_recording() && !request_stop_recording(app, RecordingRequestSource::UI)) {
        logging::warn("[End] The recording did not take the stop; waiting for it to end");
      }
      if (!session.wait_until_idle(stop)) return;
      // A recognition task stopped by a cancel or the time-out may still be ending.
      if (!wait_within(*app, kEndRecognitionLimit, stop,
                       [&](std::chrono::milliseconds slice) { return session.join_recognition(slice); },
                       "[End] A stopped recognition has not returned; ending without it")) {
        return;
      }
      // A card still being shown holds the windows, which must not go
      // (nor their last use end) off the window thread.
      if (!wait_within(*app, kEndTasksLimit, stop,
                       [&](std::chrono::milliseconds slice) { return app->jobs.wait_idle(slice); },
                       "[End] The application's tasks have not ended; ending without them")) {
        return;
      }
    } while (session.phase() != Phase::Idle);
    logging::info("[End] The session is idle; ending");
    then();
  };
  rt::Runtime* runtime = app->runner();
  if (runtime == nullptr) {
    settle(std::stop_token{});
    return;
  }
  (void)runtime->post("end-settle", std::move(settle));
}

RecordingTriggers::RecordingTriggers(AppHandle app)
    : app_(std::move(app)), watch_(trigger_state_watch(app_->session, app_->state.injecting_changed)) {}

bool RecordingTriggers::request_start_recording(RecordingMode mode) const {
  return recording::request_start_recording(app_, mode, RecordingRequestSource::Hook);
}
bool RecordingTriggers::request_stop_recording() const {
  return recording::request_stop_recording(app_, RecordingRequestSource::Hook);
}
bool RecordingTriggers::request_cancel_recording_from_esc() const {
  return recording::request_cancel_recording_from_esc(app_);
}
bool RecordingTriggers::try_trigger_agent_cancel_from_esc() const {
  return recording::try_trigger_agent_cancel_from_esc(app_);
}
bool RecordingTriggers::is_agent_running() const { return app_->session->assistant.agent_running->load(); }
bool RecordingTriggers::is_recording() const { return app_->session->is_recording(); }
bool RecordingTriggers::is_processing() const { return app_->session->is_processing(); }
RecordingMode RecordingTriggers::recording_mode() const { return app_->session->recording_mode(); }
void RecordingTriggers::set_current_trigger_source(std::string source) const {
  app_->session->trigger_source->set(std::move(source));
}
bool RecordingTriggers::is_injecting() const { return app_->state.is_injecting->load(); }
rt::Subscription RecordingTriggers::watch(std::function<void()> listener) const { return watch_(std::move(listener)); }
void RecordingTriggers::emit(std::string_view event, std::optional<std::vector<std::string>> keys) const {
  (void)recording_detail::emit(*app_, event, keys ? nlohmann::json(*keys) : nlohmann::json(nullptr));
}
keyboard::HotkeySettings RecordingTriggers::current_hotkey_settings() const {
  return app_->state.config->with([](AppConfig& c) { return c.hotkeys; });
}
void RecordingTriggers::report_monitor_failure(std::string text) const {
  tell_monitor_failure(app_->shell, std::move(text));
}
void RecordingTriggers::report_hotkey_unavailable(std::string text) const {
  show_hotkey_unavailable_card(app_->shell, std::move(text));
}

audio_thread::Environment audio_thread_environment(const AppHandle& app) {
  return audio_thread_environment(app, request_stop_recording);
}

}  // namespace recording
