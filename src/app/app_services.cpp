#include "app/app_services.hpp"

#include <chrono>
#include <fmt/core.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "ai/corrector.hpp"
#include "agent/approval.hpp"
#include "agent/read_policy.hpp"
#include "agent/runner.hpp"
#include "agent/tool_calls.hpp"
#include "ai/providers/clients.hpp"
#include "account/secure_storage.hpp"
#include "app/agent_tool_host.hpp"
#include "app/input_monitors.hpp"
#include "app/post_services.hpp"
#include "app/recall_services.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "audio/audio_device_monitor.hpp"
#include "audio/system_mute.hpp"
#include "base/child_process.hpp"
#include "base/logging.hpp"
#include "chat/runner.hpp"
#include "commands/dispatch.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "config/store/provider_accessors.hpp"
#include "config/store/migration.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "history/transcription_store.hpp"
#include "learning/auto_learning_loop.hpp"
#include "memory/assets.hpp"
#include "memory/maintenance.hpp"
#include "net/http_client.hpp"
#include "post/recording_records.hpp"
#include "processing/recognizer.hpp"
#include "recording/recording_gateway.hpp"
#include "rt/task.hpp"
#include "screenshot/capture.hpp"
#include "total_recall/observer.hpp"

using lib::shell_settings_from;
using recording::AppHandle;
using recording::RecordingApp;
using update_check::default_update_check_settings;

namespace app_services {

namespace {

// The model manager's, the corrector's and the device watcher's events go to
// the shell the state was handed to.
Status emit_to_shell(const std::weak_ptr<const Running>& weak, std::string_view event,
                     const nlohmann::ordered_json& payload) {
  auto running = weak.lock();
  platform::Shell* target = running ? running->shell() : nullptr;
  if (target == nullptr) return {};
  return platform::emit_json_text(*target, event, payload.dump());
}

std::function<Status(std::string_view, const nlohmann::ordered_json&)> event_emitter(std::weak_ptr<const Running> weak) {
  return [weak](std::string_view event, const nlohmann::ordered_json& payload) {
    return emit_to_shell(weak, event, payload);
  };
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

asr::onnx_adapter::WarmupSettings warmup_settings(const config::AppConfig& config) {
  return {{config.asr.provider, config.asr.parakeet_model}, config.language};
}

// What recall reads of the running program as it asks: the state and the
// monitors exist only later in start-up than recall. `monitors` is filled
// once the monitors are made on the wrapped taps, before anything runs on them.
class RecallHost final : public total_recall::observer::ObserverHost {
 public:
  RecallHost(std::weak_ptr<const Running> running,
             std::shared_ptr<const std::weak_ptr<input_monitors::InputMonitors>> monitors)
      : running_(std::move(running)), monitors_(std::move(monitors)) {}

  Result<std::filesystem::path> config_dir() const override { return config::get_config_dir(); }
  std::optional<total_recall::observer::ObserverSettings> settings() const override {
    auto s = state();
    if (!s) return std::nullopt;
    return total_recall::observer::settings_from_config(s->config_snapshot());
  }
  std::optional<rt::Subscription> watch_settings(std::function<void()> listener) const override {
    auto s = state();
    if (!s) return rt::Subscription{};
    return s->config->changes().listen(std::move(listener));
  }
  std::optional<config::FocusInfo> hotkey_focus() const override {
    auto m = monitors_->lock();
    if (!m || !m->keyboard_hook()) return std::nullopt;
    return m->keyboard_hook()->get_captured_focus_info();
  }

 private:
  std::shared_ptr<config::AppState> state() const {
    auto r = running_.lock();
    return r ? r->state() : nullptr;
  }

  std::weak_ptr<const Running> running_;
  std::shared_ptr<const std::weak_ptr<input_monitors::InputMonitors>> monitors_;
};

}  // namespace

// --- the recording application ---

RecordingAssembly::Built RecordingAssembly::build(config::AppState& state, platform::Shell& shell) const {
  auto app = std::make_shared<RecordingApp>();
  app->state = state;  // the same cells
  app->shell = &shell;
  if (auto session = running->session()) app->session = std::move(session);
  // One audio thread serves the recordings, the level meter, the device
  // commands and the topology watcher.
  app->audio_thread = audio_slot;
  app->onnx_adapter = running->onnx_adapter();
  app->history = history;
  app->audio_host = audio_host;
  app->output_mute = output_mute;
  if (monitors) {
    app->keyboard = monitors->keyboard_hook();
    app->mouse = monitors->mouse_hook();
  }
  app->auto_select = auto_select;
  auto agent_tools =
      make_agent_tool_host({desktop, opener, &app->state, audio_host, app->session, screen_capture, auto_select});
  agent_tools->shell_limit = agent_shell_limit;
  app->agent_tools = std::move(agent_tools);
  app->records = std::make_shared<post::RecordingRecords>(history);
  app->account = std::make_shared<account_services::RecordingAccount>(&shell, cloud.network, account);
  app->assistant = std::make_shared<post_services::RecordingAssistant>(screen_capture);
  // The handling after recognition is made on the application, and
  // recognition on the handling, so that the text of every recording reaches it.
  auto post =
      post_services::make_post_app(app, desktop, corrector, recall, tool_pool, assistant_desk, assistant_places);
  app->recognition = std::make_shared<processing::Recognizer>(post, cloud);
  return {app, std::move(post)};
}

// --- the audio devices ---

// The configuration and the recording as the device code meets them.
class ProgramDevices final : public audio_device_monitor::Application {
 public:
  ProgramDevices(std::shared_ptr<const Running> running, std::shared_ptr<config::AppState> state,
                 std::shared_ptr<const recording::Session> recording)
      : running_(running), state_(std::move(state)), recording_(std::move(recording)) {}

