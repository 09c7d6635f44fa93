// Front-end cost per second of audio: SenseVoice features and Parakeet
// waveform preparation of a 10 s recording at the capture rate, warm (many
// calls) and as the first call of a fresh process (the *FirstCall rows, one
// call each: run them alone, one process per row, as
// scripts/bench-features-cold.sh does; the shared tables are built first, as
// loading the model builds them in the program). Counter: ms_per_audio_s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "asr/parakeet_onnx.hpp"
#include "asr/sensevoice_onnx.hpp"

namespace {

constexpr double kSeconds = 10;
constexpr std::uint32_t kRate = 48000;

std::vector<std::int16_t> clip(double seconds, std::uint32_t rate) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.031) + (i % 97));
  return s;
}

template <class Work>
void measure(benchmark::State& state, Work work) {
  const auto audio = clip(kSeconds, kRate);
  double spent = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work(audio));
    spent += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["ms_per_audio_s"] = spent / static_cast<double>(state.iterations()) / kSeconds;
  // items/s = seconds of audio per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSeconds));
}

// The buffers the recogniser keeps for as long as it lives, as a benchmark
// row's process keeps these.
asr::KeptBuffers& kept() {
  static asr::KeptBuffers buffers;
  return buffers;
}

auto sensevoice = [](const std::vector<std::int16_t>& audio) {
  return asr::sensevoice_onnx::extract_features(audio, kRate, kept());
};
auto parakeet = [](const std::vector<std::int16_t>& audio) {
  return asr::parakeet_onnx::prepare_audio_for_inference(audio, kRate, kept());
};

void SenseVoiceFeatures10s(benchmark::State& state) { measure(state, sensevoice); }
BENCHMARK(SenseVoiceFeatures10s)->Unit(benchmark::kMillisecond);

void ParakeetWaveform10s(benchmark::State& state) { measure(state, parakeet); }
BENCHMARK(ParakeetWaveform10s)->Unit(benchmark::kMillisecond);

void SenseVoiceFeaturesFirstCall10s(benchmark::State& state) {
  asr::sensevoice_onnx::prepare_feature_tables();
  measure(state, sensevoice);
}
BENCHMARK(SenseVoiceFeaturesFirstCall10s)->Unit(benchmark::kMillisecond)->Iterations(1);

void ParakeetWaveformFirstCall10s(benchmark::State& state) { measure(state, parakeet); }
BENCHMARK(ParakeetWaveformFirstCall10s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
