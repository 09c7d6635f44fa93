#include "asr/model_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "asr/text_util.hpp"
#include "config/asr_catalog.hpp"
#include "base/digest.hpp"
#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/saturating.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "net/url.hpp"

#if __has_include("asr_bundled_resources.inc")
#include "asr_bundled_resources.inc"
#include "rt/mutex.hpp"
#endif

namespace asr::onnx_adapter {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::int64_t kStagingMaxAgeSeconds = 604800;
constexpr std::string_view kPartSuffix = ".part";
// The validator (ETag or Last-Modified) of the response that started a part
// file; a resume is only asked for with it, so a changed file is never spliced.
constexpr std::string_view kValidatorSuffix = ".part.validator";
constexpr const char* kUnsupportedRedirectText =
    "Download {} failed: the server redirected it to an unsupported address ({}), only http and https are allowed";

const std::vector<std::string> kSenseVoiceRequired{"model.onnx", "tokens.json", "config.yaml"};
const std::vector<std::string> kParakeetFiles{"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                              "nemo128.onnx", "vocab.txt", "config.json"};

std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_file_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = text_util::trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  digest::Sha256 sha;
  std::vector<char> buffer(kMiB);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return sha.hex();
}

// The hub's client: the network's system-role client of the proxy mode in force,
// or one built for the mode `options.proxy` names. A manual proxy that cannot
// be used stops the download rather than quietly going direct.
Result<net::HttpClient> download_client(const ModelManagerOptions& options) {
  net::Network& network = options.network ? *options.network : net::process_network();
  auto shared = options.proxy ? nullptr : network.client_set();
  const net::ProxyMode mode = shared ? shared->mode : options.proxy();
  if (mode.kind == net::ProxyMode::Kind::Manual) {
    if (auto ok = validate_proxy_url(mode.url); !ok) {
      logging::warn("[ModelDownload] Invalid custom proxy URL; not downloading");
      return fail(fmt::format("Invalid custom proxy setting: {}", ok.error()));
    }
  }
  if (shared) return shared->system;
  auto built = network.build_client(net::ClientRole::System, mode);
  if (!built) return fail(fmt::format("Invalid custom proxy setting: {}", built.error()));
  return std::move(*built);
}

// A hub request: the hub's identification, redirects (at most 10, http and
// https only), the connect and silence limits and no overall limit (a model
// file may take long, as long as it keeps coming).
net::HttpRequest hub_request(const ModelManagerOptions& options, const HubSettings& hub, std::string method,
                                    const std::string& url) {
  static const std::string kUserAgentPrefix = "QuenlarkDesktop/0.2 (+";
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.headers = {{"User-Agent", kUserAgentPrefix + hub.source_page + ")"}, {"Referer", hub.base_url + "/"}};
  request.timeout = std::nullopt;
  request.connect_timeout = options.connect_timeout;
  request.idle_timeout = options.read_timeout;
  request.max_redirects = 10;
  request.app_headers = false;
  request.clock = options.clock;
  return request;
}

// HEAD: the Content-Length of a 2xx answer, or nothing.
std::optional<std::uint64_t> probe_size(const ModelManagerOptions& options, const HubSettings& hub,
                                        const std::string& url) {
  auto client = download_client(options);
  if (!client) return std::nullopt;
  auto answer = client->send(hub_request(options, hub, "HEAD", url));
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto length = answer->header("content-length");
  if (!length) return std::nullopt;
  return parse_u64(*length);
}

// Directory work runs on the caller's own task thread: handing it to the
// blocking pool and waiting would deadlock a caller that is itself a pool job.
// Each folder is reached from the one above it inside the models folder: a
// link swapped in after a check is removed itself, never what it leads to.
Status remove_dir_all(const fs::path& root, const fs::path& dir) { return fs_util::remove_tree_inside(root, dir); }

Status rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return {};
}

std::string fmt_progress(float v) { return fmt::format("{:.1f}", v); }

}  // namespace

// ---------------------------------------------------------------- catalogue

const std::vector<ModelSpec>& catalogue() {
  static const std::vector<ModelSpec> rows{
      {kSenseVoiceId, kFamilySenseVoice, "sensevoice-small-quant", kSenseVoiceRequired, {"model.onnx"}, {}},
      {kParakeetV2Id, kFamilyParakeet, "parakeet-tdt-0.6b-v2-int8", kParakeetFiles, kParakeetFiles, {}},
      {kParakeetV3Id, kFamilyParakeet, "parakeet-tdt-0.6b-v3-int8", kParakeetFiles, kParakeetFiles, {}},
  };
  return rows;
}

