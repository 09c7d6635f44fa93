#pragma once
// Local model files: the catalogue, the directory tree, legacy folder migration,
// the SenseVoice resources carried in the program, the shared download state
// with its progress events, downloads from the model hub with resume, and
// deletion.
//
// Every hub request goes through the shared HTTP client, so it follows the
// proxy setting and the trusted roots like every other request.
//
// Wiring for the application: the hub address and the event emitter come in
// through `ModelManagerOptions` and `set_event_emitter`; the
// shared `DownloadStateCell` is created once with the application state and
// handed to `OnnxAsrAdapter`, which builds the one `ModelManager`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/localized.hpp"
#include "base/result.hpp"
#include "net/proxy.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace net {
class Network;
}

namespace asr::onnx_adapter {

namespace fs = std::filesystem;

inline constexpr std::string_view kSenseVoiceId = "sensevoice-small";
inline constexpr std::string_view kParakeetV2Id = "parakeet-tdt-0.6b-v2-int8";
inline constexpr std::string_view kParakeetV3Id = "parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kFamilySenseVoice = "sensevoice";
inline constexpr std::string_view kFamilyParakeet = "parakeet";
inline constexpr std::string_view kLegacySenseVoiceDir = "zr-voice-s-quant";
inline constexpr std::string_view kLegacyParakeetV3Dir = "zr-voice-p-v3-int8";
inline constexpr std::string_view kModelDownloadStatusEvent = "model-download-status";
inline constexpr std::string_view kModelFileName = "model.onnx";

// One read-only catalogue row.
struct ModelSpec {
  std::string_view id;
  std::string_view family;
  std::string_view repository;
  std::vector<std::string> required_files;
  // Fetched from the hub when the program carries no copy of them.
  std::vector<std::string> download_files;
  // Published SHA-256 (lower-case hex) per file name, where known.
  std::map<std::string, std::string> sha256;
};

const std::vector<ModelSpec>& catalogue();
// The row of a known id; nullptr otherwise.
const ModelSpec* find_model_spec(std::string_view id);
// The model's family; SenseVoice's for an unknown id.
std::string_view model_family(std::string_view id);
std::vector<std::string> required_files_for_model(std::string_view id);
// Size estimate used until the hub tells the real size.
std::uint64_t estimated_file_size(std::string_view file_name);
// Every listed file exists and is non-empty; an empty list gives true.
bool model_dir_has_required_files(const fs::path& dir, const std::vector<std::string>& files);

// The SenseVoice vocabulary and configuration files carried in the program.
// Either may be absent from a build; the download then fetches it.
struct BundledResources {
  std::optional<std::string_view> tokens_json;
  std::optional<std::string_view> config_yaml;
};
const BundledResources& bundled_resources();
// Writes each carried file into `dir` unless a file of that name exists there.
void copy_bundled_resources_to(const fs::path& dir, const BundledResources& resources = bundled_resources());
// The download list: the catalogue's, plus SenseVoice resources not carried.
std::vector<std::string> get_download_files_for_model(std::string_view id,
                                                      const BundledResources& resources = bundled_resources());

// The two fields of the speech settings that choose a local model.
struct LocalModelSelection {
  std::string provider;  // the selected speech service; a local one chooses its model
  std::optional<std::string> parakeet_model;
};
std::string resolve_local_onnx_model_dir(const LocalModelSelection& selection);

// Checks a manual proxy URL (http, https, socks5, socks5h; SOCKS needs a port).
Status validate_proxy_url(std::string_view url);

// The model hub this build downloads from when the user has set no other.
inline constexpr std::string_view kDefaultModelHubUrl = "https://huggingface.co";
inline constexpr std::string_view kModelHubOrganisation = "PlinvaAI";

struct HubSettings {
  // The model hub's base address (scheme, host, any path), without a trailing slash.
  std::string base_url = std::string(kDefaultModelHubUrl);
  std::string organisation = std::string(kModelHubOrganisation);
  // Named in the User-Agent of hub requests.
  std::string source_page = "https://github.com/plinva/plinva";
};

// The hub's folder of a model's files: base, organisation, repository, "resolve", "main".
std::string model_base_url(std::string_view id, const HubSettings& hub = {});
// A file URL on the hub: the model's folder there, then the name.
std::vector<std::string> model_file_urls(std::string_view id, const std::vector<std::string>& files,
                                         const HubSettings& hub = {});
// `defaults` with the hub address the user set instead of its own; a blank
// setting keeps the build's. The address must be https (plain http only to
// this machine, for a mirror run here): model files have no other guard on
// the way. The error is kInvalidHubAddress, which does not echo the address.
inline constexpr std::string_view kInvalidHubAddress =
    edition::text("模型仓库地址无效，请填写以 https:// 开头的网址。",
                  "The model hub address is not valid. Enter a web address that starts with https://.");
Result<HubSettings> hub_settings_for(const std::optional<std::string>& configured, HubSettings defaults = {});

// What the local model download is doing; one per process.
struct DownloadState {
  bool in_progress = false;
  std::optional<std::string> model_type;
  std::string stage = "idle";
  float progress = 0.0f;
  std::optional<std::string> message;
  std::optional<std::string> last_error;
  bool operator==(const DownloadState&) const = default;
};
// {"in_progress", "model_type", "stage", "progress", "message", "last_error"};
// the last two left out when absent.
nlohmann::ordered_json download_state_to_json(const DownloadState& state);

// The shared record behind its lock. Thread-safe.
class DownloadStateCell {
 public:
  DownloadState get() const {
    rt::MutexLock lock(mutex_);
    return state_;
  }
  void set(DownloadState state) {
    rt::MutexLock lock(mutex_);
    state_ = std::move(state);
  }

