// The cost around the model: everything one local recognition of a 6 s
// recording at the capture rate does besides the runtime's own work (audio
// preparation, features, tensors, output handling, decoding, text), through
// models of realistic size (bench/asr/make_models.py, made on the first run).
//
// Warm rows repeat the recognition; the *Cold rows run each one as the first
// of a while: on a thread of its own, after the process has handed its free
// memory back to the system and the caches were filled with other data; the
// *FreshProcess row runs each as the first of a new process, after the
// model's load and warm-up, as the first dictation after a start does.
// Counters: around_ms and model_ms per recognition, overhead_pct = 100 x
// around / model, ms_per_audio_s = around per second of audio, and ratio =
// ms_per_audio_s / 0.3 ms (the goal: at most 0.3 ms per second of audio,
// warm and cold) with goal = 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "asr/onnx_adapter.hpp"
#include "asr/parakeet_onnx.hpp"
#include "asr/sensevoice_onnx.hpp"
#include "base/fs_util.hpp"
#include "base/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 6.0;
constexpr double kGoalMsPerAudioSecond = 0.3;

// Makes the models once; their script does nothing when they are current.
const fs::path* models_dir() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    process_runner::SystemRunner runner;
    auto made = runner.run(PLINVA_PYTHON, {PLINVA_BENCH_MODEL_SCRIPT, PLINVA_BENCH_MODELS_DIR},
                           std::chrono::minutes(10));
    if (!made || made->exit_code != 0) {
      fprintf(stderr, "making the benchmark models failed: %s\n",
              made ? made->stderr_text.c_str() : made.error().c_str());
      return std::nullopt;
    }
    return fs::path(PLINVA_BENCH_MODELS_DIR);
  }();
  return dir ? &*dir : nullptr;
}

// Voiced speech-like sound: a gliding harmonic tone under a syllable envelope,
// with a little noise.
std::vector<std::int16_t> recording() {
  std::vector<std::int16_t> s(static_cast<std::size_t>(kSeconds * kRate));
  std::uint32_t noise = 12345;
  double phase = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    phase += 2 * M_PI * (120 + 30 * std::sin(2 * M_PI * 0.7 * t)) / kRate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
    noise = noise * 1664525u + 1013904223u;
    s[i] = static_cast<std::int16_t>(4000 * envelope * v + static_cast<int>(noise >> 24) - 128);
  }
  return s;
}

asr::SessionPtr load(const fs::path& file) {
  auto config = asr::create_asr_config(std::string("en"), "bench");
  auto session = asr::onnx_adapter::create_session(file, config);
  return session ? *session : nullptr;
}

// What a recognition meets after the program has waited a while: memory
// handed back to the system, other data in the caches, a thread that has not
// run one yet.
void make_cold() {
  static std::vector<char> other(std::size_t{64} << 20);
  for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(other[i] + 1);
  benchmark::ClobberMemory();
  ::malloc_trim(0);
}

// Times whole recognitions; `model_time` reads the sessions' runtime totals.
template <class Recognise, class ModelTime>
void measure(benchmark::State& state, bool cold, Recognise recognise, ModelTime model_time) {
  double around_s = 0, model_s = 0;
  std::string error;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      make_cold();
      state.ResumeTiming();
    }
    auto once = [&] {
      const auto model_before = model_time();
      const auto started = Clock::now();
      auto text = recognise();
      const auto wall = Clock::now() - started;
      if (!text) {
        error = text.error();
        return;
      }
      benchmark::DoNotOptimize(text);
      const auto model = model_time() - model_before;
      model_s += std::chrono::duration<double>(model).count();
      around_s += std::chrono::duration<double>(wall - model).count();
    };
    if (cold) {
      std::thread(once).join();
    } else {
      once();
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["overhead_pct"] = 100.0 * around_s / model_s;
  state.counters["model_ms"] = 1000.0 * model_s / n;
  state.counters["around_ms"] = 1000.0 * around_s / n;
  const double per_audio_second = 1000.0 * around_s / n / kSeconds;
  state.counters["ms_per_audio_s"] = per_audio_second;
  state.counters["ratio"] = per_audio_second / kGoalMsPerAudioSecond;
  state.counters["goal"] = 1.0;
}