const ModelSpec* find_model_spec(std::string_view id) {
  for (const auto& spec : catalogue()) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

std::string_view model_family(std::string_view id) {
  const ModelSpec* spec = find_model_spec(id);
  return spec ? spec->family : kFamilySenseVoice;
}

std::vector<std::string> required_files_for_model(std::string_view id) {
  const ModelSpec* spec = find_model_spec(id);
  return spec ? spec->required_files : kSenseVoiceRequired;
}

std::vector<std::string> get_download_files_for_model(std::string_view id, const BundledResources& resources) {
  const ModelSpec* spec = find_model_spec(id);
  std::vector<std::string> files = spec ? spec->download_files : std::vector<std::string>{"model.onnx"};
  if (model_family(id) == kFamilySenseVoice) {
    // Resource files this build does not carry come from the hub instead.
    if (!resources.tokens_json) files.emplace_back("tokens.json");
    if (!resources.config_yaml) files.emplace_back("config.yaml");
  }
  return files;
}

std::uint64_t estimated_file_size(std::string_view name) {
  if (name.find("encoder") != std::string_view::npos) return 683671552;
  if (name.find("decoder") != std::string_view::npos) return 20971520;
  if (name.find("joint") != std::string_view::npos) return 20971520;
  if (name == "model.onnx") return 241172480;
  return 524288;
}

bool model_dir_has_required_files(const fs::path& dir, const std::vector<std::string>& files) {
  return std::all_of(files.begin(), files.end(), [&](const std::string& f) {
    auto size = size_of(dir / f);
    return size && *size > 0;
  });
}

const BundledResources& bundled_resources() {
  static const BundledResources resources = [] {
    BundledResources r;
#ifdef PLINVA_BUNDLED_TOKENS_JSON
    r.tokens_json = std::string_view(reinterpret_cast<const char*>(kBundledTokensJson), sizeof(kBundledTokensJson));
#endif
#ifdef PLINVA_BUNDLED_CONFIG_YAML
    r.config_yaml = std::string_view(reinterpret_cast<const char*>(kBundledConfigYaml), sizeof(kBundledConfigYaml));
#endif
    return r;
  }();
  return resources;
}

void copy_bundled_resources_to(const fs::path& dir, const BundledResources& resources) {
  for (auto [name, bytes] : {std::pair{"tokens.json", resources.tokens_json},
                             std::pair{"config.yaml", resources.config_yaml}}) {
    if (!bytes) continue;
    if (path_exists(dir / name)) continue;
    if (auto ok = fs_util::atomic_write(dir / name, *bytes, fs_util::kPrivateFileMode); !ok) {
      logging::warn("[ModelManager] Failed to write bundled {}: {}", name, ok.error());
    }
  }
}

std::string resolve_local_onnx_model_dir(const LocalModelSelection& selection) {
  if (::config::asr_catalog::local_model(selection.provider) == ::config::asr_catalog::LocalModel::Parakeet) {
    if (selection.parakeet_model && !selection.parakeet_model->empty()) return *selection.parakeet_model;
    return std::string(kParakeetV3Id);
  }
  return std::string(kSenseVoiceId);
}

Status validate_proxy_url(std::string_view text) {
  const std::string_view url = text_util::trim(text);
  auto parsed = net::url::parse(url);
  if (url.empty() || !parsed) return fail("the proxy address is not a valid URL");
  const std::string& scheme = parsed->scheme;
  if (parsed->host.empty()) return fail("the proxy address has no host");
  if (scheme == "http" || scheme == "https") return {};
  if (scheme == "socks5" || scheme == "socks5h") {
    if (!parsed->port) return fail("the SOCKS proxy address has no port");
    return {};
  }
  return fail(fmt::format("unsupported proxy scheme: {}", scheme));
}

std::string model_base_url(std::string_view id, const HubSettings& hub) {
  const ModelSpec* spec = find_model_spec(id);
  std::string_view repository = spec ? spec->repository : catalogue().front().repository;
  return fmt::format("{}/{}/{}/resolve/main", hub.base_url, hub.organisation, repository);
}

std::vector<std::string> model_file_urls(std::string_view id, const std::vector<std::string>& files,
                                         const HubSettings& hub) {
  const std::string base = model_base_url(id, hub);
  std::vector<std::string> urls;
  for (const auto& f : files) urls.push_back(base + "/" + f);
  return urls;
}

Result<HubSettings> hub_settings_for(const std::optional<std::string>& configured, HubSettings defaults) {
  if (!configured) return defaults;
  std::string_view text = text_util::trim(*configured);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return defaults;
  auto parsed = net::url::parse(text);
  const std::string host = parsed ? lower(parsed->host) : std::string();
  const bool this_machine = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  const bool usable = parsed && !host.empty() && !parsed->query && !parsed->fragment &&
                      text.find('@') == std::string_view::npos &&
                      (parsed->scheme == "https" || (parsed->scheme == "http" && this_machine));
  if (!usable) {
    return fail(std::string(kInvalidHubAddress));
  }
  defaults.base_url = std::string(text);
  return defaults;
}

namespace {

std::unexpected<DownloadFailure> download_failed(std::string message) {
  return std::unexpected(DownloadFailure{std::nullopt, std::move(message)});
}

DownloadFailure interrupted(DownloadInterrupt interrupt) {
  return {interrupt, std::string(interrupt == DownloadInterrupt::Paused ? kPausedText : kCancelledText)};
}

// The interrupt flag's value (1 pause, 2 cancel) as the failure it ends a download with.
std::optional<DownloadFailure> interruption_of(std::uint8_t flag) {
  switch (flag) {
    case 1: return interrupted(DownloadInterrupt::Paused);
    case 2: return interrupted(DownloadInterrupt::Cancelled);
    default: return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json download_state_to_json(const DownloadState& s) {
  nlohmann::ordered_json j;
  j["in_progress"] = s.in_progress;
  j["model_type"] = s.model_type ? nlohmann::ordered_json(*s.model_type) : nlohmann::ordered_json(nullptr);
  j["stage"] = s.stage;
  j["progress"] = s.progress;
  if (s.message) j["message"] = *s.message;
  if (s.last_error) j["last_error"] = *s.last_error;
  return j;
}

nlohmann::ordered_json model_status_to_json(const ModelStatus& s) {
  nlohmann::ordered_json j;
  j["downloaded"] = s.downloaded;
  j["size_bytes"] = s.size_bytes;
  j["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
  j["download_progress"] =
      s.download_progress ? nlohmann::ordered_json(*s.download_progress) : nlohmann::ordered_json(nullptr);
  if (s.partial_progress) j["partial_progress"] = *s.partial_progress;
  return j;
}

// ---------------------------------------------------------------- manager

ModelManager::ModelManager(std::shared_ptr<DownloadStateCell> state, ModelManagerOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  if (!state_) state_ = std::make_shared<DownloadStateCell>();
  root_ = options_.models_root ? *options_.models_root : default_models_root();
  // The edition folder holds private data too; it is created owner-only.
  if (!options_.models_root && !path_exists(root_.parent_path())) {
    (void)fs_util::create_private_dir(root_.parent_path());
  }
  (void)fs_util::make_dirs(root_, fs_util::kPrivateDirMode);
}

std::string download_failure_message(std::string_view raw) {
  // The detail stays beside the message and in the log. A Chinese text is
  // one of this program's own sentences and says more than the fallback.
  if (edition::kChinese) {
    const std::string_view text = text_util::trim(raw);
    return localized::has_cjk(text) ? std::string(text) : std::string(kDownloadFailedFallback);
  }
  return localize_error_message(raw, kDownloadFailedFallback);
}

std::string verification_failure_message(std::string_view reason) {
  return localized::format_localized("模型校验失败：{}", "Model verification failed: {}", reason);
}

bool is_safe_model_id(std::string_view id) {
  // Ids come from the front end and the configuration: they name one folder
  // under the models root and nothing else.
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !id.empty() && id != "." && id != ".." && id.find_first_of(kSeparators) == std::string_view::npos;
}

fs::path ModelManager::default_models_root() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = ".";
  }
  return base / std::string(edition::kFolderName) / "models";
}

fs::path ModelManager::model_dir(std::string_view id) const { return root_ / std::string(id); }
fs::path ModelManager::staging_dir(std::string_view id) const { return root_ / (std::string(id) + ".downloading"); }

rt::Clock& ModelManager::clock() const { return options_.clock ? *options_.clock : rt::default_clock(); }

void ModelManager::set_event_emitter(EventEmitter emitter) {
  rt::MutexLock lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

void ModelManager::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  EventEmitter emitter;
  {
    rt::MutexLock lock(emitter_mutex_);
    emitter = emitter_;
  }
  if (emitter) (void)emitter(event, payload);
}

std::optional<std::string> ModelManager::expected_sha256(std::string_view id, const std::string& file) const {
  if (auto m = options_.sha256.find(std::string(id)); m != options_.sha256.end()) {
    if (auto f = m->second.find(file); f != m->second.end()) return lower(f->second);
  }
  if (const ModelSpec* spec = find_model_spec(id)) {
    if (auto f = spec->sha256.find(file); f != spec->sha256.end()) return lower(f->second);
  }
  return std::nullopt;
}

std::optional<fs::path> ModelManager::locate_existing_model(std::string_view id) {
  if (!is_safe_model_id(id)) return std::nullopt;
  fs::path dir = model_dir(id);
  auto required = required_files_for_model(id);
  if (!model_dir_has_required_files(dir, required)) {
    if (!migrate_legacy_for_model(id) || !model_dir_has_required_files(dir, required)) return std::nullopt;
  }
  if (id == kParakeetV3Id) remove_legacy_model_dir(kLegacyParakeetV3Dir);
  if (id == kSenseVoiceId) remove_legacy_model_dir(kLegacySenseVoiceDir);
  return dir / std::string(kModelFileName);
}

bool ModelManager::migrate_legacy_model_dirs(std::string_view legacy_name, std::string_view id,
                                             const std::vector<std::string>& legacy_files,
                                             const std::vector<std::string>& model_files, bool add_builtin) {
  fs::path legacy = root_ / std::string(legacy_name);
  if (!model_dir_has_required_files(legacy, legacy_files)) return false;
  fs::path target = model_dir(id);
  if (model_dir_has_required_files(target, model_files)) {
    remove_legacy_model_dir(legacy_name);
    return false;
  }
  if (!path_exists(target)) {
    std::error_code ec;
    fs::rename(legacy, target, ec);
    if (!ec) {
      if (add_builtin) copy_bundled_resources_to(target, options_.bundled);
      logging::info("[ModelManager] Migrated legacy Plinva model directory {} -> {}", legacy_name, id);
      return model_dir_has_required_files(target, model_files);
    }
    logging::warn("[ModelManager] Failed to rename legacy Plinva model directory {} -> {}: {}", legacy_name, id,
                  ec.message());
  }
  if (auto ok = fs_util::make_dirs(target, fs_util::kPrivateDirMode); !ok) {
    logging::warn("[ModelManager] Failed to create model directory for legacy migration: {}", ok.error());
    return false;
  }
  for (const auto& file : legacy_files) {
    fs::path to = target / file;
    if (auto size = size_of(to)) {
      if (*size > 0) continue;
      remove_file_quietly(to);
    }
    std::error_code ec;
    fs::copy_file(legacy / file, to, fs::copy_options::overwrite_existing, ec);
    if (ec) logging::warn("[ModelManager] Failed to copy legacy Plinva model file {}: {}", file, ec.message());
  }
  if (add_builtin) copy_bundled_resources_to(target, options_.bundled);
  if (model_dir_has_required_files(target, model_files)) {
    logging::info("[ModelManager] Copied legacy Plinva model directory {} -> {}", legacy_name, id);
    remove_legacy_model_dir(legacy_name);
    return true;
  }
  return false;
}

bool ModelManager::migrate_legacy_for_model(std::string_view id) {
  if (id == kSenseVoiceId) {
    return migrate_legacy_model_dirs(kLegacySenseVoiceDir, id, {"model.onnx"}, kSenseVoiceRequired, true);
  }
  if (id == kParakeetV3Id) {
    return migrate_legacy_model_dirs(kLegacyParakeetV3Dir, id, kParakeetFiles, kParakeetFiles, false);
  }
  return false;
}

void ModelManager::migrate_legacy_dirs_at_startup() {
  for (const auto& spec : catalogue()) recover_interrupted_swap(spec.id);
  migrate_legacy_model_dirs(kLegacySenseVoiceDir, kSenseVoiceId, {"model.onnx"}, kSenseVoiceRequired, true);
  migrate_legacy_model_dirs(kLegacyParakeetV3Dir, kParakeetV3Id, kParakeetFiles, kParakeetFiles, false);
}

void ModelManager::remove_legacy_model_dir(std::string_view name) {
  fs::path dir = root_ / std::string(name);
  if (!path_exists(dir)) return;
  if (auto removed = remove_dir_all(root_, dir); !removed) {
    logging::warn("[ModelManager] Failed to remove legacy Plinva model directory {}: {}", name, removed.error());
  }
}

std::pair<bool, bool> installed_model_presence(const ModelManager& manager) {
  return {model_dir_has_required_files(manager.model_dir(kSenseVoiceId), kSenseVoiceRequired),
          model_dir_has_required_files(manager.model_dir(kParakeetV3Id), kParakeetFiles)};
}

// ---------------------------------------------------------------- state

void ModelManager::set_download_state(std::string_view id, std::string_view stage, float progress,
                                      std::optional<std::string> message, std::optional<std::string> error,
                                      bool in_progress) {
  DownloadState s;
  s.in_progress = in_progress;
  s.model_type = std::string(id);
  s.stage = std::string(stage);
  s.progress = std::clamp(progress, 0.0f, 100.0f);
  s.message = message;
  s.last_error = error;
  state_->set(std::move(s));
  nlohmann::ordered_json payload;
  payload["modelType"] = id;
  payload["stage"] = stage;
  payload["progress"] = progress;
  payload["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  payload["inProgress"] = in_progress;
  payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  emit(kModelDownloadStatusEvent, payload);
}

void ModelManager::set_ready_state(std::string_view id) {
  set_download_state(id, "completed", 100.0f, std::string(edition::text("模型已就绪", "Model is ready")), std::nullopt,
                     false);
}

std::optional<float> ModelManager::partial_download_progress(std::string_view id) const {
  if (!is_safe_model_id(id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(staging_dir(id), ec);
  if (ec) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_regular_file(e) || e) continue;
    auto size = entry.file_size(e);
    if (e) continue;
    sum = saturating_add(sum, size);
  }
  if (sum == 0) return std::nullopt;
  std::uint64_t expected = 0;
  for (const auto& f : get_download_files_for_model(id, options_.bundled)) {
    expected = saturating_add(expected, estimated_file_size(f));
  }
  double value = 100.0 * static_cast<double>(sum) / static_cast<double>(std::max<std::uint64_t>(expected, 1));
  return static_cast<float>(std::clamp(value, 1.0, 99.0));
}

ModelStatus ModelManager::model_status(std::string_view id) {
  ModelStatus status;
  auto path = locate_existing_model(id);
  status.downloaded = path.has_value();
  if (path) {
    status.path = path->string();
    status.size_bytes = size_of(*path).value_or(0);
  } else {
    status.partial_progress = partial_download_progress(id);
  }
  DownloadState s = state_->get();
  if (s.in_progress && s.model_type == id) status.download_progress = s.progress;
  return status;
}

bool ModelManager::request_pause() {
  if (!state_->get().in_progress) return false;
  interrupt_for_.store(starts_.load());
  interrupt_.exchange(1);
  rt::MutexLock lock(stop_mutex_);
  stop_.request_stop();
  return true;
}

bool ModelManager::request_cancel() {
  if (!state_->get().in_progress) return false;
  interrupt_for_.store(starts_.load());
  interrupt_.exchange(2);
  rt::MutexLock lock(stop_mutex_);
  stop_.request_stop();
  return true;
}

bool ModelManager::discard_partial_download(std::string_view id) {
  if (!is_safe_model_id(id)) return false;
  // Judged here, where the files go: a run holds this lock for as long as it
  // writes them, and a start announces itself before it waits for the lock.
  if (!download_lock_.try_lock()) return false;
  rt::MutexLock lock(download_lock_, std::adopt_lock);
  if (state_->get().in_progress) return false;
  const fs::path staging = staging_dir(id);
  if (path_exists(staging)) {
    if (auto removed = remove_dir_all(root_, staging); !removed) {
      logging::warn("[ModelManager] Failed to remove the partial download of {}: {}", id, removed.error());
    }
  }
  set_download_state(id, "idle", 0.0f, std::nullopt, std::nullopt, false);
  return true;
}

std::stop_token ModelManager::stop_token() const {
  rt::MutexLock lock(stop_mutex_);
  return stop_.get_token();
}

// ---------------------------------------------------------------- download run

Download<fs::path> ModelManager::download_model_artifacts(std::string_view id) {
  return download_model_artifacts(id, options_.hub);
}

Download<fs::path> ModelManager::download_model_artifacts(std::string_view id, const HubSettings& hub) {
  if (!is_safe_model_id(id)) return download_failed(fmt::format(fmt::runtime(kInvalidModelId), id));
  // Numbered so that a pause or cancel asked after this start also stops it,
  // even when it waited behind another download (see the check below).
  const std::uint64_t start = ++starts_;
  set_download_state(id, "checking", 0.0f, std::string(edition::text("正在检查模型…", "Checking model...")), std::nullopt,
                     true);
  if (auto found = verified_existing_model(id)) {
    set_ready_state(id);
    return *found;
  }
  rt::MutexLock lock(download_lock_);
  return run_download(id, start, hub);
}

std::optional<fs::path> ModelManager::verified_existing_model(std::string_view id) {
  auto found = locate_existing_model(id);
  if (!found) return std::nullopt;
  // Files present are not yet a model: a folder left by a run that failed its
  // checks, or one filled by hand, is downloaded again rather than called ready.
  if (auto checked = verify_model_files(id); !checked) {
    logging::warn("[ModelManager] The installed files of {} failed their checks, downloading again: {}", id,
                  checked.error());
    return std::nullopt;
  }
  return found;
}

void ModelManager::recover_interrupted_swap(std::string_view id) {
  // The old folder is renamed aside before the new one is renamed in; a run
  // ended between the two leaves no folder and the old one aside, whole.
  const fs::path target = model_dir(id);
  const fs::path aside = root_ / (std::string(id) + ".old");
  std::error_code ec;
  // A not-found status comes with its errno set; any other failure keeps things as they are.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return;
  if (fs::symlink_status(aside, ec).type() != fs::file_type::directory) return;
  if (auto ok = rename_path(aside, target); !ok) {
    logging::warn("[ModelManager] Failed to put back the model folder set aside for {}: {}", id, ok.error());
  } else {
    logging::info("[ModelManager] Put back the model folder of {} that an interrupted update had set aside", id);
  }
}

Download<fs::path> ModelManager::run_download(std::string_view id, std::uint64_t start, const HubSettings& hub) {
  recover_interrupted_swap(id);
  if (auto found = verified_existing_model(id)) {
    set_ready_state(id);
    return *found;
  }
  const fs::path target = model_dir(id);
  const fs::path staging = staging_dir(id);
  bool check_failed = false;  // the staged files were refused by their checks

  auto fetch_all = [&]() -> Download<void> {
    // A request made before this start belongs to an earlier run: this start
    // resumes. One made after it (while it waited) stops it too.
    if (std::uint8_t pending = interrupt_.load(); pending != 0 && interrupt_for_.load() >= start) {
      return std::unexpected(*interruption_of(pending));
    }
    interrupt_.store(0);
    {
      rt::MutexLock stop_lock(stop_mutex_);
      stop_ = std::stop_source();
    }
    std::error_code ec;
    if (path_exists(staging)) {
      auto mtime = fs::last_write_time(staging, ec);
      if (!ec) {
        auto age = fs::file_time_type::clock::now() - mtime;
        if (std::chrono::duration_cast<std::chrono::seconds>(age).count() > kStagingMaxAgeSeconds) {
          logging::warn("[ModelDownload] Temp directory {:?} not updated for 7 days, auto-cleaning", staging.string());
          (void)remove_dir_all(root_, staging);
        }
      }
    }
    if (!path_exists(staging)) {
      if (auto ok = fs_util::make_dirs(staging, fs_util::kPrivateDirMode); !ok) {
        return download_failed(fmt::format("Failed to create temp directory: {}", ok.error()));
      }
    }
    // A proxy setting that cannot be used stops the download rather than
    // quietly going direct.
    if (auto client = download_client(options_); !client) return download_failed(client.error());

    auto files = get_download_files_for_model(id, options_.bundled);
    auto urls = model_file_urls(id, files, hub);
    std::vector<DownloadJob> jobs;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      DownloadJob job{urls[i], files[i], i, 0, 0};
      if (auto size = probe_size(options_, hub, urls[i])) {
        job.size_hint = *size;
        job.expected_size = *size;
      } else {
        job.size_hint = estimated_file_size(files[i]);
      }
      total = saturating_add(total, job.size_hint);
      jobs.push_back(std::move(job));
    }
    if (total == 0) total = std::max<std::uint64_t>(files.size(), 1) * 1024;
    std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.size_hint < b.size_hint; });
    std::uint64_t done = 0;
    for (const auto& job : jobs) {
      auto size =
          download_file_with_retry(FetchContext{std::string(id), staging, job, files.size(), total, done, hub});
      if (!size) return std::unexpected(std::move(size.error()));
      done = saturating_add(done, *size);
    }
    if (model_family(id) == kFamilySenseVoice) copy_bundled_resources_to(staging, options_.bundled);

    // The staged files are proven before anything of the installed model is
    // touched: a failed check keeps the old model and installs nothing.
    set_download_state(id, "verifying", 98.5f,
                       std::string(edition::text("正在校验文件完整性…", "Verifying file integrity...")), std::nullopt, true);
    if (auto checked = verify_files_in(id, staging); !checked) {
      // The file that failed is fetched again next time; the others are kept.
      remove_file_quietly(staging / checked.error().file);
      check_failed = true;
      return std::unexpected(DownloadFailure{std::nullopt, std::move(checked.error().message)});
    }

    // The old model is set aside, not deleted first, so a failed move keeps it.
    const fs::path aside = root_ / (std::string(id) + ".old");
    bool had_old = path_exists(target);
    if (had_old) {
      if (path_exists(aside)) (void)remove_dir_all(root_, aside);
      if (auto ok = rename_path(target, aside); !ok) {
        return download_failed(fmt::format("Failed to clean old model directory: {}", ok.error()));
      }
    }
    if (auto ok = rename_path(staging, target); !ok) {
      if (had_old) (void)rename_path(aside, target);
      return download_failed(fmt::format("Failed to move model directory: {}", ok.error()));
    }
    if (had_old) {
      if (auto ok = remove_dir_all(root_, aside); !ok) {
        logging::warn("[ModelManager] Failed to remove the replaced model directory: {}", ok.error());
      }
    }
    return {};
  };

  if (auto ok = fetch_all(); !ok) {
    const std::string& raw = ok.error().message;
    const float progress = state_->get().progress;
    if (auto interrupt = ok.error().interrupt) {
      if (*interrupt == DownloadInterrupt::Cancelled) {
        if (path_exists(staging)) (void)remove_dir_all(root_, staging);
        set_download_state(id, "idle", 0.0f, std::nullopt, std::nullopt, false);
      } else {
        set_download_state(id, "paused", progress, std::nullopt, std::nullopt, false);
      }
    } else if (check_failed) {
      logging::error("[ModelDownload] The files of {} failed their checks: {}", id, raw);
      set_download_state(id, "error", 0.0f, verification_failure_message(raw), raw, false);
    } else {
      logging::error("[ModelDownload] Download of {} failed: {}", id, raw);
      set_download_state(id, "error", progress, download_failure_message(raw), raw, false);
    }
    return std::unexpected(std::move(ok.error()));
  }

  set_ready_state(id);
  return target / std::string(kModelFileName);
}

Status ModelManager::verify_model_files(std::string_view id) const {
  if (!is_safe_model_id(id)) return fail(fmt::format(fmt::runtime(kInvalidModelId), id));
  auto checked = verify_files_in(id, model_dir(id));
  if (!checked) return fail(std::move(checked.error().message));
  return {};
}

std::expected<void, ModelManager::FileCheckFailure> ModelManager::verify_files_in(std::string_view id,
                                                                                 const fs::path& dir) const {
  std::vector<char> block(kMiB);
  auto refused = [](const std::string& file, std::string message) {
    return std::unexpected(FileCheckFailure{file, std::move(message)});
  };
  for (const auto& file : required_files_for_model(id)) {
    const fs::path p = dir / file;
    const auto size = size_of(p);
    if (!size || *size == 0) {
      return refused(file, localized::format_localized("缺少必需的文件：{}", "Missing required file: {}", file));
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      if (edition::kChinese) return refused(file, fmt::format("无法打开文件 {}", file));
      return refused(file, fmt::format("Cannot open file {}: {}", file, std::strerror(errno)));
    }
    const auto checksum = expected_sha256(id, file);
    digest::Sha256 sha;
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      if (checksum && in.gcount() > 0) sha.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
      if (edition::kChinese) return refused(file, fmt::format("读取文件 {} 失败", file));
      return refused(file, fmt::format("Failed to read file {}: {}", file, std::strerror(errno)));
    }
    if (checksum && sha.hex() != *checksum) {
      return refused(file, localized::format_localized("文件 {} 与模型发布的校验值不符", "File {} does not match the model's published checksum",
                                              file));
    }
  }
  return {};
}

