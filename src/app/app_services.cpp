#include "app/app_services.hpp"

#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "app/lib.hpp"
#include "app/memory_commands.hpp"
#include "asr/model_manager.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/skills/migration.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "config/store/commands.hpp"
#include "config/store/migration.hpp"
#include "memory/maintenance.hpp"
#include "memory/migration.hpp"

namespace app_services {

namespace {

struct Wiring {
  std::mutex mutex;
  std::unique_ptr<config::AppState> state;
  startup::ConfigLoader loader;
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

void emit_to_windows(std::string_view event) {
  if (platform::Shell* shell = startup::APP_HANDLE().get()) (void)shell->emit(event, nlohmann::json::object());
}

}  // namespace

startup::Services make_services() {
  startup::Services services;
  services.run_skills_migration = [] { config::skills::migration::run_startup_migration(); };
  services.run_memory_migration = [] { memory::migration::run_startup_migration(); };
  // The maintenance is a handful of small file steps; run in place it cannot
  // outlive the shell it reports to.
  services.start_memory_maintenance = [](platform::Shell& shell) -> Status {
    auto dir = config::get_config_dir();
    if (dir && memory::startup_maintenance(*dir)) (void)shell.emit("memory-changed", nlohmann::json::object());
    return {};
  };
  services.create_app_state = []() -> Status {
    auto created = std::make_unique<config::AppState>(config::AppState::create(config::skills::storage::load_all_skills()));
    config::AppState& s = *created;
    std::lock_guard lock(wiring().mutex);
    wiring().state = std::move(created);
    wiring().loader = config::startup_config_loader(s, [&s] { return local_models(s); });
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
  services.shell_settings = [] {
    config::AppState* s = state();
    return s ? shell_settings_from(s->config_snapshot()) : startup::ShellSettings{};
  };
  return services;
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
  if (request.command == "show_main_window") {
    platform::Shell* shell = startup::APP_HANDLE().get();
    auto main = shell ? shell->get_window("main") : nullptr;
    if (!main) return fail("Main window not found");
    if (auto shown = main->show(); !shown) return fail(shown.error());
    (void)main->unminimize();
    if (auto focused = main->set_focus(); !focused) return fail(focused.error());
    return std::string("null");
  }
  return fail(fmt::format("Command {} not found", request.command));
}

}  // namespace app_services
