#include "commands/model_commands.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "commands/body.hpp"
#include "commands/model_downloads.hpp"
#include "commands/services.hpp"
#include "commands/system_commands.hpp"
#include "config/store/app_state.hpp"
#include "platform/shell.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"

namespace model_commands {

using commands::none_or;

namespace {

namespace onnx = asr::onnx_adapter;
namespace fs = std::filesystem;
using nlohmann::json;

// The program's local recogniser, made with the application state.
Result<std::shared_ptr<onnx::OnnxAsrAdapter>> adapter_of(const Call& call) {
  const auto& parts = call.services().parts;
  auto adapter = parts ? parts->onnx_adapter() : nullptr;
  if (!adapter) return fail(std::string(kLocalModelsNotRunning));
  return adapter;
}

// The model id of an optional "modelType" (the default model when absent),
// checked by the one rule of the model files.
Result<std::string> model_id(const Call& call) {
  std::string id = call.optional_arg<std::string>("modelType").value_or(std::string(kDefaultModel));
  if (!onnx::is_safe_model_id(id)) return fail(fmt::format(fmt::runtime(onnx::kInvalidModelId), id));
  return id;
}

void emit(platform::Shell* app, std::string_view event, const json& payload) {
  if (app != nullptr) (void)platform::emit_json_text(*app, event, payload.dump());
}

// The folder of a model not installed yet is made, with the resources the
// program carries for SenseVoice, so that the user can put files there.
void prepare_model_dir(onnx::ModelManager& manager, std::string_view id) {
  fs::path dir = manager.model_dir(id);
  (void)fs_util::make_dirs(dir, fs_util::kPrivateDirMode);
  if (id == onnx::kSenseVoiceId) onnx::copy_bundled_resources_to(dir, manager.options().bundled);
}

// The hub of the user's speech settings over the manager's own.
Result<onnx::HubSettings> configured_hub(Call& call, const onnx::ModelManager& manager) {
  return onnx::hub_settings_for(call.state().config_snapshot().asr.model_hub_url, manager.options().hub);
}

Answer status_answer(onnx::ModelManager& manager, std::string_view id) {
  if (!manager.locate_existing_model(id)) prepare_model_dir(manager, id);
  return Answer::json_text(onnx::model_status_to_json(manager.model_status(id)).dump());
}

}  // namespace

void run_model_download(platform::Shell* app, std::shared_ptr<onnx::ModelManager> manager, std::string model_type,
                        std::optional<onnx::HubSettings> hub) {
  auto installed = manager->download_model_artifacts(model_type, hub.value_or(manager->options().hub));
  if (installed) {
    emit(app, kDownloadCompletedEvent, json{{"modelType", model_type}});
    return;
  }
  // A pause or a cancel has already set its own state and told the pages.
  if (installed.error().interrupt) return;
  float progress = manager->download_state()->get().progress;
  emit(app, onnx::kModelDownloadStatusEvent,
       json{{"error", installed.error().message},
            {"inProgress", false},
            {"message", onnx::download_failure_message(installed.error().message)},
            {"modelType", model_type},
            {"progress", progress},
            {"stage", "error"}});
}

Result<Answer> check_model_status(Call& call) {
  COMMAND_TRY(id, model_id(call));
  COMMAND_TRY(adapter, adapter_of(call));
  return status_answer((*adapter)->model_manager(), *id);
}

Result<Answer> check_language_model_status(Call& call) {
  (void)call.arg<std::string>("language");
  COMMAND_TRY(adapter, adapter_of(call));
  return status_answer((*adapter)->model_manager(), kDefaultModel);
}

Result<Answer> get_model_download_state(Call& call) {
  COMMAND_TRY(adapter, adapter_of(call));
  return Answer::json_text(onnx::download_state_to_json((*adapter)->model_manager().download_state()->get()).dump());
}

Result<Answer> start_model_download(Call& call) {
  COMMAND_TRY(id, model_id(call));
  const bool force = call.optional_arg<bool>("force").value_or(false);
  COMMAND_TRY(adapter, adapter_of(call));
  auto manager = (*adapter)->shared_model_manager();
  COMMAND_TRY(hub, configured_hub(call, *manager));
  Downloads& downloads = *call.services().model_downloads;
  // A start that waits for a forced start's cancel would leave the page
  // without an answer for as long: it answers at once instead.
  if (!downloads.start_lock().try_lock()) return fail(std::string(kAlreadyStarting));
  rt::MutexLock start(downloads.start_lock(), std::adopt_lock);
  if (manager->download_state()->get().in_progress) {
    if (!force) return fail(std::string(kAlreadyDownloading));
    // A forced start replaces the running download: it is cancelled and its
    // end awaited, so that its last state never overwrites the new one's.
    manager->request_cancel();
    if (auto running = downloads.get(manager.get()); running && !running->wait_for(kForcedStartWait)) {
      return fail(std::string(kRunningDownloadDidNotStop));
    }
  }
  manager->download_state()->set(
      onnx::DownloadState{true, *id, "pending", 0.0f, std::string(kPreparing), std::nullopt});
  emit(call.app(), onnx::kModelDownloadStatusEvent,
       json{{"error", nullptr},
            {"inProgress", true},
            {"message", kPreparing},
            {"modelType", *id},
            {"progress", 0.0},
            {"stage", "pending"}});
  // The language and the source name no other file: the model is the same.
  (void)call.optional_arg<std::string>("language");
  (void)call.optional_arg<std::string>("source");
  platform::Shell* app = call.app();
  // Without a shell (a test of the body alone) it downloads before answering.
  if (app == nullptr) {
    run_model_download(app, manager, *id, *hub);
    return Answer::none();
  }
  downloads.set(manager.get(),
                app->runtime().post("model-download", [app, manager, id = *id, hub = *hub](std::stop_token stop) {
                  // The program's end pauses it, so that the end need not
                  // wait for the download and the next start can go on.
                  std::stop_callback pause(stop, [&manager] { (void)manager->request_pause(); });
                  run_model_download(app, manager, id, hub);
                }));
  return Answer::none();
}

Result<Answer> pause_model_download(Call& call) {
  // Nothing downloads: nothing to pause.
  COMMAND_TRY(adapter, adapter_of(call));
  (void)(*adapter)->model_manager().request_pause();
  return Answer::none();
}

Result<Answer> cancel_model_download(Call& call) {
  COMMAND_TRY(id, model_id(call));
  COMMAND_TRY(adapter, adapter_of(call));
  auto& manager = (*adapter)->model_manager();
  if (manager.request_cancel()) return Answer::none();
  // A download started since the check above keeps its files: the manager
  // judges that where it removes them.
  rt::spawn_blocking([&manager, id = *id] { (void)manager.discard_partial_download(id); }).wait();
  return Answer::none();
}

Result<Answer> recheck_model_files(Call& call) {
  COMMAND_TRY(id, model_id(call));
  COMMAND_TRY(adapter, adapter_of(call));
  auto& manager = (*adapter)->model_manager();
  fs::path dir = manager.model_dir(*id);
  const auto required = onnx::required_files_for_model(*id);
  if (!onnx::model_dir_has_required_files(dir, required)) {
    prepare_model_dir(manager, *id);
    if (!onnx::model_dir_has_required_files(dir, required)) return Answer::boolean(false);
  }
  // Files the user put there count only once they pass what a download's do.
  if (auto checked = manager.verify_model_files(*id); !checked) {
    logging::warn("[ModelManager] The files in the folder of {} failed their checks: {}", *id, checked.error());
    return fail(onnx::verification_failure_message(checked.error()));
  }
  // A download that runs keeps its own state: it reports its end itself.
  if (!manager.download_state()->get().in_progress) {
    manager.set_download_state(*id, "completed", 100.0f, std::string(kRecheckReady), std::nullopt, false);
  }
  (void)fs_util::remove_tree_inside(manager.models_root(), manager.models_root() / (".tmp_" + *id));
  return Answer::boolean(true);
}

Result<Answer> delete_model(Call& call) {
  COMMAND_TRY(id, model_id(call));
  COMMAND_TRY(adapter, adapter_of(call));
  COMMAND_TRY(deleted, (*adapter)->model_manager().delete_model(*id));
  (*adapter)->unload_all_models();
  return Answer::none();
}

Result<Answer> unload_models(Call& call) {
  logging::info("[UnloadModels] Unloading all model caches...");
  COMMAND_TRY(adapter, adapter_of(call));
  (*adapter)->unload_all_models();
  return Answer::none();
}

Result<Answer> warmup_model(Call& call) {
  auto config = call.state().config_snapshot();
  onnx::WarmupSettings settings{{config.asr.provider, config.asr.parakeet_model}, std::nullopt};
  platform::Shell* app = call.app();
  COMMAND_TRY(adapter, adapter_of(call));
  onnx::warmup_model(**adapter, settings, call.optional_arg<std::string>("language"),
                     [app](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
                       if (app == nullptr) return {};
                       return platform::emit_json_text(*app, event, payload.dump());
                     });
  return Answer::none();
}

Result<Answer> get_model_directory(Call& call) {
  COMMAND_TRY(id, model_id(call));
  return Answer::string(onnx::ModelManager::default_models_root().append(*id).string());
}

Result<Answer> get_model_for_language(Call& call) {
  // Every language is served by the one multilingual model.
  (void)call.arg<std::string>("language");
  // The hub the downloads use: the user's, or the build's when none is set
  // or the setting is unusable.
  auto adapter = adapter_of(call);
  onnx::HubSettings hub = adapter ? (*adapter)->model_manager().options().hub : onnx::HubSettings{};
  if (auto configured = onnx::hub_settings_for(call.state().config_snapshot().asr.model_hub_url, hub)) {
    hub = std::move(*configured);
  }
  return Answer::json_text(json{{"dir_name", kDefaultModel},
                                {"download_base_url", onnx::model_base_url(kDefaultModel, hub)},
                                {"model_type", "sensevoice"}}
                               .dump());
}

Result<Answer> open_model_directory(Call& call) {
  auto type = call.optional_arg<std::string>("modelType");
  if (type && !onnx::is_safe_model_id(*type)) return fail(fmt::format(fmt::runtime(onnx::kInvalidModelId), *type));
  // The row carries no state: the folder follows from the models root alone.
  fs::path root = onnx::ModelManager::default_models_root();
  fs::path dir = type ? root / *type : root;
  if (auto made = fs_util::make_dirs(dir, fs_util::kPrivateDirMode); !made) {
    return fail(fmt::format("Failed to create model directory: {}", made.error()));
  }
  return none_or(system_commands::open_target(call, dir.string(), "Failed to open directory: {}"));
}

}  // namespace model_commands
