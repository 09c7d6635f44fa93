#include "asr/onnx_adapter.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <vector>

#include "asr/parakeet_onnx.hpp"
#include "asr/sensevoice_onnx.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/asr_catalog.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"

namespace asr::onnx_adapter {

namespace {


struct LockedSession {
  explicit LockedSession(SessionPtr made) : session(std::move(made)) {}
  rt::Mutex mutex;  // held for a whole inference
  SessionPtr session GUARDED_BY(mutex);
};

struct LockedParakeet {
  explicit LockedParakeet(parakeet_onnx::ParakeetModel made) : model(std::move(made)) {}
  rt::Mutex mutex;  // held for a whole inference
  parakeet_onnx::ParakeetModel model GUARDED_BY(mutex);
};

using TokenTablePtr = std::shared_ptr<const sensevoice_onnx::TokenTable>;

// Runs `job` on the blocking pool and waits for it, or for `stop`, so that a
// caller's time limit can fire while a model runs. A stopped wait leaves the
// job running to its end; it owns everything it touches. Only inference goes
// to the pool: it never waits on the pool itself.
Result<std::string> run_on_pool(std::function<Result<std::string>()> job, std::stop_token stop) {
  if (stop.stop_requested()) return fail(std::string(kStoppedMessage));
  auto done = std::make_shared<rt::Channel<Result<std::string>>>(1);
  rt::spawn_blocking([done, job = std::move(job)] { (void)done->try_send(job()); });
  auto result = done->recv(stop);
  if (!result) return fail(std::string(kStoppedMessage));
  return std::move(*result);
}

using SharedAudio = std::shared_ptr<const std::vector<std::int16_t>>;

// Both local streams buffer the whole recording and recognise it in one pass
// inside next_event; a failed pass keeps the audio for another try.
// Used by one task at a time.
class BufferedLocalStream : public AsrStream {
 public:
  Status send_audio(std::span<const std::int16_t> samples) final {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    return {};
  }
  Status flush() final { return {}; }

  Result<AsrEvent> next_event(std::stop_token stop) final {
    if (samples_.empty()) return AsrEvent::final_text("");
    auto text = run_on_pool(recognition(std::make_shared<const std::vector<std::int16_t>>(samples_)), stop);
    if (!text) return fail(text.error());
    samples_.clear();
    return AsrEvent::final_text(std::move(*text));
  }

  Status close() final {
    samples_.clear();
    samples_.shrink_to_fit();
    return {};
  }

 protected:
  // The pass over `audio`, as a job that owns everything it uses.
  virtual std::function<Result<std::string>()> recognition(SharedAudio audio) const = 0;

 private:
  std::vector<std::int16_t> samples_;
};

class SenseVoiceAsrStream final : public BufferedLocalStream {
 public:
  SenseVoiceAsrStream(AsrEngineConfig settings, std::shared_ptr<LockedSession> session, TokenTablePtr tokens,
                      std::shared_ptr<KeptBuffers> buffers)
      : settings_(std::move(settings)),
        session_(std::move(session)),
        tokens_(std::move(tokens)),
        buffers_(std::move(buffers)) {}

 protected:
  std::function<Result<std::string>()> recognition(SharedAudio audio) const override {
    return [audio, settings = settings_, session = session_, tokens = tokens_,
            buffers = buffers_]() -> Result<std::string> {
      auto features = sensevoice_onnx::extract_features(*audio, settings.sample_rate, *buffers);
      if (!features) return fail(features.error());
      rt::MutexLock lock(session->mutex);
      return sensevoice_onnx::run_sensevoice_inference(*session->session, *features, settings, *tokens);
    };
  }

