// Decoding cost per second of audio: SenseVoice greedy CTC over the logits of
// a 10 s recording with the real vocabulary size, and Parakeet token text.
#include <benchmark/benchmark.h>

#include <vector>

#include "asr/parakeet_onnx.hpp"
#include "asr/sensevoice_onnx.hpp"

namespace {

void SenseVoiceCtc10s(benchmark::State& state) {
  constexpr std::int64_t kRows = 167;  // 10 s of 60 ms frames
  constexpr std::int64_t kVocab = 25055;
  asr::sensevoice_onnx::TokenTable tokens;
  for (std::int64_t i = 0; i < kVocab; ++i) tokens[i] = i % 3 ? "\xE2\x96\x81w" + std::to_string(i) : "x";
  std::vector<float> logits(kRows * kVocab, 0.0f);
  for (std::int64_t t = 0; t < kRows; ++t) logits[t * kVocab + (t * 131) % kVocab] = 1.0f;
  auto tensor = asr::Tensor::f32({1, kRows, kVocab}, std::move(logits));
  std::vector<asr::NamedTensor> outputs{{"logits", std::move(*tensor)}};
  asr::AsrEngineConfig config;
  for (auto _ : state) benchmark::DoNotOptimize(asr::sensevoice_onnx::decode_outputs(outputs, config, tokens));
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(SenseVoiceCtc10s)->Unit(benchmark::kMicrosecond);

void ParakeetTokenText10s(benchmark::State& state) {
  asr::parakeet_onnx::VocabMap vocab;
  for (std::uint64_t i = 0; i < 1024; ++i) vocab[i] = "\xE2\x96\x81t" + std::to_string(i);
  std::vector<std::uint64_t> ids(300);  // about 30 tokens per second of speech
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = (i * 37) % 1024;
  for (auto _ : state) benchmark::DoNotOptimize(asr::parakeet_onnx::decode_tokens_to_text(ids, vocab));
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(ParakeetTokenText10s)->Unit(benchmark::kMicrosecond);

}  // namespace