 private:
  mutable rt::Mutex mutex_;
  DownloadState state_ GUARDED_BY(mutex_);
};

// The answer of the model status commands for one model.
struct ModelStatus {
  bool downloaded = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> path;
  std::optional<float> download_progress;
  std::optional<float> partial_progress;
};
nlohmann::ordered_json model_status_to_json(const ModelStatus& status);

// Sends an event to every window of the front end (the same shape as the audio
// thread's sink, so one emitter serves both). Its failures are ignored here.
using EventEmitter = std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)>;

// Why a download stopped at the user's request.
enum class DownloadInterrupt { Paused, Cancelled };
inline constexpr std::string_view kPausedText = "download paused by user";
inline constexpr std::string_view kCancelledText = "download cancelled by user";
// A download that did not install: stopped at the user's request (which
// one, set where the request is seen), or failed; the message is the log's
// and the page's.
struct DownloadFailure {
  std::optional<DownloadInterrupt> interrupt;
  std::string message;
};
template <class T>
using Download = std::expected<T, DownloadFailure>;

struct ModelManagerOptions {
  // Default: the per-user data directory, the edition folder, then "models".
  std::optional<fs::path> models_root;
  HubSettings hub;
  // The network of the hub's requests (its trusted roots, its clients); none:
  // the process's network.
  std::shared_ptr<net::Network> network;
  // Read afresh for every hub request; unset means the network's shared
  // client of the proxy mode in force.
  std::function<net::ProxyMode()> proxy;
  BundledResources bundled = bundled_resources();
  // Extra SHA-256 pins: model id -> (file name -> hex), beside the catalogue's.
  std::map<std::string, std::map<std::string, std::string>> sha256;
  // Waits between attempts grow by this step (1.2 s, 2.4 s, ...).
  rt::Duration retry_step = std::chrono::milliseconds(1200);
  std::chrono::seconds connect_timeout{30};
  // A body silent this long fails.
  std::chrono::seconds read_timeout{60};
  // A body slower than `min_rate` bytes per second over this window fails.
  std::chrono::seconds speed_window{30};
  std::uint64_t min_rate = 10240;
  // Clock for the waits and the speed window; the default clock when null.
  rt::Clock* clock = nullptr;
};

// One download file of a run.
struct DownloadJob {
  std::string url;
  std::string file_name;
  std::size_t index = 0;
  std::uint64_t size_hint = 0;
  std::uint64_t expected_size = 0;  // 0: the hub gave no size
};

struct FetchContext {
  std::string model_id;
  fs::path staging_dir;
  DownloadJob job;
  std::size_t file_count = 1;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_before = 0;
  // Where the file comes from; the options' hub when unset.
  std::optional<HubSettings> hub = std::nullopt;
};

// Thread-safe. Downloads run one at a time; pause and cancel reach a running
// download through an atomic flag, and its request through a stop token.
class ModelManager {
 public:
  explicit ModelManager(std::shared_ptr<DownloadStateCell> state, ModelManagerOptions options = {});

  // The platform's models root (data directory / edition folder / "models").
  static fs::path default_models_root();
  const fs::path& models_root() const { return root_; }
  fs::path model_dir(std::string_view id) const;
  fs::path staging_dir(std::string_view id) const;
  const ModelManagerOptions& options() const { return options_; }
  std::shared_ptr<DownloadStateCell> download_state() const { return state_; }

