// Front-end cost per second of audio: SenseVoice features and Parakeet
// waveform preparation of a 10 s recording at the capture rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "asr/parakeet_onnx.hpp"
#include "asr/sensevoice_onnx.hpp"

namespace {

std::vector<std::int16_t> clip(double seconds, int rate) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.031) + (i % 97));
  return s;
}

void SenseVoiceFeatures10s(benchmark::State& state) {
  const auto audio = clip(10, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(asr::sensevoice_onnx::extract_features(audio, 48000));
  // items/s = seconds of audio per second.
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(SenseVoiceFeatures10s)->Unit(benchmark::kMillisecond);

void ParakeetWaveform10s(benchmark::State& state) {
  const auto audio = clip(10, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(asr::parakeet_onnx::prepare_audio_for_inference(audio, 48000));
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(ParakeetWaveform10s)->Unit(benchmark::kMillisecond);

}  // namespace
