#include "app/app_services.hpp"

#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <type_traits>

#include "app/lib.hpp"
#include "asr/model_manager.hpp"
#include "config/record.hpp"
#include "config/store/app_state.hpp"
#include "config/store/commands.hpp"
#include "config/store/migration.hpp"
#include "history/history_commands.hpp"
#include "history/startup_repair.hpp"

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

template <class T>
Status without_value(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

}  // namespace

startup::Services make_services() {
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
  services.create_app_state = []() -> Status {
    auto created = std::make_unique<config::AppState>(config::AppState::create());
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