Status ModelManager::delete_model(std::string_view id) {
  if (!is_safe_model_id(id)) return fail(fmt::format(fmt::runtime(kInvalidModelId), id));
  const std::string busy(edition::text("模型正在下载，请先暂停或取消", "Download is in progress. Pause or cancel it first"));
  // As for the partial files: judged under the lock a run holds, so a download
  // started after a look at the state never loses its folder mid-way.
  if (!download_lock_.try_lock()) return fail(busy);
  rt::MutexLock lock(download_lock_, std::adopt_lock);
  if (state_->get().in_progress) return fail(busy);
  if (path_exists(staging_dir(id))) (void)remove_dir_all(root_, staging_dir(id));
  if (path_exists(model_dir(id))) {
    if (auto ok = remove_dir_all(root_, model_dir(id)); !ok) {
      logging::warn("[ModelManager] Failed to delete model dir: {}", ok.error());
      return fail(std::string(edition::text("删除模型失败，请检查文件是否被占用后重试",
                                            "Failed to delete the model. Check whether files are in use and try again")));
    }
  }
  set_download_state(id, "idle", 0.0f, std::nullopt, std::nullopt, false);
  return {};
}

// ---------------------------------------------------------------- file fetch

namespace {

// What identifies the version of a file in an answer: its strong ETag, else
// its Last-Modified date; empty when the answer has neither.
std::string answer_validator(const net::HttpHeaders& headers) {
  if (auto etag = net::header_value(headers, "etag"); etag && !etag->starts_with("W/")) return *etag;
  return net::header_value(headers, "last-modified").value_or("");
}

// One GET of one file: the client streams the answer into it, and it writes
// the body to the part file as it comes.
struct Attempt {
  ModelManager* manager = nullptr;
  const FetchContext* ctx = nullptr;
  const ModelManagerOptions* options = nullptr;
  rt::Clock* clock = nullptr;
  fs::path part_path;
  fs::path validator_path;
  std::string validator;  // of the answer that started the part, when resuming
  std::uint64_t offset = 0;
  // The final answer's head (after redirects), once it has arrived.
  std::optional<net::HttpResponseHead> head;

