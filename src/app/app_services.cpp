#include "app/app_services.hpp"

#include <chrono>
#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "ai/corrector.hpp"
#include "ai/providers/clients.hpp"
#include "account/secure_storage.hpp"
#include "app/account_services.hpp"
#include "app/agent_tool_host.hpp"
#include "app/input_monitors.hpp"
#include "app/lib.hpp"
#include "app/post_services.hpp"
#include "app/recall_services.hpp"
#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "audio/audio_device_monitor.hpp"
#include "audio/system_mute.hpp"
#include "base/child_process.hpp"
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
#include "history/startup_repair.hpp"
#include "learning/auto_learning_loop.hpp"
#include "net/http_client.hpp"
#include "post/recording_records.hpp"
#include "processing/recognizer.hpp"
#include "memory/maintenance.hpp"
#include "memory/migration.hpp"
#include "recording/recording_gateway.hpp"
#include "rt/task.hpp"
#include "screenshot/capture.hpp"
#include "total_recall/learning_outcomes.hpp"

using lib::shell_settings_from;
using recording::AppHandle;
using recording::RecordingApp;
using update_check::default_update_check_settings;

namespace app_services {

// The running program's wiring. Start-up's services, the invoke handler and
// the configuration-save effects hold it; what it keeps itself (the commands'
// services, the monitors' taps, the model manager's events) and work that may
// outlive start-up (the observer, the topology watcher) reach it weakly.
struct Wiring {
  mutable std::mutex mutex;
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
  // "Mute while recording", on the sound server's output switch.
  std::shared_ptr<system_mute::SystemMute> output_mute;
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture;
  std::optional<std::chrono::seconds> agent_shell_limit;
  // The application's one audio thread: the recording application, the
  // device commands and the topology watcher share it.
  std::shared_ptr<audio_device_monitor::AudioThreadSlot> audio_slot =
      std::make_shared<audio_device_monitor::AudioThreadSlot>();
  // The recording application, built on the state when it is handed to the shell.
  AppHandle recording;
  // The handling after recognition; recognition holds it weakly.
  post::PostHandle post;
  std::optional<asr::onnx_adapter::WarmupSettings> warmup_settings;
  std::optional<rt::JobHandle> warmup_task;
  // The correction core the handling after recognition and the commands share.
  std::shared_ptr<const ai::corrector::Corrector> corrector;
  // The one history every reader and writer of it shares: its lock
  // serialises the recording's records, the commands and start-up's repair.
  std::shared_ptr<transcription_storage::History> history = std::make_shared<transcription_storage::History>();
};

namespace {

using WiringRef = std::shared_ptr<Wiring>;
using WeakWiring = std::weak_ptr<Wiring>;

std::shared_ptr<config::AppState> state_of(const Wiring& w) {
  std::lock_guard lock(w.mutex);
  return w.state;
}
std::shared_ptr<config::AppState> state_of(const WeakWiring& weak) {
  auto w = weak.lock();
  return w ? state_of(*w) : nullptr;
}

std::shared_ptr<recording::Session> session_of(const Wiring& w) {
  std::lock_guard lock(w.mutex);
  return w.session;
}

std::shared_ptr<input_monitors::InputMonitors> monitors_of(const Wiring& w) {
  std::lock_guard lock(w.mutex);
  return w.monitors;
}

platform::Shell* shell_of(const Wiring& w) {
  std::lock_guard lock(w.mutex);
  return w.shell;
}

AppHandle recording_app_of(const Wiring& w) {
  std::lock_guard lock(w.mutex);
  return w.recording;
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
std::function<R(A...)> forwarder(const WiringRef& wiring, std::function<R(A...)> startup::ConfigLoader::*member) {
  return [wiring, member](A... args) -> R {
    std::function<R(A...)> fn;
    {
      std::lock_guard lock(wiring->mutex);
      fn = wiring->loader.*member;
    }
    if (!fn) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return fn(std::forward<A>(args)...);
  };
}

// What the screen-activity observer and the taps' Return check need, read
// when they ask: the state and the monitors exist only later in start-up.
recall_services::RecallDeps recall_deps(const WeakWiring& weak) {
  recall_services::RecallDeps deps;
  deps.state = [weak] { return state_of(weak); };
  platform::Desktop desktop;
  if (auto w = weak.lock()) {
    std::lock_guard lock(w->mutex);
    desktop = w->desktop;
    deps.screen_capture = w->screen_capture;
    if (w->shell) deps.runtime = &w->shell->runtime();
  }
  deps.live_focus = [focus = desktop.focus]() -> std::optional<config::FocusInfo> {
    if (!focus) return std::nullopt;
    auto f = focus->frontmost_focus();
    if (!f) return std::nullopt;
    return std::move(*f);
  };
  deps.hotkey_focus = [weak]() -> std::optional<config::FocusInfo> {
    auto w = weak.lock();
    auto m = w ? monitors_of(*w) : nullptr;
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
  std::shared_ptr<config::AppState> state;
};
Result<MonitorsAndState> monitors_and_state(const Wiring& w, platform::Shell* shell) {
  MonitorsAndState m{monitors_of(w), state_of(w)};
  if (!m.monitors) {
    std::lock_guard lock(w.mutex);
    return fail(w.input_unavailable.value_or("Global input is not available in this build"));
  }
  if (m.state == nullptr) return fail("Application state is not ready");
  if (!m.monitors->host()) {
    m.monitors->set_host(std::make_shared<input_monitors::StartupTriggers>(*m.state, session_of(w), shell));
  }
  return m;
}
Result<MonitorsAndState> monitors_and_state(const WeakWiring& weak, platform::Shell* shell) {
  auto w = weak.lock();
  if (!w) return fail("Application state is not ready");
  return monitors_and_state(*w, shell);
}

std::optional<startup::MouseMonitorState> desired_mouse_state(const Wiring& w) {
  auto s = state_of(w);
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
template <class W>
void stop_monitors(const W& wiring, platform::Shell& shell) {
  auto m = monitors_and_state(wiring, &shell);
  if (!m) return;
  m->monitors->stop_keyboard_monitor();
  (void)m->monitors->stop_mouse_monitor(*m->state);
}

// A monitor operation on the monitors of this program.
template <class F>
auto with_monitors(const WeakWiring& weak, F&& operation) {
  return [weak, operation = std::forward<F>(operation)](auto&&... args) -> Status {
    auto w = weak.lock();
    if (!w) return fail("Application state is not ready");
    auto m = monitors_and_state(*w, shell_of(*w));
    if (!m) return fail(m.error());
    return operation(*m->monitors, std::forward<decltype(args)>(args)...);
  };
}

// The built-in correction clients, with the member's session token of the
// state; the corrector's events go to the shell the state was handed to.
std::shared_ptr<const ai::corrector::Corrector> correction_core(const WeakWiring& weak) {
  auto token = [weak]() -> std::optional<std::string> {
    auto state = state_of(weak);
    return state ? state->session_token->get() : std::nullopt;
  };
  auto emit = [weak](std::string_view event) {
    auto w = weak.lock();
    if (platform::Shell* target = w ? shell_of(*w) : nullptr) (void)target->emit(event, nullptr);
  };
  return std::make_shared<const ai::corrector::Corrector>(ai::providers::builtin_correction_clients(std::move(token)),
                                                          std::move(emit));
}

// The model manager's and the device watcher's events go to the shell the
// state was handed to.
std::function<Status(std::string_view, const nlohmann::ordered_json&)> model_event_emitter(const WeakWiring& weak) {
  return [weak](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
    auto w = weak.lock();
    platform::Shell* target = w ? shell_of(*w) : nullptr;
    if (target == nullptr) return {};
    return platform::emit_json_text(*target, event, payload.dump());
  };
}

static_assert(config::kAudioDeviceChanged == audio_device_monitor::kAudioDeviceChanged,
              "the watcher tells a changed choice by the transaction's text");

// The audio devices and their settings for the device commands and the
// topology watcher; none without an audio host.
std::optional<audio_device_monitor::Context> audio_context(const WeakWiring& weak) {
  auto w = weak.lock();
  if (!w) return std::nullopt;
  std::shared_ptr<config::AppState> s;
  std::shared_ptr<const recording::Session> recording;
  audio_device_monitor::Context ctx;
  {
    std::lock_guard lock(w->mutex);
    if (!w->audio_host || !w->state) return std::nullopt;
    s = w->state;
    recording = w->session;
    ctx.host = w->audio_host;
    ctx.slot = w->audio_slot;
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
  ctx.emit = model_event_emitter(weak);
  // A thread the level meter makes is the one the next recording uses, so it
  // gets the recording's environment (its lost-device stop, its revert).
  ctx.thread_environment = [weak] {
    auto w = weak.lock();
    if (auto app = w ? recording_app_of(*w) : nullptr) return recording::audio_thread_environment(app);
    return audio_thread::Environment{};
  };
  return ctx;
}

config::ConfigSideEffects config_side_effects(const Wiring& w) {
  config::ConfigSideEffects effects;
  if (auto m = monitors_and_state(w, shell_of(w))) effects = m->monitors->save_side_effects();
  effects.validate_proxy_settings = [](const config::AppConfig& c) { return net::validate_proxy_settings(c.network); };
  effects.apply_proxy_settings = [](const config::AppConfig& c) { return net::apply_proxy_settings(c.network); };
  return effects;
}

std::shared_ptr<const commands::Services> command_services(const WeakWiring& weak, const DesktopCommands& desktop,
                                                           std::shared_ptr<secure_storage::TokenStore> tokens,
                                                           const std::shared_ptr<platform::Accessibility>& accessibility,
                                                           const std::optional<std::string>& input_unavailable,
                                                           bool with_input) {
  auto s = std::make_shared<commands::Services>();
  s->launched_from_autostart = startup::launched_from_autostart(desktop.args);
  s->tokens = std::move(tokens);
  s->config_side_effects = [weak] {
    auto w = weak.lock();
    return w ? config_side_effects(*w) : config::ConfigSideEffects{};
  };
  s->test_plan = [weak] {
    auto st = state_of(weak);
    return st != nullptr && st->config_snapshot().test_plan == true;
  };
  if (input_unavailable) s->input_unavailable = *input_unavailable;
  if (with_input) {
    using input_monitors::InputMonitors;
    s->start_keyboard_monitoring = with_monitors(
        weak, [](InputMonitors& m, config::AppState& st) { return m.start_keyboard_monitoring(st); });
    s->restart_keyboard_monitor =
        with_monitors(weak, [](InputMonitors& m, config::AppState& st) { return m.restart_keyboard_monitor(st); });
    s->pause_keyboard_monitor = [weak](config::AppState&) {
      auto w = weak.lock();
      auto m = w ? monitors_of(*w) : nullptr;
      return m && m->pause_keyboard_monitor();
    };
    s->apply_desired_mouse_monitor_state = with_monitors(
        weak, [](InputMonitors& m, config::AppState& st, const config::DesiredMouseMonitorState& desired) {
          return m.apply_desired_mouse_monitor_state(desired, st);
        });
    s->stop_mouse_monitor =
        with_monitors(weak, [](InputMonitors& m, config::AppState& st) { return m.stop_mouse_monitor(st); });
    s->start_hotkey_recording = [weak]() -> Status {
      auto w = weak.lock();
      if (!w) return fail("Application state is not ready");
      auto m = monitors_and_state(*w, shell_of(*w));
      if (!m) return fail(m.error());
      return m->monitors->start_hotkey_capture(*m->state);
    };
    s->stop_hotkey_recording = with_monitors(weak, [](InputMonitors& m) -> Status {
      m.keyboard_hook()->stop_hotkey_recording();
      return {};
    });
    s->before_quit = [weak](platform::Shell& shell) { stop_monitors(weak, shell); };
  }
  s->accessibility = accessibility;
  s->opener = desktop.opener;
  s->screen_capture = desktop.screen_capture;
  s->update_settings = desktop.update_settings.value_or(default_update_check_settings());
  s->installer = desktop.update_installer;
  if (auto w = weak.lock()) {
    s->corrector = w->corrector;
    s->history = w->history;
  }
  s->recording_app = [weak]() -> std::shared_ptr<const recording::RecordingApp> {
    auto w = weak.lock();
    return w ? recording_app_of(*w) : nullptr;
  };
  s->audio = [weak] { return audio_context(weak); };
  s->onnx_adapter = [weak]() -> std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> {
    auto w = weak.lock();
    if (!w) return nullptr;
    std::lock_guard lock(w->mutex);
    return w->onnx_adapter;
  };
  return s;
}

asr::onnx_adapter::WarmupSettings warmup_settings(const config::AppConfig& config) {
  return {{config.asr.provider, config.asr.parakeet_model}, config.language};
}

// The recording application on the state: the shell, the audio host, the
// monitors' hooks, and the subsystems that take a recording further. The
// handling after recognition is made on the application, and recognition on
// the handling, so that the text of every recording reaches it.
AppHandle build_recording_app(Wiring& w, config::AppState& state, platform::Shell& shell) {
  auto app = std::make_shared<RecordingApp>();
  app->state = state;  // the same cells
  app->shell = &shell;
  std::lock_guard lock(w.mutex);
  if (w.session) app->session = w.session;
  // One audio thread serves the recordings, the level meter, the device
  // commands and the topology watcher.
  app->audio_thread = w.audio_slot;
  app->onnx_adapter = w.onnx_adapter;
  app->history = w.history;
  app->audio_host = w.audio_host;
  app->output_mute = w.output_mute;
  if (w.monitors) {
    app->keyboard = w.monitors->keyboard_hook();
    app->mouse = w.monitors->mouse_hook();
  }
  auto agent_tools =
      make_agent_tool_host({w.desktop, w.opener, &app->state, w.audio_host, app->session, w.screen_capture});
  agent_tools->shell_limit = w.agent_shell_limit;
  app->agent_tools = std::move(agent_tools);
  app->records = std::make_shared<post::RecordingRecords>(w.history);
  app->account = std::make_shared<account_services::RecordingAccount>(&shell);
  app->assistant = std::make_shared<post_services::RecordingAssistant>(w.screen_capture);
  w.post = post_services::make_post_app(app, w.desktop, w.corrector);
  app->recognition = std::make_shared<processing::Recognizer>(w.post);
  return app;
}

}  // namespace

Program make_program(platform::Desktop desktop, std::optional<std::string> input_unavailable,
                     DesktopCommands commands, std::shared_ptr<platform::AudioHost> audio_host,
                     std::shared_ptr<platform::OutputMute> output_mute) {
  auto wiring = std::make_shared<Wiring>();
  const WeakWiring weak = wiring;
  wiring->corrector = correction_core(weak);
  auto tokens = std::make_shared<secure_storage::TokenStore>(commands.secret_store);
  // Its first answer takes the desktop's bus and service a while: asked now,
  // it comes while the windows are made.
  tokens->prefetch_token();
  {
    std::lock_guard lock(wiring->mutex);
    wiring->input_unavailable = input_unavailable;
    wiring->desktop = desktop;
    wiring->opener = commands.opener;
    wiring->audio_host = audio_host;
    wiring->output_mute = std::make_shared<system_mute::SystemMute>(system_mute::Backend{std::move(output_mute)});
    wiring->screen_capture = commands.screen_capture;
    wiring->agent_shell_limit = commands.agent_shell_limit;
    auto accessibility = desktop.accessibility;
    bool with_input = desktop.key_tap && desktop.mouse_tap && !input_unavailable;
    if (with_input) {
      recall_services::observe_taps(desktop, [weak] { return recall_deps(weak); });
      wiring->monitors = std::make_shared<input_monitors::InputMonitors>(std::move(desktop));
    }
    wiring->commands = command_services(weak, commands, tokens, accessibility, input_unavailable, with_input);
  }
  Program program;
  startup::Services& services = program.services;
  services.reconcile_stale_learning_runs = [](const std::filesystem::path& config_dir) {
    return without_value(total_recall::learning_detail::reconcile_stale_learning_runs(config_dir));
  };
  const std::shared_ptr<transcription_storage::History> history = wiring->history;
  services.reconcile_stale_voice_assistant_records = [history] {
    return without_value(transcription_storage::reconcile_stale_voice_assistant_processing_records(*history));
  };
  services.reconcile_stale_voice_input_records = [history] {
    return without_value(transcription_storage::reconcile_stale_voice_input_processing_records(*history));
  };
  services.reconcile_transcription_outputs = [history] {
    return without_value(transcription_storage::reconcile_transcription_outputs(*history));
  };
  services.remove_leftovers = [history](const std::filesystem::path& config_dir) -> Status {
    // Recordings first: their temporary audio may still become a recording.
    auto recordings = transcription_storage::reconcile_recordings(*history, std::chrono::system_clock::now());
    // WebKit keeps its own files in its folder.
    if (std::size_t removed = fs_util::remove_temp_files(config_dir, {"webview"}); removed > 0) {
      logging::info("[Startup] Removed {} temporary file(s) left by a stopped run", removed);
    }
    return without_value(std::move(recordings));
  };
  services.start_observer_loop = [weak](platform::Shell& shell) {
    recall_services::start_observer_loop(shell, recall_deps(weak));
  };
  // The timer learns the stretches the capture side closes while the user has
  // it switched on.
  services.start_auto_learning_loop = [wiring](platform::Shell& shell) {
    auto state = state_of(*wiring);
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
  services.create_app_state = [wiring, input_unavailable]() -> Status {
    // The first step after the logger is set up: said once, here.
    if (input_unavailable) {
      logging::warn("[Input] {}. Hotkeys, the mouse trigger and typing into other applications are off.",
                    *input_unavailable);
    }
    auto created = std::make_shared<config::AppState>(config::AppState::create(config::skills::storage::load_all_skills()));
    config::AppState& s = *created;
    auto local = make_local_recognition();
    auto adapter = local.adapter;
    adapter->model_manager().set_event_emitter(model_event_emitter(wiring));
    std::lock_guard lock(wiring->mutex);
    wiring->state = std::move(created);
    wiring->session = std::make_shared<recording::Session>();
    wiring->model_download_state = std::move(local.download_state);
    wiring->onnx_adapter = adapter;
    wiring->loader = config::startup_config_loader(s, [adapter] { return local_models(*adapter); });
    return {};
  };
  auto& loader = services.config_loader;
  loader.log_missing = forwarder(wiring, &startup::ConfigLoader::log_missing);
  loader.write_default = forwarder(wiring, &startup::ConfigLoader::write_default);
  loader.log_parse_failed = forwarder(wiring, &startup::ConfigLoader::log_parse_failed);
  loader.parse = forwarder(wiring, &startup::ConfigLoader::parse);
  loader.merge = forwarder(wiring, &startup::ConfigLoader::merge);
  loader.backup = forwarder(wiring, &startup::ConfigLoader::backup);
  loader.save_merged = forwarder(wiring, &startup::ConfigLoader::save_merged);
  loader.install_merged = forwarder(wiring, &startup::ConfigLoader::install_merged);
  // The stored proxy setting is applied to the shared HTTP clients; one that
  // cannot be applied is removed (the automatic mode) and the file saved.
  services.apply_proxy_settings = [wiring]() -> Status {
    auto s = state_of(*wiring);
    if (s == nullptr) return {};
    return net::apply_proxy_settings(s->config_snapshot().network);
  };
  services.reset_proxy_settings = [wiring]() -> Status {
    auto s = state_of(*wiring);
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
  services.manage_app_state = [wiring](platform::Shell& target) {
    std::shared_ptr<config::AppState> s;
    {
      std::lock_guard lock(wiring->mutex);
      if (wiring->state) target.manage(wiring->state);
      wiring->shell = &target;
      s = wiring->state;
    }
    if (!s) return;
    auto app = build_recording_app(*wiring, *s, target);
    {
      std::lock_guard lock(wiring->mutex);
      wiring->recording = app;
    }
    target.manage(std::const_pointer_cast<RecordingApp>(app));
    if (auto m = monitors_of(*wiring)) m->set_host(std::make_shared<recording::RecordingTriggers>(app));
    // Quitting or restarting never drops a recording: it is kept first. What
    // the program started (shell commands, the Codex agent, their helpers)
    // is ended before that, so that none of it holds a run the recording's
    // settling waits for, and again after it, waited for, before the end.
    target.set_end_hook([app, &target](std::function<void()> end) {
      target.runtime().post("end-children", [app, end = std::move(end)]() mutable {
        child_process::end_all();
        recording::settle_before_ending(app, [end = std::move(end)] {
          child_process::end_all();
          end();
        });
      });
    });
  };
  services.snapshot_for_warmup = [wiring] {
    auto s = state_of(*wiring);
    if (s == nullptr) return;
    auto settings = warmup_settings(s->config_snapshot());
    std::lock_guard lock(wiring->mutex);
    wiring->warmup_settings = std::move(settings);
  };
  services.spawn_model_warmup = [wiring](platform::Shell& shell) {
    std::lock_guard lock(wiring->mutex);
    auto s = wiring->state;
    if (!s) return;
    auto spawned_with = wiring->warmup_settings.value_or(warmup_settings(s->config_snapshot()));
    wiring->warmup_task = asr::onnx_adapter::post_startup_warmup(
        shell.runtime(), wiring->onnx_adapter,
        [config = s->config] { return std::optional(warmup_settings(config->get())); }, std::move(spawned_with),
        model_event_emitter(wiring));
  };
  if (audio_host) {
    services.spawn_topology_watcher = [weak](platform::Shell&) -> Status {
      auto ctx = audio_context(weak);
      if (!ctx) return {};
      return audio_device_monitor::spawn_auto_topology_watcher(*ctx);
    };
  }
  services.shell_settings = [wiring] {
    auto s = state_of(*wiring);
    return s ? shell_settings_from(s->config_snapshot()) : startup::ShellSettings{};
  };
  account_services::add_to(services, [weak] { return state_of(weak); }, wiring->commands->tokens);
  program.invoke = [wiring](const platform::InvokeRequest& request, platform::InvokeReply reply) {
    platform::Shell* target = nullptr;
    std::shared_ptr<const commands::Services> command_services;
    {
      std::lock_guard lock(wiring->mutex);
      target = wiring->shell;
      command_services = wiring->commands;
    }
    if (!command_services) command_services = std::make_shared<const commands::Services>();
    commands::invoke(target, request, std::move(command_services), std::move(reply));
  };
  program.config_side_effects = [wiring] { return config_side_effects(*wiring); };
  if (input_unavailable) {
    services.start_keyboard_monitoring = [input_unavailable](platform::Shell&) -> Status {
      return fail(*input_unavailable);
    };
  }
  if (!monitors_of(*wiring)) return program;
  services.start_keyboard_monitoring = [wiring](platform::Shell& shell) -> Status {
    auto m = monitors_and_state(*wiring, &shell);
    if (!m) return fail(m.error());
    return m->monitors->start_keyboard_monitoring(*m->state);
  };
  services.stop_keyboard_monitor = [wiring](platform::Shell& shell) { stop_monitors(*wiring, shell); };
  services.desired_mouse_monitor_state = [wiring] { return desired_mouse_state(*wiring); };
  services.start_mouse_monitor = [wiring](platform::Shell& shell, startup::MouseMonitorState) {
    auto m = monitors_and_state(*wiring, &shell);
    if (!m) return;
    auto desired = config::desired_mouse_monitor_state(m->state->config_snapshot());
    if (auto applied = m->monitors->apply_desired_mouse_monitor_state(desired, *m->state); !applied) {
      logging::warn("[Mouse] Failed to start the mouse monitor: {}", applied.error());
    }
  };
  return program;
}

LocalRecognition make_local_recognition() {
  LocalRecognition made;
  made.download_state = std::make_shared<asr::onnx_adapter::DownloadStateCell>();
  made.adapter = std::make_shared<asr::onnx_adapter::OnnxAsrAdapter>(made.download_state);
  return made;
}

}  // namespace app_services