  // Path of "model.onnx" in the installed model's directory (also for Parakeet,
  // whose directory has no such file: callers use the parent), or none.
  std::optional<fs::path> locate_existing_model(std::string_view id);
  bool migrate_legacy_model_dirs(std::string_view legacy_name, std::string_view id,
                                 const std::vector<std::string>& legacy_files,
                                 const std::vector<std::string>& model_files, bool add_builtin);
  bool migrate_legacy_for_model(std::string_view id);
  void remove_legacy_model_dir(std::string_view name);
  // The start-up migrations of both legacy folders.
  void migrate_legacy_dirs_at_startup();

  // Writes the shared record (progress clamped) and announces it.
  void set_download_state(std::string_view id, std::string_view stage, float progress,
                          std::optional<std::string> message, std::optional<std::string> error, bool in_progress);
  void set_ready_state(std::string_view id);
  std::optional<float> partial_download_progress(std::string_view id) const;
  ModelStatus model_status(std::string_view id);

  // Installs a model from the hub; the path of "model.onnx" in its directory.
  Download<fs::path> download_model_artifacts(std::string_view id);
  // The same from `hub` instead of the options' hub.
  Download<fs::path> download_model_artifacts(std::string_view id, const HubSettings& hub);
  // The checks an installed model passes after its download: every required
  // file present, non-empty, readable to its end and, where its SHA-256 is
  // known, matching it. Files the user put into the folder pass the same.
  Status verify_model_files(std::string_view id) const;
  // Fetches one file into the staging directory; its size.
  Download<std::uint64_t> download_file_with_retry(const FetchContext& context);
  Status delete_model(std::string_view id);

  // Pause or cancel the running download; false when none is in progress.
  bool request_pause();
  bool request_cancel();
  // Removes the partial files of a download that no longer runs and sets the
  // state idle; false (nothing touched) while a download runs or is starting,
  // since those files are then its own.
  bool discard_partial_download(std::string_view id);
  std::uint8_t interrupt_value() const { return interrupt_.load(); }

  void set_event_emitter(EventEmitter emitter);

 private:
  rt::Clock& clock() const;
  // Of the current run; asked to stop by a pause or cancel.
  std::stop_token stop_token() const;
  std::optional<std::string> expected_sha256(std::string_view id, const std::string& file) const;
  Download<fs::path> run_download(std::string_view id, std::uint64_t start, const HubSettings& hub);
  // The installed model, only when its files pass `verify_model_files`.
  std::optional<fs::path> verified_existing_model(std::string_view id);
  // Puts back the old folder a swap ended half-way had set aside.
  void recover_interrupted_swap(std::string_view id);
  struct FileCheckFailure {
    std::string file;
    std::string message;
  };
  // The checks of `verify_model_files` over the files in `dir`.
  std::expected<void, FileCheckFailure> verify_files_in(std::string_view id, const fs::path& dir) const;
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  std::shared_ptr<DownloadStateCell> state_;
  ModelManagerOptions options_;
  fs::path root_;
  // Held by the run that writes the staging folder and by whoever removes it.
  rt::Mutex download_lock_;
  std::atomic<std::uint8_t> interrupt_{0};  // 0 none, 1 pause, 2 cancel
  std::atomic<std::uint64_t> starts_{0};     // download starts so far
  std::atomic<std::uint64_t> interrupt_for_{0};  // starts_ when the interrupt was asked
  mutable rt::Mutex stop_mutex_;
  std::stop_source stop_ GUARDED_BY(stop_mutex_);  // a new one per run
  mutable rt::Mutex emitter_mutex_;
  EventEmitter emitter_ GUARDED_BY(emitter_mutex_);
};

// An id names exactly one folder under the models root: not empty, not "." or
// "..", no separator. Other ids are never installed, downloaded or deleted.
bool is_safe_model_id(std::string_view id);
inline constexpr std::string_view kInvalidModelId = "Invalid model id: {}";
inline constexpr std::string_view kDownloadFailedFallback =
    edition::text("模型下载失败，请重试", "Model download failed. Please try again");
// A request to the hub that got no answer at all.
inline constexpr std::string_view kNoAnswerFromHub =
    edition::text("下载失败，请检查网络连接后重试。", "Download failed. Please check your network connection and try again.");
// What the page shows of a failed download; the raw detail goes beside it.
// A Chinese-edition user gets a sentence in Chinese, not the transport's English.
std::string download_failure_message(std::string_view raw);
// What the page shows of model files that failed `verify_model_files`.
std::string verification_failure_message(std::string_view reason);

// (SenseVoice installed, Parakeet v3 installed), for the start-up repair of
// the selected local model.
std::pair<bool, bool> installed_model_presence(const ModelManager& manager);

using localized::localize_error_message;

}  // namespace asr::onnx_adapter