  bool begun = false;
  long status = 0;
  bool discard = false;       // a non-success answer: its body is not kept
  bool restart = false;       // the server could not resume: start from zero
  std::optional<DownloadFailure> abort_error;  // ends the fetch, not retried
  int fd = -1;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> answer_length;
  rt::TimePoint window_start{};
  std::uint64_t window_received = 0;

  ~Attempt() {
    if (fd >= 0) ::close(fd);
  }

  std::optional<DownloadFailure> interruption() const { return interruption_of(manager->interrupt_value()); }

  // Looks at the answer's status before the first body byte (or at the end of
  // an empty body) and opens the part file.
  bool begin() {
    begun = true;
    status = head ? head->status : 0;
    const net::HttpHeaders none;
    const net::HttpHeaders& headers = head ? head->headers : none;
    if (status < 200 || status > 299) {
      discard = true;
      return true;
    }
    if (offset > 0 && status == 206) {
      // The answer must continue exactly where the part file ends, and be of
      // the same version of the file (a server may answer a range without
      // honouring If-Range).
      auto range = net::header_value(headers, "content-range").value_or("");
      auto start = range.starts_with("bytes ") ? parse_u64(range.substr(6, range.find('-') - 6)) : std::nullopt;
      const std::string version = answer_validator(headers);
      const bool changed = !version.empty() && version != validator;
      if (changed) {
        logging::warn("[ModelDownload] {} changed on the hub since its part was written; starting again",
                      ctx->job.file_name);
      }
      if (!start || *start != offset || changed) {
        restart = true;
        discard = true;
        remove_file_quietly(part_path);
        remove_file_quietly(validator_path);
        return false;
      }
    } else if (offset > 0) {
      // A full body: the server ignored the range or the file changed.
      remove_file_quietly(part_path);
      remove_file_quietly(validator_path);
      offset = 0;
    }
    if (auto length = net::header_value(headers, "content-length")) {
      if (auto n = parse_u64(*length)) answer_length = offset + *n;
    }
    if (offset > 0) {
      fd = ::open(part_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        abort_error = DownloadFailure{{}, fmt::format("Cannot write to temp file {}: {}", part_path.string(), std::strerror(errno))};
        return false;
      }
    } else {
      fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fs_util::kPrivateFileMode);
      if (fd < 0) {
        abort_error = DownloadFailure{{}, fmt::format("Cannot create temp file {}: {}", part_path.string(), std::strerror(errno))};
        return false;
      }
      const std::string version = answer_validator(headers);
      if (version.empty()) {
        remove_file_quietly(validator_path);
      } else {
        (void)fs_util::atomic_write(validator_path, version, fs_util::kPrivateFileMode);
      }
    }
    window_start = clock->now();
    window_received = 0;
    return true;
  }

