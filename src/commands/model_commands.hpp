#pragma once
// The local model commands: the status probe, downloads with their events,
// pause, cancel, re-check and deletion, the model folders and the model of a
// language. Every model id passes the one rule of the model files (a single
// folder name under the models root) before anything on disk is touched.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "asr/model_manager.hpp"
#include "base/edition.hpp"
#include "base/result.hpp"
#include "commands/call.hpp"

namespace asr::onnx_adapter {
class ModelManager;
}
namespace platform {
class Shell;
}

namespace model_commands {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kDefaultModel = "sensevoice-small";
inline constexpr std::string_view kDownloadCompletedEvent = "model-download-completed";
inline constexpr std::string_view kAlreadyDownloading = edition::text("模型正在下载中", "Model download already in progress");
inline constexpr std::string_view kAlreadyStarting = edition::text("模型下载正在启动", "Model download already starting");
inline constexpr std::string_view kDownloadFailedFallback = asr::onnx_adapter::kDownloadFailedFallback;
inline constexpr std::string_view kRunningDownloadDidNotStop =
    edition::text("正在进行的模型下载未能停止，请重试", "The running model download did not stop. Please try again");
inline constexpr std::string_view kPreparing = edition::text("正在准备下载…", "Preparing download...");
inline constexpr std::string_view kRecheckReady = edition::text("模型已就绪", "Model ready");
inline constexpr std::string_view kLocalModelsNotRunning =
    edition::text("本地语音识别未运行", "Local speech recognition is not running");
// How long a forced start waits for the running download to stop.
inline constexpr std::chrono::seconds kForcedStartWait{30};

// The download task: installs the model, then tells the pages how it ended
// ("model-download-completed", or a "model-download-status" with the error
// in the user's words); a pause or cancel adds nothing.
// From `hub`, or the manager's own hub when none is given.
void run_model_download(platform::Shell* app, std::shared_ptr<asr::onnx_adapter::ModelManager> manager,
                        std::string model_type, std::optional<asr::onnx_adapter::HubSettings> hub = std::nullopt);

Result<Answer> check_model_status(Call& call);
Result<Answer> check_language_model_status(Call& call);
Result<Answer> get_model_download_state(Call& call);
// A start while another start is under way (a forced one waiting for the
// running download to stop) answers kAlreadyStarting at once. The files come
// from the model hub of the speech settings, the build's when none is set.
Result<Answer> start_model_download(Call& call);
Result<Answer> pause_model_download(Call& call);
Result<Answer> cancel_model_download(Call& call);
// True once the model's folder holds its files and they pass the checks of a
// download; false while a file is missing; an error naming a file that is
// there but fails them.
Result<Answer> recheck_model_files(Call& call);
Result<Answer> delete_model(Call& call);
Result<Answer> unload_models(Call& call);
Result<Answer> warmup_model(Call& call);
Result<Answer> get_model_directory(Call& call);
Result<Answer> get_model_for_language(Call& call);
Result<Answer> open_model_directory(Call& call);

}  // namespace model_commands