 private:
  AsrEngineConfig settings_;
  std::shared_ptr<LockedSession> session_;
  TokenTablePtr tokens_;
  std::shared_ptr<KeptBuffers> buffers_;
};

class ParakeetAsrStream final : public BufferedLocalStream {
 public:
  ParakeetAsrStream(AsrEngineConfig settings, std::shared_ptr<LockedParakeet> model,
                    std::shared_ptr<const parakeet_onnx::Vocabulary> vocabulary, std::shared_ptr<KeptBuffers> buffers)
      : settings_(std::move(settings)),
        model_(std::move(model)),
        vocabulary_(std::move(vocabulary)),
        buffers_(std::move(buffers)) {}

 protected:
  std::function<Result<std::string>()> recognition(SharedAudio audio) const override {
    return [audio, rate = settings_.sample_rate, model = model_, vocab = vocabulary_,
            buffers = buffers_]() -> Result<std::string> {
      auto wave = parakeet_onnx::prepare_audio_for_inference(*audio, rate, *buffers);
      rt::MutexLock lock(model->mutex);
      return parakeet_onnx::run_parakeet_inference(model->model, wave, *vocab, *buffers);
    };
  }

 private:
  AsrEngineConfig settings_;
  std::shared_ptr<LockedParakeet> model_;
  std::shared_ptr<const parakeet_onnx::Vocabulary> vocabulary_;
  std::shared_ptr<KeptBuffers> buffers_;
};

void print_key_token_ids(const sensevoice_onnx::TokenTable& table) {
  if (std::getenv("DEBUG_ONNX") == nullptr) return;
  static constexpr std::array<std::string_view, 15> kKeys{"千", "百", "万", "亿", "零", "一", "二", "三",
                                                          "四", "五", "六", "七", "八", "九", "十"};
  fmt::print("[SenseVoice DEBUG] Key character token IDs:\n");
  for (auto key : kKeys) {
    for (const auto& [id, text] : table) {
      if (text == key) {
        fmt::print("  '{}' -> Token ID: {}\n", key, id);
        break;
      }
    }
  }
}

bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

struct OnnxAsrAdapter::Caches {
  struct SenseVoiceEntry {
    std::filesystem::path model_file;
    std::shared_ptr<LockedSession> session;
  };
  struct TokenEntry {
    std::filesystem::path token_file;
    TokenTablePtr table;
  };
  mutable rt::Mutex sensevoice_mutex;
  std::map<std::string, SenseVoiceEntry> sensevoice_sessions GUARDED_BY(sensevoice_mutex);
  mutable rt::Mutex tokens_mutex;
  std::map<std::string, TokenEntry> sensevoice_tokens GUARDED_BY(tokens_mutex);
  mutable rt::Mutex parakeet_mutex;
  std::map<std::string, std::shared_ptr<LockedParakeet>> parakeet_models GUARDED_BY(parakeet_mutex);
  // Shared by every recognition of this recogniser, whatever its thread.
  std::shared_ptr<KeptBuffers> buffers = std::make_shared<KeptBuffers>();
};

Result<SessionPtr> create_session(const std::filesystem::path& model_file, const AsrEngineConfig& config) {
  SessionOptions options;
  options.intra_threads = static_cast<int>(config.intra_threads.value_or(4));
  options.try_coreml = config.use_coreml.value_or(true);
  return InferenceSession::create(model_file, options);
}

OnnxAsrAdapter::OnnxAsrAdapter(std::shared_ptr<DownloadStateCell> download_state, ModelManagerOptions options)
    : model_manager_(std::make_shared<ModelManager>(std::move(download_state), std::move(options))),
      caches_(std::make_unique<Caches>()) {}

OnnxAsrAdapter::~OnnxAsrAdapter() = default;

Result<AsrStreamPtr> OnnxAsrAdapter::start_stream(const AsrEngineConfig& config) {
  const std::string id = config.model.value_or(std::string(kSenseVoiceId));
  auto located = model_manager_->locate_existing_model(id);
  if (!located) return fail(std::string(kNotDownloadedMessage));
  if (!located->has_parent_path()) return fail("Invalid model path");
  const std::filesystem::path dir = located->parent_path();
  if (is_regular(dir / "encoder-model.int8.onnx")) return start_parakeet_stream(id, dir, config);
  return start_sensevoice_stream(id, dir, *located, config);
}

Result<AsrStreamPtr> OnnxAsrAdapter::start_sensevoice_stream(const std::string& id, const std::filesystem::path& dir,
                                                             const std::filesystem::path& model_file,
                                                             const AsrEngineConfig& config) {
  std::filesystem::path token_file = dir / "tokens.json";
  if (!is_regular(token_file)) {
    token_file = dir / "tokens.txt";
    if (!is_regular(token_file)) return fail(fmt::format("Neither tokens.json nor tokens.txt found in {}", dir.string()));
  }

  std::shared_ptr<LockedSession> session;
  {
    rt::MutexLock lock(caches_->sensevoice_mutex);
    auto it = caches_->sensevoice_sessions.find(id);
    if (it != caches_->sensevoice_sessions.end() && it->second.model_file == model_file) {
      session = it->second.session;
    } else {
      if (it != caches_->sensevoice_sessions.end()) caches_->sensevoice_sessions.erase(it);
      auto created = create_session(model_file, config);
      if (!created) return fail(created.error());
      // With the model, so that the first recognition does not build them.
      sensevoice_onnx::prepare_feature_tables();
      session = std::make_shared<LockedSession>(std::move(*created));
      caches_->sensevoice_sessions[id] = {model_file, session};
    }
  }

  TokenTablePtr tokens;
  {
    rt::MutexLock lock(caches_->tokens_mutex);
    auto it = caches_->sensevoice_tokens.find(id);
    // Keyed by file as well as id: a model moved to another directory brings
    // its own vocabulary.
    if (it != caches_->sensevoice_tokens.end() && it->second.token_file == token_file) {
      tokens = it->second.table;
    } else {
      const bool is_txt = token_file.filename() == "tokens.txt";
      // Read on the starting task's own thread (see run_on_pool for why the
      // pool is kept for inference only).
      auto parsed = [&]() -> Result<sensevoice_onnx::TokenTable> {
        auto text = fs_util::read_file(token_file, json_input::kVocabulary.max_bytes);
        if (!text) {
          return fail(fmt::format("Failed to read {}: {}", is_txt ? "tokens.txt" : "tokens.json", text.error()));
        }
        return is_txt ? sensevoice_onnx::parse_tokens_txt(*text) : sensevoice_onnx::parse_tokens_json(*text);
      }();
      if (!parsed) return fail(parsed.error());
      print_key_token_ids(*parsed);
      tokens = std::make_shared<const sensevoice_onnx::TokenTable>(std::move(*parsed));
      caches_->sensevoice_tokens[id] = {token_file, tokens};
    }
  }
  return AsrStreamPtr(
      std::make_unique<SenseVoiceAsrStream>(config, std::move(session), std::move(tokens), caches_->buffers));
}

Result<AsrStreamPtr> OnnxAsrAdapter::start_parakeet_stream(const std::string& id, const std::filesystem::path& dir,
                                                           const AsrEngineConfig& config) {
  auto vocab = parakeet_onnx::load_vocab(dir / "vocab.txt");
  if (!vocab) return fail(vocab.error());
  logging::info("[ASR] Parakeet vocab loaded: {} tokens, blank_id={}", vocab->tokens.size(), vocab->blank_id);
  auto vocabulary = std::make_shared<const parakeet_onnx::Vocabulary>(std::move(*vocab));

  std::shared_ptr<LockedParakeet> model;
  {
    rt::MutexLock lock(caches_->parakeet_mutex);
    auto it = caches_->parakeet_models.find(id);
    if (it != caches_->parakeet_models.end()) {
      model = it->second;
    } else {
      parakeet_onnx::ParakeetModel loaded;
      for (auto [file, slot] : {std::pair{"encoder-model.int8.onnx", &loaded.encoder},
                                std::pair{"decoder_joint-model.int8.onnx", &loaded.decoder_joint},
                                std::pair{"nemo128.onnx", &loaded.preprocessor}}) {
        auto session = create_session(dir / file, config);
        if (!session) return fail(session.error());
        *slot = std::move(*session);
      }
      logging::debug("[ASR] Decoder-joint model inputs: [{}]", fmt::join(loaded.decoder_joint->describe_inputs(), ", "));
      logging::debug("[ASR] Decoder-joint model outputs: [{}]",
                     fmt::join(loaded.decoder_joint->describe_outputs(), ", "));
      model = std::make_shared<LockedParakeet>(std::move(loaded));
      caches_->parakeet_models[id] = model;
    }
  }
  return AsrStreamPtr(
      std::make_unique<ParakeetAsrStream>(config, std::move(model), std::move(vocabulary), caches_->buffers));
}

void OnnxAsrAdapter::unload_all_models() {
  {
    rt::MutexLock lock(caches_->sensevoice_mutex);
    caches_->sensevoice_sessions.clear();
  }
  {
    rt::MutexLock lock(caches_->tokens_mutex);
    caches_->sensevoice_tokens.clear();
  }
  {
    rt::MutexLock lock(caches_->parakeet_mutex);
    caches_->parakeet_models.clear();
  }
  logging::info("[ASR] Unloaded all model caches");
}

void OnnxAsrAdapter::unload_other_models(std::string_view keep) {
  auto erase_others = [keep](auto& map) {
    std::size_t removed = 0;
    for (auto it = map.begin(); it != map.end();) {
      if (it->first != keep) {
        it = map.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  };
  {
    rt::MutexLock lock(caches_->sensevoice_mutex);
    if (auto n = erase_others(caches_->sensevoice_sessions); n > 0) {
      logging::info("[ASR] Unloaded {} model(s), keeping: {}", n, keep);
    }
  }
  {
    rt::MutexLock lock(caches_->tokens_mutex);
    erase_others(caches_->sensevoice_tokens);
  }
  {
    rt::MutexLock lock(caches_->parakeet_mutex);
    const ModelSpec* spec = find_model_spec(keep);
    std::size_t removed = 0;
    if (spec != nullptr && spec->family == kFamilyParakeet) {
      removed = erase_others(caches_->parakeet_models);
    } else {
      removed = caches_->parakeet_models.size();
      caches_->parakeet_models.clear();
    }
    if (removed > 0) logging::info("[ASR] Unloaded {} Parakeet model cache(s), keeping: {}", removed, keep);
  }
}

OnnxAsrAdapter::CacheSummary OnnxAsrAdapter::cache_summary() const {
  CacheSummary summary;
  {
    rt::MutexLock lock(caches_->sensevoice_mutex);
    for (const auto& [id, _] : caches_->sensevoice_sessions) summary.sensevoice_sessions.push_back(id);
  }
  {
    rt::MutexLock lock(caches_->tokens_mutex);
    for (const auto& [id, _] : caches_->sensevoice_tokens) summary.sensevoice_tokens.push_back(id);
  }
  {
    rt::MutexLock lock(caches_->parakeet_mutex);
    for (const auto& [id, _] : caches_->parakeet_models) summary.parakeet_models.push_back(id);
  }
  return summary;
}

// ---------------------------------------------------------------- warm-up

namespace {

bool is_local_provider(const std::string& provider) {
  return ::config::asr_catalog::local_model(provider) != ::config::asr_catalog::LocalModel::None;
}

void send(const EventEmitter& emit, std::string_view event, const nlohmann::ordered_json& payload) {
  if (emit) (void)emit(event, payload);
}

// Loads the model through a stream, hands it silence and closes it: no inference.
Status load_through_stream(OnnxAsrAdapter& adapter, const AsrEngineConfig& config) {
  auto stream = adapter.start_stream(config);
  if (!stream) return fail(stream.error());
  // One recognition of a dictation's length of silence: the buffers the
  // first one grows and the runtime's own memory are made here, not while
  // the user's first dictation waits. Its text is nobody's.
  const auto samples = static_cast<std::size_t>(config.sample_rate) * static_cast<std::size_t>(kWarmupLength.count());
  std::vector<std::int16_t> silence(samples, 0);
  (void)(*stream)->send_audio(silence);
  (void)(*stream)->next_event(std::stop_token{});
  (void)(*stream)->close();
  return {};
}

// Loads the model and announces the outcome; `done_line` is logged on success.
void load_and_report(OnnxAsrAdapter& adapter, const AsrEngineConfig& config, const EventEmitter& emit,
                     std::string_view done_line) {
  if (auto ok = load_through_stream(adapter, config); !ok) {
    logging::error("[Warmup] Failed to warmup model: {}", ok.error());
    send(emit, kWarmupFailedEvent, nlohmann::ordered_json(ok.error()));
    return;
  }
  logging::debug("{}", done_line);
  send(emit, kWarmupCompletedEvent, nullptr);
}

}  // namespace

void warmup_model(OnnxAsrAdapter& adapter, const WarmupSettings& settings, std::optional<std::string> language,
                  const EventEmitter& emit) {
  if (!is_local_provider(settings.selection.provider)) {
    logging::debug("[Warmup] Skipping - non-local ASR provider selected: {}", settings.selection.provider);
    return;
  }
  logging::debug("[Warmup] Starting ONNX model warmup...");
  send(emit, kWarmupStartedEvent, nullptr);
  auto lang = language ? std::move(language) : settings.language;
  std::string id = resolve_local_onnx_model_dir(settings.selection);
  auto config = create_asr_config(std::move(lang), id);
  if (!adapter.model_manager().locate_existing_model(id)) {
    logging::debug("[Warmup] Skipping - local model not downloaded");
    return;
  }
  adapter.unload_other_models(id);
  load_and_report(adapter, config, emit, "[Warmup] Model loaded and cached successfully");
}

void run_startup_warmup(OnnxAsrAdapter& adapter, const WarmupSettings& settings, const EventEmitter& emit) {
  if (!is_local_provider(settings.selection.provider)) {
    logging::debug("[Warmup] Skipping - non-local ASR provider configured: {}", settings.selection.provider);
    return;
  }
  std::string id = resolve_local_onnx_model_dir(settings.selection);
  auto& manager = adapter.model_manager();
  if (!manager.locate_existing_model(id)) {
    fs::path dir = manager.model_dir(id);
    (void)fs_util::make_dirs(dir, fs_util::kPrivateDirMode);
    if (id == kSenseVoiceId) copy_bundled_resources_to(dir, manager.options().bundled);
    logging::debug("[Warmup] Local model '{}' not downloaded yet, skipping warmup", id);
    return;
  }
  send(emit, kWarmupStartedEvent, nullptr);
  load_and_report(adapter, create_asr_config(settings.language, id), emit, "[Warmup] Model warmup completed");
}

rt::JobHandle post_startup_warmup(rt::Runtime& runtime, std::shared_ptr<OnnxAsrAdapter> adapter,
                                  std::function<std::optional<WarmupSettings>()> current,
                                  WarmupSettings spawned_with, EventEmitter emit) {
  return runtime.post_after("model-warmup", std::chrono::seconds(2),
                            [adapter = std::move(adapter), current = std::move(current),
                             spawned_with = std::move(spawned_with), emit = std::move(emit)] {
                              std::optional<WarmupSettings> settings = current ? current() : std::nullopt;
                              run_startup_warmup(*adapter, settings ? *settings : spawned_with, emit);
                            });
}

}  // namespace asr::onnx_adapter