  bool on_chunk(std::string_view piece) {
    const char* data = piece.data();
    const std::size_t size = piece.size();
    if (!begun && !begin()) return false;
    if (discard) return true;
    if (auto interrupt = interruption()) {
      abort_error = std::move(*interrupt);
      return false;
    }
    for (std::size_t written = 0; written < size;) {
      ssize_t n = ::write(fd, data + written, size - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        abort_error = DownloadFailure{{}, fmt::format("Failed to write file {}: {}", ctx->job.file_name, std::strerror(errno))};
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    received += size;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - window_start).count();
    if (elapsed >= options->speed_window.count() && elapsed > 0) {
      double rate = static_cast<double>(received - window_received) / static_cast<double>(elapsed);
      if (rate < static_cast<double>(options->min_rate)) {
        abort_error = DownloadFailure{{}, fmt::format("Download too slow ({:.1f} KB/s), will retry", rate / 1024.0)};
        return false;
      }
      window_start = clock->now();
      window_received = received;
    }
    const std::uint64_t file_done = offset + received;
    double f;
    if (answer_length) {
      f = *answer_length == 0 ? 0.0 : std::min(1.0, static_cast<double>(file_done) / static_cast<double>(*answer_length));
    } else if (ctx->job.size_hint > 0) {
      f = std::min(1.0, static_cast<double>(file_done) / static_cast<double>(ctx->job.size_hint));
    } else {
      f = static_cast<double>(file_done) / static_cast<double>(file_done + 1);
    }
    double overall = ctx->total_bytes > 0
                         ? static_cast<double>(saturating_add(ctx->done_before, file_done)) /
                               static_cast<double>(ctx->total_bytes)
                         : (static_cast<double>(ctx->job.index) + f) /
                               static_cast<double>(std::max<std::size_t>(ctx->file_count, 1));
    manager->set_download_state(ctx->model_id, "downloading", static_cast<float>(std::min(100.0 * overall, 98.0)),
                                fmt::format(fmt::runtime(edition::text("正在下载 {}（{}%）", "Downloading {} ({}%)")),
                                            ctx->job.file_name, fmt_progress(100.0f * f)),
                                std::nullopt, true);
    return true;
  }
};

}  // namespace