  std::optional<std::string> configured_device() const override { return state_->config->get().audio_device; }
  Status store_device(const std::string& device) const override {
    return as_status(config::update_config_transaction_for_audio(*state_, config::kSourceAudioDeviceSelect, device));
  }
  Result<bool> revert_fixed_device(const std::string& vanished) const override {
    return config::update_config_transaction_for_topology_revert(*state_, config::kSourceAudioTopologyAutoRevert,
                                                                 vanished);
  }
  bool is_recording() const override { return recording_ && recording_->is_recording(); }
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    return emit_to_shell(running_, event, payload);
  }
  // A thread the level meter makes is the one the next recording uses, so it
  // gets the recording's environment (its lost-device stop, its revert).
  audio_thread::Environment thread_environment() const override {
    auto running = running_.lock();
    if (auto app = running ? running->recording_app() : nullptr) return recording::audio_thread_environment(app);
    return audio_thread::Environment{};
  }

 private:
  std::weak_ptr<const Running> running_;
  std::shared_ptr<config::AppState> state_;
  std::shared_ptr<const recording::Session> recording_;
};

// The audio devices and their settings for the device commands and the
// topology watcher, on the state start-up makes; none without an audio host
// or before the state. Thread-safe.
class AudioDevices {
 public:
  AudioDevices(std::shared_ptr<platform::AudioHost> host, std::shared_ptr<audio_thread::AudioThreadSlot> slot,
               std::shared_ptr<audio_devices::AutoSelect> auto_select, std::shared_ptr<const Running> running)
      : host_(std::move(host)),
        slot_(std::move(slot)),
        auto_select_(std::move(auto_select)),
        running_(std::move(running)) {}

  bool present() const { return host_ != nullptr; }

  std::optional<audio_device_monitor::Context> context() const {
    auto s = running_->state();
    if (!host_ || !s) return std::nullopt;
    audio_device_monitor::Context ctx;
    ctx.host = host_;
    ctx.slot = slot_;
    ctx.auto_select = auto_select_;
    ctx.monitor = device_list_monitor_;
    if (auto* shell = running_->shell()) ctx.runtime = &shell->runtime();
    ctx.app = std::make_shared<ProgramDevices>(running_, std::move(s), running_->session());
    return ctx;
  }

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<audio_thread::AudioThreadSlot> slot_;
  std::shared_ptr<audio_devices::AutoSelect> auto_select_;
  // The device selector's monitor, while the selector is open.
  std::shared_ptr<audio_device_monitor::DeviceListMonitor> device_list_monitor_ =
      std::make_shared<audio_device_monitor::DeviceListMonitor>();
  std::shared_ptr<const Running> running_;
};

// --- what a save does ---

// The proxy setting of the shared HTTP clients and the monitors. Thread-safe.
class SaveEffects final : public config::ConfigSideEffects {
 public:
  explicit SaveEffects(std::shared_ptr<input_monitors::MonitorControl> monitors) : monitors_(std::move(monitors)) {}
  Status validate_proxy_settings(const config::AppConfig& c) override { return net::validate_proxy_settings(c.network); }
  Status apply_proxy_settings(const config::AppConfig& c) override { return net::apply_proxy_settings(c.network); }
  config::MonitorSideEffects* monitors() override { return monitors_->save_effects(); }

