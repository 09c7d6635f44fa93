#include "app/app_services.hpp"

#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "ai/corrector.hpp"
#include "app/input_monitors.hpp"
#include "app/lib.hpp"
#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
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
#include "net/http_client.hpp"
#include "memory/assets.hpp"
#include "memory/maintenance.hpp"
#include "memory/migration.hpp"

namespace app_services {

namespace {

struct Wiring {
  std::mutex mutex;
  std::shared_ptr<config::AppState> state;
  startup::ConfigLoader loader;
  std::shared_ptr<input_monitors::InputMonitors> monitors;
  std::optional<std::string> input_unavailable;
  // The shell the state was handed to; the commands act on it.
  platform::Shell* shell = nullptr;
  std::shared_ptr<const commands::Services> commands;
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

config::LocalModelPresence local_models(config::AppState& state) {
  asr::onnx_adapter::ModelManager models(state.model_download_state);
  models.migrate_legacy_dirs_at_startup();
  return {models.locate_existing_model("sensevoice-small").has_value(),
          models.locate_existing_model(config::kParakeetV3ModelId).has_value()};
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
  if (!m.monitors->host()) m.monitors->set_host(input_monitors::base_host(*m.state, shell));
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
  m->monitors->stop_keyboard_monitor(*m->state);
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
    s->pause_keyboard_monitor = [](config::AppState& st) {
      if (auto m = monitors()) m->pause_keyboard_monitor(st);
    };
    s->apply_desired_mouse_monitor_state =
        with_monitors([](InputMonitors& m, config::AppState& st, const config::DesiredMouseMonitorState& desired) {
          return m.apply_desired_mouse_monitor_state(desired, st);
        });
    s->stop_mouse_monitor =
        with_monitors([](InputMonitors& m, config::AppState& st) { return m.stop_mouse_monitor(st); });
    s->start_hotkey_recording = with_monitors([](InputMonitors& m) -> Status {
      m.keyboard_hook()->start_hotkey_recording();
      return {};
    });
    s->stop_hotkey_recording = with_monitors([](InputMonitors& m) -> Status {
      m.keyboard_hook()->stop_hotkey_recording();
      return {};
    });
    s->before_quit = stop_monitors;
  }
  s->accessibility = accessibility;
  s->opener = desktop.opener;
  s->update_settings = desktop.update_settings.value_or(default_update_check_settings());
  s->installer = desktop.update_installer;
  // The recording application and the audio host join when start-up
  // assembles them ("The running program dictates").
  return s;
}

Status emit_model_event(std::string_view event, const nlohmann::ordered_json& payload) {
  platform::Shell* target = shell();
  if (target == nullptr) return {};
  return platform::emit_json_text(*target, event, payload.dump());
}

}  // namespace

startup::Services make_services(platform::Desktop desktop, std::optional<std::string> input_unavailable,
                                DesktopCommands commands) {
  {
    std::lock_guard lock(wiring().mutex);
    wiring().input_unavailable = input_unavailable;
    auto accessibility = desktop.accessibility;
    bool with_input = desktop.key_tap && desktop.mouse_tap && !input_unavailable;
    if (with_input) wiring().monitors = std::make_shared<input_monitors::InputMonitors>(std::move(desktop));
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
  services.reconcile_stale_voice_assistant_records = [] {
    return without_value(transcription_storage::reconcile_stale_voice_assistant_processing_records());
  };
  services.reconcile_stale_voice_input_records = [] {
    return without_value(transcription_storage::reconcile_stale_voice_input_processing_records());
  };
  services.reconcile_transcription_outputs = [] {
    return without_value(transcription_storage::reconcile_transcription_outputs());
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
    s.onnx_adapter->model_manager().set_event_emitter(emit_model_event);
    std::lock_guard lock(wiring().mutex);
    wiring().state = std::move(created);
    wiring().loader = config::startup_config_loader(s, [&s] { return local_models(s); });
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
  services.manage_app_state = [](platform::Shell& target) {
    std::lock_guard lock(wiring().mutex);
    if (wiring().state) target.manage(wiring().state);
    wiring().shell = &target;
  };
  services.shell_settings = [] {
    config::AppState* s = state();
    return s ? shell_settings_from(s->config_snapshot()) : startup::ShellSettings{};
  };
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