Download<std::uint64_t> ModelManager::download_file_with_retry(const FetchContext& ctx) {
  const auto& job = ctx.job;
  const fs::path final_path = ctx.staging_dir / job.file_name;
  const fs::path part_path = ctx.staging_dir / (job.file_name + std::string(kPartSuffix));
  const fs::path validator_path = ctx.staging_dir / (job.file_name + std::string(kValidatorSuffix));
  const auto checksum = expected_sha256(ctx.model_id, job.file_name);

  if (auto size = size_of(final_path)) {
    bool complete = job.expected_size > 0 ? *size == job.expected_size : *size > 0;
    if (job.expected_size > 0 && *size != job.expected_size) {
      logging::warn("[ModelDownload] File {} size mismatch (expected: {} bytes, actual: {} bytes), re-downloading",
                    job.file_name, job.expected_size, *size);
      remove_file_quietly(final_path);
    } else if (complete && checksum && sha256_file(final_path).value_or("") != *checksum) {
      logging::warn("[ModelDownload] File {} does not match its checksum, re-downloading", job.file_name);
      remove_file_quietly(final_path);
      complete = false;
    }
    if (complete) return *size;
  }
  if (auto size = size_of(part_path); size && job.expected_size > 0 && *size > job.expected_size) {
    logging::warn("[ModelDownload] Temp file {}.part corrupted (size {} exceeds expected {}), auto-deleted",
                  job.file_name, *size, job.expected_size);
    remove_file_quietly(part_path);
    remove_file_quietly(validator_path);
  }

  const int budget = job.size_hint < kMiB ? 5 : 3;
  int attempts = 0;
  std::optional<std::string> last_error;
  const double p0 = ctx.total_bytes > 0 ? static_cast<double>(ctx.done_before) / static_cast<double>(ctx.total_bytes)
                                        : static_cast<double>(job.index) /
                                              static_cast<double>(std::max<std::size_t>(ctx.file_count, 1));
  set_download_state(ctx.model_id, "downloading", static_cast<float>(std::min(100.0 * p0, 97.0)),
                     localized::format_localized("准备下载 {}", "Preparing to download {}", job.file_name), std::nullopt, true);

  while (true) {
    if (attempts >= budget) {
      if (last_error) {
        logging::warn("[ModelDownload] Download {} failed after all retries", job.file_name);
        return download_failed(*last_error);
      }
      return download_failed(fmt::format("Download {} failed (unknown error)", job.file_name));
    }
    // Taken before the flag is read: a pause asked from here on stops the
    // request below even while its answer is silent.
    const std::stop_token stop = stop_token();
    if (auto interrupt = interruption_of(interrupt_.load())) return std::unexpected(std::move(*interrupt));
    if (attempts > 0 && !rt::sleep_for(options_.retry_step * attempts, {}, clock())) {
      return std::unexpected(interrupted(DownloadInterrupt::Cancelled));
    }

    Attempt a;
    a.manager = this;
    a.ctx = &ctx;
    a.options = &options_;
    a.clock = &clock();
    a.part_path = part_path;
    a.validator_path = validator_path;
    a.offset = size_of(part_path).value_or(0);
    // Without the validator of the first answer the server cannot confirm the
    // part is of the same file, so it is not continued.
    auto validator = fs_util::read_file_if_exists(validator_path, json_input::kStateFile.max_bytes);
    if (a.offset > 0 && !(validator && *validator && !(*validator)->empty())) {
      remove_file_quietly(part_path);
      a.offset = 0;
    }
    if (a.offset > 0) a.validator = **validator;

    auto client = download_client(options_);
    if (!client) return download_failed(client.error());
    net::HttpRequest request = hub_request(options_, ctx.hub.value_or(options_.hub), "GET", job.url);
    if (a.offset > 0) {
      request.headers.push_back({"Range", fmt::format("bytes={}-", a.offset)});
      request.headers.push_back({"If-Range", **validator});
    }
    request.on_head = [&a](const net::HttpResponseHead& head) { a.head = head; };
    request.on_body = [&a](std::string_view piece) { return a.on_chunk(piece); };
    // A model file is gigabytes written to disk piece by piece; its pieces
    // are checked against the size the hub announced instead.
    request.max_body_bytes = std::nullopt;
    request.stop = stop;
    auto answer = client->send(request);

    if (a.abort_error) return std::unexpected(std::move(*a.abort_error));
    if (a.restart) {
      last_error = fmt::format("Server rejected resume, re-downloading {}", job.file_name);
      ++attempts;
      continue;
    }
    if (!answer) {
      const net::HttpError& error = answer.error();
      if (error.kind == net::HttpError::Kind::Cancelled) {
        return std::unexpected(a.interruption().value_or(interrupted(DownloadInterrupt::Cancelled)));
      }
      if (!a.head && error.kind == net::HttpError::Kind::Redirect) {
        // A redirect to a scheme the client refuses to follow (file:, ftp:
        // ...): no answer for the file, so a request failure. Only the scheme
        // is logged: redirect addresses often carry access tokens.
        logging::warn("[ModelDownload] Request for {} was redirected to an unsupported scheme: {}", job.file_name,
                      error.redirect_scheme);
        last_error = fmt::format(kUnsupportedRedirectText, job.file_name, error.redirect_scheme);
        ++attempts;
        continue;
      }
      if (!a.head) {
        logging::warn("[ModelDownload] Request for {} failed: {}", job.file_name, error.message);
        last_error = std::string(kNoAnswerFromHub);
        ++attempts;
        continue;
      }
      if (!a.discard) {
        return download_failed(fmt::format("Failed to read data while downloading {}: {}", job.file_name, error.message));
      }
    }
    if (!a.begun && !a.begin()) {
      if (a.abort_error) return std::unexpected(std::move(*a.abort_error));
    }
    if (a.status == 416) {
      remove_file_quietly(part_path);
      remove_file_quietly(validator_path);
      last_error = fmt::format("Server rejected resume, re-downloading {}", job.file_name);
      ++attempts;
      continue;
    }
    if (a.discard) {
      last_error = fmt::format("{} download failed: HTTP {}", job.file_name, net::status_line(static_cast<std::uint16_t>(a.status)));
      ++attempts;
      continue;
    }
    if (::fsync(a.fd) != 0 && errno != EINVAL) {
      return download_failed(fmt::format("Failed to flush file {}: {}", job.file_name, std::strerror(errno)));
    }
    ::close(a.fd);
    a.fd = -1;

    const std::uint64_t actual = size_of(part_path).value_or(0);
    const std::uint64_t announced = job.expected_size > 0 ? job.expected_size : a.answer_length.value_or(0);
    if (announced > 0 && actual != announced) {
      remove_file_quietly(part_path);
      remove_file_quietly(validator_path);
      return download_failed(fmt::format(
          "File {} downloaded but size mismatch (expected: {} bytes, actual: {} bytes), auto-deleted, please retry",
          job.file_name, announced, actual));
    }
    if (checksum) {
      auto digest = sha256_file(part_path);
      if (!digest || *digest != *checksum) {
        remove_file_quietly(part_path);
        remove_file_quietly(validator_path);
        return download_failed(fmt::format("File {} failed its SHA-256 check, auto-deleted, please retry", job.file_name));
      }
    }
    remove_file_quietly(final_path);
    if (auto ok = rename_path(part_path, final_path); !ok) {
      return download_failed(fmt::format("Failed to move temp file {}: {}", job.file_name, ok.error()));
    }
    remove_file_quietly(validator_path);
    const std::uint64_t size = size_of(final_path).value_or(a.offset + a.received);
    const double p2 = ctx.total_bytes > 0
                          ? static_cast<double>(saturating_add(ctx.done_before, size)) /
                                static_cast<double>(ctx.total_bytes)
                          : static_cast<double>(job.index + 1) /
                                static_cast<double>(std::max<std::size_t>(ctx.file_count, 1));
    set_download_state(ctx.model_id, "downloading", static_cast<float>(std::min(100.0 * p2, 99.0)),
                       localized::format_localized("已完成 {}", "Completed {}", job.file_name), std::nullopt, true);
    return size;
  }
}

}  // namespace asr::onnx_adapter