 private:
  std::shared_ptr<input_monitors::MonitorControl> monitors_;
};

// --- the application state ---

// Makes the state (with the recording's session, local recognition and the
// configuration loader), applies and repairs its proxy setting, and hands it
// to the shell with the recording application built on it, whose gateways
// the monitors call from then on. Used on the start-up thread.
class StateSetup final : public startup::State {
 public:
  StateSetup(std::shared_ptr<Running> running, std::optional<std::string> input_unavailable,
             RecordingAssembly assembly)
      : running_(std::move(running)),
        input_unavailable_(std::move(input_unavailable)),
        assembly_(std::move(assembly)) {}

  Status create_app_state() override {
    // The first step after the logger is set up: said once, here.
    if (input_unavailable_) {
      logging::warn("[Input] {}. Hotkeys, the mouse trigger and typing into other applications are off.",
                    *input_unavailable_);
    }
    auto state =
        std::make_shared<config::AppState>(config::AppState::create(config::skills::storage::load_all_skills()));
    auto local = make_local_recognition();
    auto adapter = local.adapter;
    adapter->model_manager().set_event_emitter(event_emitter(running_));
    loader_ = std::make_unique<config::StartupConfigLoader>(*state, [adapter] { return local_models(*adapter); });
    running_->publish_state({state, std::make_shared<recording::Session>(), std::move(local)});
    return {};
  }

  startup::ConfigLoader* config_loader() override { return loader_.get(); }
  startup::SettingsRead settings_read() override {
    return loader_ ? loader_->settings_read() : startup::SettingsRead::NotYet;
  }

  startup::ShellSettings shell_settings() override {
    auto s = running_->state();
    return s ? shell_settings_from(s->config_snapshot()) : startup::ShellSettings{};
  }

  // The stored proxy setting is applied to the shared HTTP clients; one that
  // cannot be applied is removed (the automatic mode) and the file saved.
  Status apply_proxy_settings() override {
    auto s = running_->state();
    if (s == nullptr) return {};
    return net::apply_proxy_settings(s->config_snapshot().network);
  }

  Status reset_proxy_settings() override {
    auto s = running_->state();
    if (s == nullptr) return {};
    auto updated = config::update_config_transaction(*s, config::kSourceStartupRepairProxy, [](config::AppConfig& c) {
      c.network.reset();
      return Status{};
    });
    if (!updated) return fail(updated.error());
    return {};
  }

  // The commands find the state in the shell's managed state, and act on that shell.
  void manage_app_state(platform::Shell& target) override {
    auto s = running_->state();
    if (s) target.manage(s);
    running_->publish_shell(&target);
    if (!s) return;
    auto built = assembly_.build(*s, target);
    AppHandle app = built.app;
    post_ = std::move(built.post);
    running_->publish_recording(app);
    target.manage(std::const_pointer_cast<RecordingApp>(app));
    if (assembly_.monitors) assembly_.monitors->set_host(std::make_shared<recording::RecordingTriggers>(app));
    // Quitting or restarting never drops a recording: it is kept first. What
    // the program started (shell commands, the Codex agent, their helpers)
    // is ended before that, so that none of it holds a run the recording's
    // settling waits for, and again after it, waited for, before the end.
    // A text still going in stops at its next piece: the end waits for it,
    // and its record, before the windows go.
    target.set_end_hook([app, &target, insertions = assembly_.desktop.insertions](std::function<void()> end) {
      if (insertions) insertions->end();
      target.runtime().post("end-children", [app, end = std::move(end)]() mutable {
        child_process::end_all();
        recording::settle_before_ending(app, [end = std::move(end)] {
          child_process::end_all();
          end();
        });
      });
    });
  }