void SenseVoice(benchmark::State& state, bool cold) {
  const fs::path* dir = models_dir();
  asr::SessionPtr session = dir ? load(*dir / "sensevoice.onnx") : nullptr;
  auto tokens_text = dir ? fs_util::read_file(*dir / "sensevoice_tokens.txt") : Result<std::string>(fail("no models"));
  auto tokens = tokens_text ? asr::sensevoice_onnx::parse_tokens_txt(*tokens_text)
                            : Result<asr::sensevoice_onnx::TokenTable>(fail(tokens_text.error()));
  if (!session || !tokens) {
    state.SkipWithError("the SenseVoice benchmark model could not be loaded");
    return;
  }
  const auto audio = recording();
  const auto config = asr::create_asr_config(std::string("en"), "bench");
  asr::KeptBuffers kept;
  measure(
      state, cold,
      [&]() -> Result<std::string> {
        auto features = asr::sensevoice_onnx::extract_features(audio, kRate, kept);
        if (!features) return fail(features.error());
        return asr::sensevoice_onnx::run_sensevoice_inference(*session, *features, config, *tokens);
      },
      [&] { return session->runtime_spent(); });
}
void SenseVoice6s(benchmark::State& state) { SenseVoice(state, false); }

// The first recognition of a fresh process, as after the program's start:
// the model loaded and warmed as the program's warm-up does, nothing
// recognised yet. Run in a child (this program again, told so by
// kFreshVariable), which prints its around and model times in ms.
constexpr const char* kFreshVariable = "PLINVA_BENCH_FRESH_RECOGNITION";

int fresh_sensevoice() {
  const fs::path* dir = models_dir();
  asr::SessionPtr session = dir ? load(*dir / "sensevoice.onnx") : nullptr;
  auto tokens_text = dir ? fs_util::read_file(*dir / "sensevoice_tokens.txt") : Result<std::string>(fail("no models"));
  auto tokens = tokens_text ? asr::sensevoice_onnx::parse_tokens_txt(*tokens_text)
                            : Result<asr::sensevoice_onnx::TokenTable>(fail(tokens_text.error()));
  if (!session || !tokens) return 2;
  // The program's warm-up after the load: its tables, then one recognition
  // of silence through the same buffers.
  asr::KeptBuffers kept;
  asr::sensevoice_onnx::prepare_feature_tables();
  const auto config = asr::create_asr_config(std::string("en"), "bench");
  {
    const std::vector<std::int16_t> silence(
        static_cast<std::size_t>(config.sample_rate) * asr::onnx_adapter::kWarmupLength.count(), 0);
    auto features = asr::sensevoice_onnx::extract_features(silence, config.sample_rate, kept);
    if (!features || !asr::sensevoice_onnx::run_sensevoice_inference(*session, *features, config, *tokens)) return 4;
  }
  const auto audio = recording();
  // On a thread of its own, as the program's recognitions run on its pool.
  int status = 0;
  std::thread([&] {
    const auto model_before = session->runtime_spent();
    const auto started = Clock::now();
    auto features = asr::sensevoice_onnx::extract_features(audio, kRate, kept);
    auto text = features ? asr::sensevoice_onnx::run_sensevoice_inference(*session, *features, config, *tokens)
                         : Result<std::string>(fail(features.error()));
    const auto wall = Clock::now() - started;
    if (!text) {
      status = 3;
      return;
    }
    const auto model = session->runtime_spent() - model_before;
    std::printf("%.6f %.6f\n", 1000.0 * std::chrono::duration<double>(wall - model).count(),
                1000.0 * std::chrono::duration<double>(model).count());
  }).join();
  std::fflush(stdout);
  return status;
}

