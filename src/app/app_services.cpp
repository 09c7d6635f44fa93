#include "app/app_services.hpp"

#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "ai/commands.hpp"
#include "ai/corrector.hpp"
#include "app/input_monitors.hpp"
#include "app/lib.hpp"
#include "app/memory_commands.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "asr/model_manager.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/skills/migration.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "config/store/commands.hpp"
#include "config/store/migration.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "history/history_commands.hpp"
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
  std::unique_ptr<config::AppState> state;
  startup::ConfigLoader loader;
  std::shared_ptr<input_monitors::InputMonitors> monitors;
  std::optional<std::string> input_unavailable;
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

// The input monitors' commands until the command layer takes them over.
std::optional<Result<std::string>> invoke_monitor_command(const std::string& command) {
  using Body = Status (*)(MonitorsAndState&);
  static const std::pair<std::string_view, Body> kCommands[] = {
      {"init_keyboard_monitor", [](MonitorsAndState& m) { return m.monitors->start_keyboard_monitoring(*m.state); }},
      {"restart_keyboard_monitor", [](MonitorsAndState& m) { return m.monitors->restart_keyboard_monitor(*m.state); }},
      {"init_mouse_monitor",
       [](MonitorsAndState& m) -> Status {
         auto desired = config::desired_mouse_monitor_state(m.state->config_snapshot());
         if (!desired) {
           logging::info("[Mouse] Mouse trigger and Total Recall observation are not enabled");
           return {};
         }
         return m.monitors->apply_desired_mouse_monitor_state(desired, *m.state);
       }},
      {"stop_mouse_monitor", [](MonitorsAndState& m) { return m.monitors->stop_mouse_monitor(*m.state); }},
  };
  for (const auto& [name, body] : kCommands) {
    if (name != command) continue;
    auto m = monitors_and_state(startup::APP_HANDLE().get());
    if (!m) return Result<std::string>(fail(m.error()));
    if (auto done = body(*m); !done) return Result<std::string>(fail(done.error()));
    return Result<std::string>(std::string("null"));
  }
  return std::nullopt;
}

template <class T>
Status without_value(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// The argument `key` of a command's arguments object, or the command
// layer's refusal.
Result<nlohmann::json> command_argument(const platform::InvokeRequest& request, std::string_view key, bool required) {
  auto read = json_input::parse(request.args_json.empty() ? "{}" : request.args_json, json_input::kPageMessage);
  nlohmann::json args = read ? std::move(*read) : nlohmann::json();
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end()) {
    if (!required) return nlohmann::json();
    return fail(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key,
                            request.command));
  }
  return *found;
}

Result<std::string> invalid_argument(const platform::InvokeRequest& request, std::string_view key,
                                     std::string_view why) {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, request.command, why));
}

// The correction core's commands until the command layer takes them over.
std::optional<Result<std::string>> invoke_ai_command(const platform::InvokeRequest& request) {
  if (request.command != "test_ai_correction" && request.command != "list_openrouter_model_endpoints") {
    return std::nullopt;
  }
  config::AppState* s = state();
  if (s == nullptr) return Result<std::string>(fail("Application state is not ready"));
  if (request.command == "list_openrouter_model_endpoints") {
    auto model = command_argument(request, "model", true);
    if (!model) return Result<std::string>(fail(model.error()));
    if (!model->is_string()) return invalid_argument(request, "model", "invalid type: expected a string");
    return ai::commands::list_openrouter_model_endpoints(*s, model->get<std::string>());
  }
  auto config_arg = command_argument(request, "config", true);
  if (!config_arg) return Result<std::string>(fail(config_arg.error()));
  auto config = config::record::from_value<config::AppConfig>(*config_arg);
  if (!config) return invalid_argument(request, "config", config.error());
  auto text_arg = command_argument(request, "testText", false);
  if (!text_arg) return Result<std::string>(fail(text_arg.error()));
  std::optional<std::string> test_text;
  if (text_arg->is_string()) {
    test_text = text_arg->get<std::string>();
  } else if (!text_arg->is_null()) {
    return invalid_argument(request, "testText", "invalid type: expected a string");
  }
  auto report = ai::commands::test_ai_correction(*s, *config, test_text);
  if (!report) return Result<std::string>(fail(report.error()));
  return Result<std::string>(nlohmann::json(*report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void emit_to_windows(std::string_view event) {
  if (platform::Shell* shell = startup::APP_HANDLE().get()) (void)shell->emit(event, nlohmann::json::object());
}

}  // namespace

startup::Services make_services(platform::Desktop desktop, std::optional<std::string> input_unavailable) {
  {
    std::lock_guard lock(wiring().mutex);
    wiring().input_unavailable = input_unavailable;
    if (desktop.key_tap && desktop.mouse_tap && !input_unavailable) {
      wiring().monitors = std::make_shared<input_monitors::InputMonitors>(std::move(desktop));
    }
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
    auto created = std::make_unique<config::AppState>(config::AppState::create(config::skills::storage::load_all_skills()));
    config::AppState& s = *created;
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
  // Quitting lets go of every key and button the monitors took.
  services.stop_keyboard_monitor = [](platform::Shell& shell) {
    auto m = monitors_and_state(&shell);
    if (!m) return;
    m->monitors->stop_keyboard_monitor(*m->state);
    (void)m->monitors->stop_mouse_monitor(*m->state);
  };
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
  if (request.command == "get_config") {
    config::AppState* s = state();
    if (s == nullptr) return fail("Application state is not ready");
    auto config = config::get_config(*s);
    if (!config) return fail(config.error());
    return config::record::to_compact(*config);
  }
  if (auto answered = memory_commands::handle(request.command, request.args_json,
                                              memory_commands::Host{state(), emit_to_windows})) {
    return std::move(*answered);
  }
  if (auto answered = invoke_monitor_command(request.command)) return std::move(*answered);
  if (auto answered = invoke_ai_command(request)) return std::move(*answered);
  if (request.command == "save_config") {
    config::AppState* s = state();
    if (s == nullptr) return fail("Application state is not ready");
    auto config = command_argument(request, "config", true);
    if (!config) return fail(config.error());
    auto tag = command_argument(request, "source", false);
    std::optional<std::string> source;
    if (tag && tag->is_string()) source = tag->get<std::string>();
    if (auto saved = config::save_config(*s, *config, source, config_side_effects()); !saved) {
      return fail(saved.error());
    }
    return std::string("null");
  }
  if (request.command == "refresh_http_client") {
    return std::string(ai::common::refresh_all_http_clients(false, "requested") ? "true" : "false");
  }
  if (request.command == "show_main_window") {
    platform::Shell* shell = startup::APP_HANDLE().get();
    auto main = shell ? shell->get_window("main") : nullptr;
    if (!main) return fail("Main window not found");
    if (auto shown = main->show(); !shown) return fail(shown.error());
    (void)main->unminimize();
    if (auto focused = main->set_focus(); !focused) return fail(focused.error());
    return std::string("null");
  }
  if (auto handled = history_commands::handle(request.command, request.args_json)) return std::move(*handled);
  return fail(fmt::format("Command {} not found", request.command));
}

}  // namespace app_services