 private:
  std::shared_ptr<Running> running_;
  std::optional<std::string> input_unavailable_;
  RecordingAssembly assembly_;
  std::unique_ptr<config::StartupConfigLoader> loader_;
  // The handling after recognition; recognition holds it weakly.
  post::PostHandle post_;
};

// --- work beside the windows ---

// The running program's state as the automatic learning looks it up.
class RunningState final : public total_recall_learning::StateSource {
 public:
  explicit RunningState(std::weak_ptr<const Running> running) : running_(std::move(running)) {}
  std::shared_ptr<config::AppState> state() const override {
    auto running = running_.lock();
    return running ? running->state() : nullptr;
  }

 private:
  std::weak_ptr<const Running> running_;
};

// The observer, the automatic learning, the memory tree's maintenance, the
// audio topology watcher and the local model's warm-up. Used on the start-up
// thread; what it starts holds what it uses.
class BackgroundWork final : public startup::Background {
 public:
  BackgroundWork(std::shared_ptr<const Running> running, std::shared_ptr<recall_services::Recall> recall,
                 std::weak_ptr<agent::tool_calls::ToolPool> tool_pool,
                 std::shared_ptr<agent::read_policy::Keeper> assistant_places, std::shared_ptr<const AudioDevices> audio)
      : running_(std::move(running)),
        recall_(std::move(recall)),
        tool_pool_(std::move(tool_pool)),
        assistant_places_(std::move(assistant_places)),
        audio_(std::move(audio)) {}

  void start_observer_loop(platform::Shell& shell) override { recall_->start_observer_loop(shell); }

  // The timer learns the stretches the capture side closes while the user has
  // it switched on.
  // Start-up starts it before the state is made; it finds the state when it
  // has a stretch to learn.
  void start_auto_learning_loop(platform::Shell& shell) override {
    if (auto_learning_) return;
    total_recall_learning::LearningRunHost host;
    host.shell = &shell;
    host.tool_pool = tool_pool_;
    auto_learning_ = std::make_unique<total_recall_learning::AutoLearningLoop>(
        recall_->segments(), std::move(host), std::make_shared<RunningState>(running_));
    auto_learning_->start();
  }

  // The maintenance is a handful of small file steps; run in place it cannot
  // outlive the shell it reports to.
  Status start_memory_maintenance(platform::Shell& shell) override {
    // Seeding the notes writes files (milliseconds), and nothing reads them on
    // the way to ready: a job just after it.
    shell.after_ready([&shell] {
      shell.runtime().post("memory-maintenance", [&shell] {
        auto dir = config::get_config_dir();
        if (dir && memory::startup_maintenance(*dir)) (void)shell.emit("memory-changed", nlohmann::json::object());
      });
    });
    return {};
  }

  Status spawn_topology_watcher(platform::Shell&) override {
    auto ctx = audio_->context();
    if (!ctx) return {};
    return audio_device_monitor::spawn_auto_topology_watcher(*ctx);
  }

  void snapshot_for_warmup() override {
    auto s = running_->state();
    if (s == nullptr) return;
    warmup_settings_ = warmup_settings(s->config_snapshot());
  }

  void spawn_model_warmup(platform::Shell& shell) override {
    auto s = running_->state();
    if (!s) return;
    auto spawned_with = warmup_settings_.value_or(warmup_settings(s->config_snapshot()));
    warmup_task_ = asr::onnx_adapter::post_startup_warmup(
        shell.runtime(), running_->onnx_adapter(),
        [config = s->config] { return std::optional(warmup_settings(config->get())); }, std::move(spawned_with),
        event_emitter(running_));
    // The network library (and the TLS library it brings), the random source,
    // the prompt's patterns and the read policy's places are made on first
    // use, which a first assistant run paid before its request. Made early
    // only where the assistant is set up: its first run would make them anyway.
    if (config::get_input_assistant_provider(s->config_snapshot())) {
      network_warmup_task_ =
          shell.runtime().post_after("network-warmup", std::chrono::seconds(2), [places = assistant_places_] {
            (void)agent::runner::warm_up();
            if (auto dir = config::get_config_dir(); dir && places) (void)places->get(*dir);
          });
    }
  }

