#include "app/app_services.hpp"

#include <chrono>
#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "ai/corrector.hpp"
#include "app/account_services.hpp"
#include "app/agent_tool_host.hpp"
#include "app/ai_services.hpp"
#include "app/cloud_speech_services.hpp"
#include "app/history_services.hpp"
#include "app/input_monitors.hpp"
#include "app/lib.hpp"
#include "app/post_services.hpp"
#include "app/processing_services.hpp"
#include "app/recall_services.hpp"
#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "audio/audio_device_monitor.hpp"
#include "audio/system_mute.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "commands/dispatch.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/skills/migration.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "config/store/commands.hpp"
#include "config/store/migration.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "history/output_paths.hpp"
#include "history/startup_repair.hpp"
#include "learning/auto_learning_loop.hpp"
#include "net/http_client.hpp"
#include "memory/assets.hpp"
#include "memory/maintenance.hpp"
#include "memory/migration.hpp"
#include "recording/recording_gateway.hpp"
#include "screenshot/capture.hpp"
#include "total_recall/learning_outcomes.hpp"

using lib::shell_settings_from;
using recording::AppHandle;
using recording::RecordingApp;
using recording::make_trigger_host;
using trigger_host::TriggerHost;
using update_check::default_update_check_settings;

namespace app_services {

namespace {

struct Wiring {
  std::mutex mutex;
  std::shared_ptr<config::AppState> state;
  // The recording's owner, made with the state; the recording application takes it.
  std::shared_ptr<recording::Session> session;
  // Local recognition, made with the state; its model manager reports the
  // downloads into `model_download_state`.
  std::shared_ptr<asr::onnx_adapter::DownloadStateCell> model_download_state;
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter;
  startup::ConfigLoader loader;
  std::shared_ptr<input_monitors::InputMonitors> monitors;
  std::optional<std::string> input_unavailable;
  // The shell the state was handed to; the commands act on it.
  platform::Shell* shell = nullptr;
  std::shared_ptr<const commands::Services> commands;
  platform::Desktop desktop;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::AudioHost> audio_host;
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture;
  std::optional<std::chrono::seconds> agent_shell_limit;
  // The application's one audio thread: the recording application, the
  // device commands and the topology watcher share it.
  std::shared_ptr<audio_device_monitor::AudioThreadSlot> audio_slot =
      std::make_shared<audio_device_monitor::AudioThreadSlot>();
  // The recording application, built on the state when it is handed to the shell.
  AppHandle recording;
  // The handling after recognition; the slot only points at it.
  post::AppSlot post_slot = post::make_app_slot();
  post::PostHandle post;
  std::optional<asr::onnx_adapter::WarmupSettings> warmup_settings;
  std::optional<rt::TaskHandle> warmup_task;
};

Wiring& wiring() {
  // Never destroyed: tasks may still read the state while the process exits.
  static auto* w = new Wiring();
  return *w;
}

config::AppState* state() {
  std::lock_guard lock(wiring().mutex);
  return wiring().state.get();
}

std::shared_ptr<recording::Session> session() {
  std::lock_guard lock(wiring().mutex);
  return wiring().session;
}

std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter() {
  std::lock_guard lock(wiring().mutex);
  return wiring().onnx_adapter;
}

// The start-up steps of the local models on the manager recognition uses: the
// legacy folders moved, then which models are there (the configuration load
// repairs a selection whose model is missing).
config::LocalModelPresence local_models(asr::onnx_adapter::OnnxAsrAdapter& adapter) {
  auto& models = adapter.model_manager();
  models.migrate_legacy_dirs_at_startup();
  auto [sensevoice, parakeet_v3] = asr::onnx_adapter::installed_model_presence(models);
  return {sensevoice, parakeet_v3};
}

// The configuration loader exists only once the state does, but the start-up
// steps are assembled before; each call goes to the loader made then.
template <class R, class... A>
std::function<R(A...)> forwarder(std::function<R(A...)> startup::ConfigLoader::*member) {
  return [member](A... args) -> R {
    std::function<R(A...)> fn;
    {
      std::lock_guard lock(wiring().mutex);
      fn = wiring().loader.*member;
    }
    if (!fn) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return fn(std::forward<A>(args)...);
  };
}

std::shared_ptr<input_monitors::InputMonitors> monitors() {
  std::lock_guard lock(wiring().mutex);
  return wiring().monitors;
}

platform::Shell* shell() {
  std::lock_guard lock(wiring().mutex);
  return wiring().shell;
}

// What the screen-activity observer and the taps' Return check need, read
// when they ask: the state and the monitors exist only later in start-up.
recall_services::RecallDeps recall_deps() {
  recall_services::RecallDeps deps;
  deps.state = [] { return state(); };
  platform::Desktop desktop;
  {
    std::lock_guard lock(wiring().mutex);
    desktop = wiring().desktop;
    deps.screen_capture = wiring().screen_capture;
  }
  deps.live_focus = [focus = desktop.focus]() -> std::optional<config::FocusInfo> {
    if (!focus) return std::nullopt;
    auto f = focus->frontmost_focus();
    if (!f) return std::nullopt;
    return std::move(*f);
  };
  deps.hotkey_focus = []() -> std::optional<config::FocusInfo> {
    auto m = monitors();
    if (!m || !m->keyboard_hook()) return std::nullopt;
    return m->keyboard_hook()->get_captured_focus_info();
  };
  deps.windows = desktop.windows;
  deps.clock = desktop.clock;
  return deps;
}

// The monitors and the state they act on, with the host made on first use.
struct MonitorsAndState {
  std::shared_ptr<input_monitors::InputMonitors> monitors;
  config::AppState* state = nullptr;
};
Result<MonitorsAndState> monitors_and_state(platform::Shell* shell) {
  MonitorsAndState m{monitors(), state()};
  if (!m.monitors) {
    std::lock_guard lock(wiring().mutex);
    return fail(wiring().input_unavailable.value_or("Global input is not available in this build"));
  }
  if (m.state == nullptr) return fail("Application state is not ready");
  if (!m.monitors->host()) m.monitors->set_host(input_monitors::base_host(*m.state, session(), shell));
  return m;
}

std::optional<startup::MouseMonitorState> desired_mouse_state() {
  config::AppState* s = state();
  if (s == nullptr) return std::nullopt;
  auto desired = config::desired_mouse_monitor_state(s->config_snapshot());
  if (!desired) return std::nullopt;
  return startup::MouseMonitorState{desired->mode == mouse::MouseMonitorMode::TriggerAndObserve};
}

template <class T>
Status without_value(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// Quitting lets go of every key and button the monitors took.
void stop_monitors(platform::Shell& shell) {
  auto m = monitors_and_state(&shell);
  if (!m) return;
  m->monitors->stop_keyboard_monitor();
  (void)m->monitors->stop_mouse_monitor(*m->state);
}

// A monitor operation on the monitors of this process.
template <class F>
auto with_monitors(F&& operation) {
  return [operation = std::forward<F>(operation)](auto&&... args) -> Status {
    auto m = monitors_and_state(shell());
    if (!m) return fail(m.error());
    return operation(*m->monitors, std::forward<decltype(args)>(args)...);
  };
}

Status emit_model_event(std::string_view event, const nlohmann::ordered_json& payload);
AppHandle recording_app();

static_assert(config::kAudioDeviceChanged == audio_device_monitor::kAudioDeviceChanged,
              "the watcher tells a changed choice by the transaction's text");

// The audio devices and their settings for the device commands and the
// topology watcher; none without an audio host.
std::optional<audio_device_monitor::Context> audio_context() {
  std::shared_ptr<config::AppState> s;
  std::shared_ptr<const recording::Session> recording;
  audio_device_monitor::Context ctx;
  {
    std::lock_guard lock(wiring().mutex);
    if (!wiring().audio_host || !wiring().state) return std::nullopt;
    s = wiring().state;
    recording = wiring().session;
    ctx.host = wiring().audio_host;
    ctx.slot = wiring().audio_slot;
  }
  ctx.settings.configured_device = [config = s->config] { return config->get().audio_device; };
  ctx.settings.store_device = [s](const std::string& device) -> Status {
    return without_value(config::update_config_transaction_for_audio(*s, config::kSourceAudioDeviceSelect, device));
  };
  ctx.settings.revert_fixed_device = [s](const std::string& vanished) -> Status {
    return without_value(
        config::update_config_transaction_for_topology_revert(*s, config::kSourceAudioTopologyAutoRevert, vanished));
  };
  ctx.is_recording = [recording] { return recording && recording->is_recording(); };
  ctx.emit = emit_model_event;
  // A thread the level meter makes is the one the next recording uses, so it
  // gets the recording's environment (its lost-device stop, its revert).
  ctx.thread_environment = [] {
    if (auto app = recording_app()) return recording::audio_thread_environment(app);
    return audio_thread::Environment{};
  };
  return ctx;
}

AppHandle recording_app() {
  std::lock_guard lock(wiring().mutex);
  return wiring().recording;
}

std::shared_ptr<const commands::Services> command_services(const DesktopCommands& desktop,
                                                           const std::shared_ptr<platform::Accessibility>& accessibility,
                                                           const std::optional<std::string>& input_unavailable,
                                                           bool with_input) {
  auto s = std::make_shared<commands::Services>();
  s->launched_from_autostart = startup::launched_from_autostart(desktop.args);
  s->config_side_effects = config_side_effects;
  s->test_plan = [] {
    config::AppState* st = state();
    return st != nullptr && st->config_snapshot().test_plan == true;
  };
  if (input_unavailable) s->input_unavailable = *input_unavailable;
  if (with_input) {
    using input_monitors::InputMonitors;
    s->start_keyboard_monitoring = with_monitors(
        [](InputMonitors& m, config::AppState& st) { return m.start_keyboard_monitoring(st); });
    s->restart_keyboard_monitor =
        with_monitors([](InputMonitors& m, config::AppState& st) { return m.restart_keyboard_monitor(st); });
    s->pause_keyboard_monitor = [](config::AppState&) {
      auto m = monitors();
      return m && m->pause_keyboard_monitor();
    };
    s->apply_desired_mouse_monitor_state =
        with_monitors([](InputMonitors& m, config::AppState& st, const config::DesiredMouseMonitorState& desired) {
          return m.apply_desired_mouse_monitor_state(desired, st);
        });
    s->stop_mouse_monitor =
        with_monitors([](InputMonitors& m, config::AppState& st) { return m.stop_mouse_monitor(st); });
    s->start_hotkey_recording = []() -> Status {
      auto m = monitors_and_state(shell());
      if (!m) return fail(m.error());
      return m->monitors->start_hotkey_capture(*m->state);
    };
    s->stop_hotkey_recording = with_monitors([](InputMonitors& m) -> Status {
      m.keyboard_hook()->stop_hotkey_recording();
      return {};
    });
    s->before_quit = stop_monitors;
  }
  s->accessibility = accessibility;
  s->opener = desktop.opener;
  s->screen_capture = desktop.screen_capture;
  s->update_settings = desktop.update_settings.value_or(default_update_check_settings());
  s->installer = desktop.update_installer;
  s->recording_app = recording_app;
  s->audio = audio_context;
  s->onnx_adapter = onnx_adapter;
  return s;
}

Status emit_model_event(std::string_view event, const nlohmann::ordered_json& payload) {
  platform::Shell* target = shell();
  if (target == nullptr) return {};
  return platform::emit_json_text(*target, event, payload.dump());
}

asr::onnx_adapter::WarmupSettings warmup_settings(const config::AppConfig& config) {
  return {{config.asr.provider, config.asr.parakeet_model}, config.language};
}

// The recording application on the state: the shell, the audio host, the
// monitors' hooks and the services of the subsystems that exist.
AppHandle build_recording_app(config::AppState& state, platform::Shell& shell) {
  auto app = std::make_shared<RecordingApp>();
  app->state = state;  // the same cells
  app->shell = &shell;
  // One audio thread serves the recordings, the level meter, the device
  // commands and the topology watcher.
  app->services.persist_device_revert = [state]() mutable -> Status {
    return without_value(config::update_config_transaction_for_device_revert(state, config::kSourceAudioDeviceAutoRevert));
  };
  std::lock_guard lock(wiring().mutex);
  if (wiring().session) app->session = wiring().session;
  app->audio_thread = wiring().audio_slot;
  app->onnx_adapter = wiring().onnx_adapter;
  app->audio_host = wiring().audio_host;
  if (wiring().monitors) {
    app->keyboard = wiring().monitors->keyboard_hook();
    app->mouse = wiring().monitors->mouse_hook();
  }
  if (auto bridge = wiring().screen_capture) {
    app->services.capture_and_save_for_agent = [bridge](std::optional<config::FocusInfo> focus,
                                                        const std::filesystem::path& base_dir)
        -> Result<std::filesystem::path> {
      auto shot = screenshot::capture_and_save_for_agent(bridge, base_dir, std::move(focus));
      if (!shot) return fail(shot.error());
      if (!shot->screenshot_path) return fail("The screenshot could not be saved");
      return base_dir / *shot->screenshot_path;
    };
  }
  auto agent_tools = make_agent_tool_host({wiring().desktop, wiring().opener, &app->state, wiring().audio_host,
                                           app->session, wiring().screen_capture});
  agent_tools->shell_limit = wiring().agent_shell_limit;
  app->agent_tools = std::move(agent_tools);
  history_services::add_to(app->services);
  ai_services::add_to(app->services);
  account_services::add_to(app->services, &shell);
  cloud_speech_services::add_to(app->services);
  wiring().post = post_services::make_post_app(app, wiring().desktop, wiring().post_slot);
  post_services::add_to(app->services, wiring().post_slot);
  processing_services::add_to(app->services, app, processing_services::post_handoff(app, wiring().post_slot));
  return app;
}

// The recording flow's gateways, with the monitors' own reports to the user.
std::shared_ptr<TriggerHost> recording_trigger_host(const AppHandle& app, config::AppState& state,
                                                    platform::Shell* shell) {
  auto host = make_trigger_host(app);
  auto base = input_monitors::base_host(state, app->session, shell);
  host->report_hotkey_unavailable = std::move(base->report_hotkey_unavailable);
  host->report_monitor_failure = std::move(base->report_monitor_failure);
  return host;
}

}  // namespace

startup::Services make_services(platform::Desktop desktop, std::optional<std::string> input_unavailable,
                                DesktopCommands commands, std::shared_ptr<platform::AudioHost> audio_host,
                                std::shared_ptr<platform::OutputMute> output_mute) {
  system_mute::set_backend({std::move(output_mute)});
  {
    std::lock_guard lock(wiring().mutex);
    wiring().input_unavailable = input_unavailable;
    wiring().desktop = desktop;
    wiring().opener = commands.opener;
    wiring().audio_host = audio_host;
    // A thread left from an earlier assembly runs on the old audio host.
    wiring().audio_slot = std::make_shared<audio_device_monitor::AudioThreadSlot>();
    wiring().screen_capture = commands.screen_capture;
    wiring().agent_shell_limit = commands.agent_shell_limit;
    wiring().recording.reset();
    wiring().monitors.reset();
    auto accessibility = desktop.accessibility;
    bool with_input = desktop.key_tap && desktop.mouse_tap && !input_unavailable;
    if (with_input) {
      recall_services::observe_taps(desktop, [] { return recall_deps(); });
      wiring().monitors = std::make_shared<input_monitors::InputMonitors>(std::move(desktop));
    }
    wiring().commands = command_services(commands, accessibility, input_unavailable, with_input);
  }
  // Stored outputs may point at knowledge attachments; the memory store finds them.
  transcription_output::set_knowledge_asset_resolver(
      [](const std::filesystem::path& config_dir,
         const std::string& relative_path) -> Result<transcription_output::KnowledgeAsset> {
        auto found = memory::assets::resolve_knowledge_asset(config_dir, relative_path);
        if (!found) return fail(found.error());
        return transcription_output::KnowledgeAsset{found->path, found->asset.size, found->asset.media_type,
                                                    std::string(memory::assets::serialize_knowledge_asset_kind(
                                                        found->asset.kind))};
      });
  startup::Services services;
  services.reconcile_stale_learning_runs = [](const std::filesystem::path& config_dir) {
    return without_value(total_recall::learning_detail::reconcile_stale_learning_runs(config_dir));
  };
  services.reconcile_stale_voice_assistant_records = [] {
    return without_value(transcription_storage::reconcile_stale_voice_assistant_processing_records());
  };
  services.reconcile_stale_voice_input_records = [] {
    return without_value(transcription_storage::reconcile_stale_voice_input_processing_records());
  };
  services.reconcile_transcription_outputs = [] {
    return without_value(transcription_storage::reconcile_transcription_outputs());
  };
  services.remove_leftovers = [](const std::filesystem::path& config_dir) -> Status {
    // Recordings first: their temporary audio may still become a recording.
    auto recordings = transcription_storage::reconcile_recordings(std::chrono::system_clock::now());
    // WebKit keeps its own files in its folder.
    if (std::size_t removed = fs_util::remove_temp_files(config_dir, {"webview"}); removed > 0) {
      logging::info("[Startup] Removed {} temporary file(s) left by a stopped run", removed);
    }
    return without_value(std::move(recordings));
  };
  services.start_observer_loop = [](platform::Shell& shell) {
    recall_services::start_observer_loop(shell, recall_deps());
  };
  // The timer learns the stretches the capture side closes while the user has
  // it switched on.
  services.start_auto_learning_loop = [](platform::Shell& shell) {
    std::shared_ptr<config::AppState> state;
    {
      std::lock_guard lock(wiring().mutex);
      state = wiring().state;
    }
    if (!state) return;
    total_recall_learning::LearningRunHost host;
    host.shell = &shell;
    host.state = std::move(state);
    total_recall_learning::start_auto_learning_loop(std::move(host));
  };
  services.run_skills_migration = [] { config::skills::migration::run_startup_migration(); };
  services.run_memory_migration = [] { memory::migration::run_startup_migration(); };
  // The maintenance is a handful of small file steps; run in place it cannot
  // outlive the shell it reports to.
  services.start_memory_maintenance = [](platform::Shell& shell) -> Status {
    auto dir = config::get_config_dir();
    if (dir && memory::startup_maintenance(*dir)) (void)shell.emit("memory-changed", nlohmann::json::object());
    return {};
  };
  services.create_app_state = [input_unavailable]() -> Status {
    // The first step after the logger is set up: said once, here.
    if (input_unavailable) {
      logging::warn("[Input] {}. Hotkeys, the mouse trigger and typing into other applications are off.",
                    *input_unavailable);
    }
    auto created = std::make_shared<config::AppState>(config::AppState::create(config::skills::storage::load_all_skills()));
    config::AppState& s = *created;
    auto local = make_local_recognition();
    auto adapter = local.adapter;
    adapter->model_manager().set_event_emitter(emit_model_event);
    std::lock_guard lock(wiring().mutex);
    wiring().state = std::move(created);
    wiring().session = std::make_shared<recording::Session>();
    wiring().model_download_state = std::move(local.download_state);
    wiring().onnx_adapter = adapter;
    wiring().loader = config::startup_config_loader(s, [adapter] { return local_models(*adapter); });
    ai::corrector::set_event_emitter([](std::string_view event) {
      if (platform::Shell* shell = startup::APP_HANDLE().get()) (void)shell->emit(event, nullptr);
    });
    return {};
  };
  auto& loader = services.config_loader;
  loader.log_missing = forwarder(&startup::ConfigLoader::log_missing);
  loader.write_default = forwarder(&startup::ConfigLoader::write_default);
  loader.log_parse_failed = forwarder(&startup::ConfigLoader::log_parse_failed);
  loader.parse = forwarder(&startup::ConfigLoader::parse);
  loader.merge = forwarder(&startup::ConfigLoader::merge);
  loader.backup = forwarder(&startup::ConfigLoader::backup);
  loader.save_merged = forwarder(&startup::ConfigLoader::save_merged);
  loader.install_merged = forwarder(&startup::ConfigLoader::install_merged);
  // The stored proxy setting is applied to the shared HTTP clients; one that
  // cannot be applied is removed (the automatic mode) and the file saved.
  services.apply_proxy_settings = []() -> Status {
    config::AppState* s = state();
    if (s == nullptr) return {};
    return ai::common::apply_proxy_settings(s->config_snapshot().network);
  };
  services.reset_proxy_settings = []() -> Status {
    config::AppState* s = state();
    if (s == nullptr) return {};
    auto updated = config::update_config_transaction(*s, config::kSourceStartupRepairProxy, [](config::AppConfig& c) {
      c.network.reset();
      return Status{};
    });
    if (!updated) return fail(updated.error());
    return {};
  };
  // The commands find the state in the shell's managed state, and act on that shell.
  // With the state the shell gets the recording application built on it,
  // whose gateways the monitors call from now on.
  services.manage_app_state = [](platform::Shell& target) {
    std::shared_ptr<config::AppState> s;
    {
      std::lock_guard lock(wiring().mutex);
      if (wiring().state) target.manage(wiring().state);
      wiring().shell = &target;
      s = wiring().state;
    }
    if (!s) return;
    auto app = build_recording_app(*s, target);
    {
      std::lock_guard lock(wiring().mutex);
      wiring().recording = app;
    }
    target.manage(std::const_pointer_cast<RecordingApp>(app));
    if (auto m = monitors()) m->set_host(recording_trigger_host(app, *s, &target));
    // Quitting or restarting never drops a recording: it is kept first.
    target.set_end_hook([app](std::function<void()> end) { recording::settle_before_ending(app, std::move(end)); });
  };
  services.snapshot_for_warmup = [] {
    config::AppState* s = state();
    if (s == nullptr) return;
    auto settings = warmup_settings(s->config_snapshot());
    std::lock_guard lock(wiring().mutex);
    wiring().warmup_settings = std::move(settings);
  };
  services.spawn_model_warmup = [](platform::Shell&) {
    std::lock_guard lock(wiring().mutex);
    auto s = wiring().state;
    if (!s) return;
    auto spawned_with = wiring().warmup_settings.value_or(warmup_settings(s->config_snapshot()));
    wiring().warmup_task = asr::onnx_adapter::spawn_startup_warmup(
        wiring().onnx_adapter, [config = s->config] { return std::optional(warmup_settings(config->get())); },
        std::move(spawned_with), emit_model_event);
  };
  if (audio_host) {
    services.spawn_topology_watcher = [](platform::Shell&) -> Status {
      auto ctx = audio_context();
      if (!ctx) return {};
      return audio_device_monitor::spawn_auto_topology_watcher(*ctx);
    };
  }
  services.shell_settings = [] {
    config::AppState* s = state();
    return s ? shell_settings_from(s->config_snapshot()) : startup::ShellSettings{};
  };
  account_services::add_to(services, state);
  if (input_unavailable) {
    services.start_keyboard_monitoring = [input_unavailable](platform::Shell&) -> Status {
      return fail(*input_unavailable);
    };
  }
  if (!monitors()) return services;
  services.start_keyboard_monitoring = [](platform::Shell& shell) -> Status {
    auto m = monitors_and_state(&shell);
    if (!m) return fail(m.error());
    return m->monitors->start_keyboard_monitoring(*m->state);
  };
  services.stop_keyboard_monitor = stop_monitors;
  services.desired_mouse_monitor_state = desired_mouse_state;
  services.start_mouse_monitor = [](platform::Shell& shell, startup::MouseMonitorState) {
    auto m = monitors_and_state(&shell);
    if (!m) return;
    auto desired = config::desired_mouse_monitor_state(m->state->config_snapshot());
    if (auto applied = m->monitors->apply_desired_mouse_monitor_state(desired, *m->state); !applied) {
      logging::warn("[Mouse] Failed to start the mouse monitor: {}", applied.error());
    }
  };
  return services;
}

LocalRecognition make_local_recognition() {
  LocalRecognition made;
  made.download_state = std::make_shared<asr::onnx_adapter::DownloadStateCell>();
  made.adapter = std::make_shared<asr::onnx_adapter::OnnxAsrAdapter>(made.download_state);
  return made;
}

config::ConfigSideEffects config_side_effects() {
  config::ConfigSideEffects effects;
  if (auto m = monitors_and_state(startup::APP_HANDLE().get())) effects = m->monitors->save_side_effects();
  effects.validate_proxy_settings = [](const config::AppConfig& c) { return ai::common::validate_proxy_settings(c.network); };
  effects.apply_proxy_settings = [](const config::AppConfig& c) { return ai::common::apply_proxy_settings(c.network); };
  return effects;
}

Result<std::string> invoke(const platform::InvokeRequest& request) {
  platform::Shell* target = nullptr;
  std::shared_ptr<const commands::Services> services;
  {
    std::lock_guard lock(wiring().mutex);
    target = wiring().shell;
    services = wiring().commands;
  }
  if (!services) services = std::make_shared<const commands::Services>();
  return commands::invoke(target, request, std::move(services));
}

}  // namespace app_services
