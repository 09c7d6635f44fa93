#pragma once
// The local recogniser: `OnnxAsrAdapter` finds the configured model, loads it
// into its caches (or reuses it) and opens a SenseVoice or Parakeet session
// that buffers the recording and recognises it in one pass. Also the model
// warm-up that loads the configured model before the first recording.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "asr/inference_session.hpp"
#include "asr/model_manager.hpp"
#include "asr/recognition_session.hpp"
#include "base/edition.hpp"
#include "base/result.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace asr::onnx_adapter {

inline constexpr std::string_view kNotDownloadedMessage = edition::text(
    "本地语音模型尚未安装。请在“语音识别”页面下载，或把模型文件放进那里打开的模型文件夹。",
    "The local speech model is not installed. Download it on the Speech recognition page, or put its files into the "
    "models folder that page opens.");
inline constexpr std::string_view kWarmupStartedEvent = "model-warmup-started";
inline constexpr std::string_view kWarmupCompletedEvent = "model-warmup-completed";
inline constexpr std::string_view kWarmupFailedEvent = "model-warmup-failed";

// Builds an inference session with the options every local model gets.
Result<SessionPtr> create_session(const std::filesystem::path& model_file, const AsrEngineConfig& config);

// Thread-safe. One per process; sessions it opens hold shared references to
// the cached models, so an unload never pulls a model from under a session.
class OnnxAsrAdapter final : public AsrAdapter {
 public:
  explicit OnnxAsrAdapter(std::shared_ptr<DownloadStateCell> download_state, ModelManagerOptions options = {});
  ~OnnxAsrAdapter() override;

  Result<AsrStreamPtr> start_stream(const AsrEngineConfig& config) override;
  void unload_all_models();
  void unload_other_models(std::string_view keep);

  ModelManager& model_manager() { return *model_manager_; }
  std::shared_ptr<ModelManager> shared_model_manager() { return model_manager_; }

  // What the caches hold, by model id (for the model commands and tests).
  struct CacheSummary {
    std::vector<std::string> sensevoice_sessions;
    std::vector<std::string> sensevoice_tokens;
    std::vector<std::string> parakeet_models;
  };
  CacheSummary cache_summary() const;

  struct Caches;

 private:
  Result<AsrStreamPtr> start_sensevoice_stream(const std::string& id, const std::filesystem::path& dir,
                                               const std::filesystem::path& model_file, const AsrEngineConfig& config);
  Result<AsrStreamPtr> start_parakeet_stream(const std::string& id, const std::filesystem::path& dir,
                                             const AsrEngineConfig& config);

  std::shared_ptr<ModelManager> model_manager_;
  std::unique_ptr<Caches> caches_;
};

// The silence the warm-up recognises once the model is loaded: as long as a
// usual dictation, whose buffers it leaves grown.
inline constexpr std::chrono::seconds kWarmupLength{6};

// The settings the warm-up reads from the configuration.
struct WarmupSettings {
  LocalModelSelection selection;
  std::optional<std::string> language;
};

// The "warmup_model" command: loads the configured model and drops every other
// one. Reports only through the three warm-up events.
void warmup_model(OnnxAsrAdapter& adapter, const WarmupSettings& settings, std::optional<std::string> language,
                  const EventEmitter& emit);

// The start-up warm-up (without its initial delay): loads the configured model
// and keeps the others; prepares the directory of a model not yet installed.
void run_startup_warmup(OnnxAsrAdapter& adapter, const WarmupSettings& settings, const EventEmitter& emit);

// Posts the start-up warm-up to `runtime`: 2 s later on its clock it reads
// the current settings (`current`, falling back to `spawned_with` when it
// gives none).
rt::JobHandle post_startup_warmup(rt::Runtime& runtime, std::shared_ptr<OnnxAsrAdapter> adapter,
                                  std::function<std::optional<WarmupSettings>()> current,
                                  WarmupSettings spawned_with, EventEmitter emit);

}  // namespace asr::onnx_adapter