 private:
  std::shared_ptr<const Running> running_;
  std::shared_ptr<recall_services::Recall> recall_;
  std::weak_ptr<agent::tool_calls::ToolPool> tool_pool_;
  std::shared_ptr<agent::read_policy::Keeper> assistant_places_;
  std::shared_ptr<const AudioDevices> audio_;
  // Its timer ends before the segments it reads go.
  std::unique_ptr<total_recall_learning::AutoLearningLoop> auto_learning_;
  std::optional<asr::onnx_adapter::WarmupSettings> warmup_settings_;
  std::optional<rt::JobHandle> warmup_task_;
  std::optional<rt::JobHandle> network_warmup_task_;
};

// --- what the commands reach ---

namespace {

class CommandParts final : public commands::ProgramParts {
 public:
  CommandParts(std::shared_ptr<const Running> running, std::shared_ptr<const AudioDevices> audio)
      : running_(std::move(running)), audio_(std::move(audio)) {}
  std::shared_ptr<const recording::RecordingApp> recording_app() const override { return running_->recording_app(); }
  std::optional<audio_device_monitor::Context> audio() const override { return audio_->context(); }
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter() const override {
    return running_->onnx_adapter();
  }

 private:
  std::shared_ptr<const Running> running_;
  std::shared_ptr<const AudioDevices> audio_;
};

std::shared_ptr<const commands::Services> command_services(
    const DesktopCommands& desktop, const std::shared_ptr<platform::Accessibility>& accessibility,
    const std::optional<std::string>& input_unavailable, std::shared_ptr<commands::Monitors> monitors,
    std::shared_ptr<config::ConfigSideEffects> save_effects, std::shared_ptr<const commands::ProgramParts> parts,
    std::shared_ptr<const ai::corrector::Corrector> corrector, std::shared_ptr<transcription_storage::History> history,
    const asr::cloud::CloudServices& cloud, const AgentParts& agent, std::shared_ptr<secure_storage::TokenStore> tokens,
    std::shared_ptr<const account_settings::Account> account) {
  auto s = std::make_shared<commands::Services>();
  s->cloud = cloud;
  s->account = std::move(account);
  s->tokens = std::move(tokens);
  s->launched_from_autostart = startup::launched_from_autostart(desktop.args);
  s->config_side_effects = std::move(save_effects);
  s->parts = std::move(parts);
  s->monitors = std::move(monitors);
  if (input_unavailable) s->input_unavailable = *input_unavailable;
  s->accessibility = accessibility;
  s->opener = desktop.opener;
  s->screen_capture = desktop.screen_capture;
  s->update_settings = desktop.update_settings.value_or(default_update_check_settings());
  if (!s->update_settings.network) s->update_settings.network = cloud.network;
  s->installer = desktop.update_installer;
  s->corrector = std::move(corrector);
  s->history = std::move(history);
  s->recall_segments = agent.recall->segments();
  s->tool_pool = agent.tool_pool;
  s->chat = agent.chat;
  s->assistant_desk = agent.assistant_desk;
  // The chunked attachment uploads of the Memory page's commands.
  s->uploads = std::make_shared<memory::assets::Uploads>();
  return s;
}

// The session token's store on the desktop's secret store. Its first answer
// takes the desktop's bus and service a while: asked now, it comes while the
// windows are made.
std::shared_ptr<secure_storage::TokenStore> prefetched_tokens(std::shared_ptr<platform::SecretStore> store) {
  auto tokens = std::make_shared<secure_storage::TokenStore>(std::move(store));
  tokens->prefetch_token();
  return tokens;
}

// The built-in correction clients on the program's network, with the member's
// session token of the state; the corrector's events go to the shell the state
// was handed to.
std::shared_ptr<const ai::corrector::Corrector> correction_core(std::weak_ptr<const Running> weak,
                                                                std::shared_ptr<net::Network> network) {
  auto token = [weak]() -> std::optional<std::string> {
    auto running = weak.lock();
    auto state = running ? running->state() : nullptr;
    return state ? state->session_token->get() : std::nullopt;
  };
  auto emit = [weak](std::string_view event) {
    auto running = weak.lock();
    if (platform::Shell* target = running ? running->shell() : nullptr) (void)target->emit(event, nullptr);
  };
  auto clients = ai::providers::builtin_correction_clients(network, std::move(token));
  return std::make_shared<const ai::corrector::Corrector>(std::move(clients), std::move(network), std::move(emit));
}

// The monitors on the desktop's taps, wrapped to tell the observer of activity
// first; none without the taps.
std::shared_ptr<input_monitors::InputMonitors> make_input_monitors(
    platform::Desktop desktop, const std::optional<std::string>& input_unavailable,
    recall_services::Recall& recall, std::weak_ptr<input_monitors::InputMonitors>& made) {
  if (!desktop.key_tap || !desktop.mouse_tap || input_unavailable) return nullptr;
  recall.observe_taps(desktop);
  auto monitors = std::make_shared<input_monitors::InputMonitors>(std::move(desktop));
  // The wrapped taps report to the monitors made on them; nothing runs on
  // them before the monitors exist.
  made = monitors;
  return monitors;
}

}  // namespace

// --- the program ---

Program::Program(platform::Desktop desktop, std::optional<std::string> input_unavailable, DesktopCommands commands,
                 std::shared_ptr<platform::AudioHost> audio_host, std::shared_ptr<platform::OutputMute> output_mute)
    : desktop_(desktop),
      running_(std::make_shared<Running>()),
      audio_slot_(std::make_shared<audio_thread::AudioThreadSlot>()),
      auto_select_(std::make_shared<audio_devices::AutoSelect>()),
      cloud_{std::shared_ptr<net::Network>(&net::process_network(), [](net::Network*) {})},
      account_settings_(account_services::program_account(
          running_, commands.account ? std::move(*commands.account) : account_settings::from_build())),
      output_mute_(std::make_shared<system_mute::SystemMute>(system_mute::Backend{std::move(output_mute)})),
      corrector_(correction_core(running_, cloud_.network)),
      history_(std::make_shared<transcription_storage::History>()),
      tokens_(prefetched_tokens(commands.secret_store)),
      hotkey_monitors_(std::make_shared<std::weak_ptr<input_monitors::InputMonitors>>()),
      agent_{
          std::make_shared<recall_services::Recall>(
              std::make_shared<RecallHost>(running_, hotkey_monitors_),
              recall_services::RecallDesktop{desktop.focus, commands.screen_capture, desktop.windows, desktop.clock}),
          std::make_shared<agent::tool_calls::ToolPool>(), std::make_shared<chat::runner::ChatRunner>(),
          std::make_shared<agent::approval::Desk>(), std::make_shared<agent::read_policy::Keeper>()},
      input_(make_input_monitors(std::move(desktop), input_unavailable, *agent_.recall, *hotkey_monitors_)),
      monitors_(std::make_shared<input_monitors::MonitorControl>(input_, running_, input_unavailable)),
      save_effects_(std::make_shared<SaveEffects>(monitors_)),
      audio_devices_(std::make_shared<AudioDevices>(audio_host, audio_slot_, auto_select_, running_)),
      state_(std::make_unique<StateSetup>(
          running_, input_unavailable,
          RecordingAssembly{desktop_, commands.opener, audio_host, output_mute_, commands.screen_capture,
                            commands.agent_shell_limit, input_, audio_slot_, auto_select_, corrector_, history_, cloud_,
                            running_, agent_.recall, agent_.tool_pool, agent_.assistant_desk, agent_.assistant_places,
                            account_settings_})),
      account_(running_, tokens_, account_settings_),
      background_(std::make_unique<BackgroundWork>(running_, agent_.recall, agent_.tool_pool, agent_.assistant_places,
                                                   audio_devices_)),
      commands_(command_services(commands, desktop_.accessibility, input_unavailable, input_ ? monitors_ : nullptr,
                                 save_effects_, std::make_shared<CommandParts>(running_, audio_devices_), corrector_,
                                 history_, cloud_, agent_, tokens_, account_settings_)) {}

Program::~Program() = default;

startup::Parts Program::startup_parts() {
  return {stored_data_, stored_data_, *state_, account_, *background_, *monitors_};
}

void Program::invoke(const platform::InvokeRequest& request, platform::InvokeReply reply) {
  commands::invoke(running_->shell(), request, commands_, std::move(reply));
}

config::ConfigSideEffects& Program::config_side_effects() { return *save_effects_; }

std::unique_ptr<Program> make_program(platform::Desktop desktop, std::optional<std::string> input_unavailable,
                                      DesktopCommands commands, std::shared_ptr<platform::AudioHost> audio_host,
                                      std::shared_ptr<platform::OutputMute> output_mute) {
  return std::make_unique<Program>(std::move(desktop), std::move(input_unavailable), std::move(commands),
                                   std::move(audio_host), std::move(output_mute));
}

}  // namespace app_services
