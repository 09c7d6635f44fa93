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
inline constexpr std::string_view kAlreadyDownloading = "Model download already in progress";
inline constexpr std::string_view kAlreadyStarting = "Model download already starting";
inline constexpr std::string_view kDownloadFailedFallback = "Model download failed. Please try again";
inline constexpr std::string_view kRunningDownloadDidNotStop =
    "The running model download did not stop. Please try again";
inline constexpr std::string_view kPreparing = "Preparing download...";
inline constexpr std::string_view kRecheckReady = "Model ready";
inline constexpr std::string_view kLocalModelsNotRunning = "Local speech recognition is not running";
// The model hub that serves the language models' files.
inline constexpr std::string_view kModelHubBaseUrl = "https://huggingface.co";
// How long a forced start waits for the running download to stop.
inline constexpr std::chrono::seconds kForcedStartWait{30};

// The download task: installs the model, then tells the pages how it ended
// ("model-download-completed", or a "model-download-status" with the error
// in the user's words); a pause or cancel adds nothing.
void run_model_download(platform::Shell* app, std::shared_ptr<asr::onnx_adapter::ModelManager> manager,
                        std::string model_type);

Result<Answer> check_model_status(Call& call);
Result<Answer> check_language_model_status(Call& call);
Result<Answer> get_model_download_state(Call& call);
// A start while another start is under way (a forced one waiting for the
// running download to stop) answers kAlreadyStarting at once.
Result<Answer> start_model_download(Call& call);
// Held by a start while it tests and sets the shared download state.
std::mutex& download_start_lock();
Result<Answer> pause_model_download(Call& call);
Result<Answer> cancel_model_download(Call& call);
Result<Answer> recheck_model_files(Call& call);
Result<Answer> delete_model(Call& call);
Result<Answer> unload_models(Call& call);
Result<Answer> warmup_model(Call& call);
Result<Answer> get_model_directory(Call& call);
Result<Answer> get_model_for_language(Call& call);
Result<Answer> open_model_directory(Call& call);

}  // namespace model_commands