// A child started with kFreshVariable set does its one recognition and ends
// before the benchmarks run.
const bool kFreshChild = [] {
  if (const char* which = std::getenv(kFreshVariable); which != nullptr && std::string_view(which) == "sensevoice") {
    std::exit(fresh_sensevoice());
  }
  return false;
}();

void SenseVoice6sFreshProcess(benchmark::State& state) {
  if (models_dir() == nullptr) {
    state.SkipWithError("the benchmark models could not be made");
    return;
  }
  // Medians: one process start that a busy machine delays says nothing of
  // the program.
  std::vector<double> arounds, models;
  ::setenv(kFreshVariable, "sensevoice", 1);
  process_runner::SystemRunner runner;
  for (auto _ : state) {
    auto ran = runner.run("/proc/self/exe", {}, std::chrono::minutes(2));
    double around = 0, model = 0;
    if (!ran || ran->exit_code != 0 || std::sscanf(ran->stdout_text.c_str(), "%lf %lf", &around, &model) != 2) {
      ::unsetenv(kFreshVariable);
      state.SkipWithError(("the fresh process failed: " + (ran ? ran->stderr_text : ran.error())).c_str());
      return;
    }
    arounds.push_back(around);
    models.push_back(model);
    state.SetIterationTime((around + model) / 1000.0);
  }
  ::unsetenv(kFreshVariable);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double around_ms = median(arounds), model_ms = median(models);
  state.counters["overhead_pct"] = 100.0 * around_ms / model_ms;
  state.counters["model_ms"] = model_ms;
  state.counters["around_ms"] = around_ms;
  const double per_audio_second = around_ms / kSeconds;
  state.counters["ms_per_audio_s"] = per_audio_second;
  state.counters["ratio"] = per_audio_second / kGoalMsPerAudioSecond;
  state.counters["goal"] = 1.0;
}
BENCHMARK(SenseVoice6sFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
void SenseVoice6sCold(benchmark::State& state) { SenseVoice(state, true); }
BENCHMARK(SenseVoice6s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(SenseVoice6sCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void Parakeet(benchmark::State& state, bool cold) {
  const fs::path* dir = models_dir();
  asr::parakeet_onnx::ParakeetModel model;
  if (dir) {
    model.preprocessor = load(*dir / "nemo128.onnx");
    model.encoder = load(*dir / "encoder-model.int8.onnx");
    model.decoder_joint = load(*dir / "decoder_joint-model.int8.onnx");
  }
  auto vocab = dir ? asr::parakeet_onnx::load_vocab(*dir / "vocab.txt")
                   : Result<asr::parakeet_onnx::Vocabulary>(fail("no models"));
  if (!model.preprocessor || !model.encoder || !model.decoder_joint || !vocab) {
    state.SkipWithError("the Parakeet benchmark models could not be loaded");
    return;
  }
  const auto audio = recording();
  std::size_t words = 0;
  asr::KeptBuffers kept;
  measure(
      state, cold,
      [&]() -> Result<std::string> {
        auto wave = asr::parakeet_onnx::prepare_audio_for_inference(audio, kRate, kept);
        auto text = asr::parakeet_onnx::run_parakeet_inference(model, wave, *vocab, kept);
        if (text) words = static_cast<std::size_t>(std::count(text->begin(), text->end(), ' ') + 1);
        return text;
      },
      [&] {
        return model.preprocessor->runtime_spent() + model.encoder->runtime_spent() +
               model.decoder_joint->runtime_spent();
      });
  state.counters["tokens"] = static_cast<double>(words);
}
void Parakeet6s(benchmark::State& state) { Parakeet(state, false); }
void Parakeet6sCold(benchmark::State& state) { Parakeet(state, true); }
BENCHMARK(Parakeet6s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(Parakeet6sCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
