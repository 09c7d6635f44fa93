// Whole local recognition of a 10 s clip through `AsrStream` with the tiny
// models: everything but a real model's own compute (features, tensors,
// decoding, the pool hand-off). Compare with a real model's time per clip.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "asr/onnx_adapter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace asr::onnx_adapter;

fs::path made(const char* name) { return fs::path(PLINVA_TEST_MODELS_DIR) / name; }

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A models root with both tiny models installed, under the temporary directory.
fs::path prepare_root() {
  fs::path root = fs::temp_directory_path() / "plinva-asr-bench" / "models";
  fs::create_directories(root / "sensevoice-small");
  fs::create_directories(root / std::string(kParakeetV3Id));
  auto copy = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  copy(made("sensevoice_tiny.onnx"), root / "sensevoice-small" / "model.onnx");
  put(root / "sensevoice-small" / "tokens.json",
      "[\"<unk>\",\"<s>\",\"</s>\",\"<|en|>\",\"<|NEUTRAL|>\",\"\xE2\x96\x81hello\",\"\xE2\x96\x81wor\",\"ld\",\".\"]");
  put(root / "sensevoice-small" / "config.yaml", "x: 1\n");
  const fs::path p = root / std::string(kParakeetV3Id);
  copy(made("parakeet_encoder.onnx"), p / "encoder-model.int8.onnx");
  copy(made("parakeet_decoder_joint.onnx"), p / "decoder_joint-model.int8.onnx");
  copy(made("parakeet_nemo128.onnx"), p / "nemo128.onnx");
  copy(made("parakeet_vocab.txt"), p / "vocab.txt");
  put(p / "config.json", "{}");
  return root;
}

void Recognise10s(benchmark::State& state, std::string_view model) {
  ModelManagerOptions options;
  options.models_root = prepare_root();
  OnnxAsrAdapter adapter(std::make_shared<DownloadStateCell>(), options);
  std::vector<std::int16_t> audio(480000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::int16_t>(5000 * std::sin(i * 0.02));
  auto config = asr::create_asr_config(std::string("en"), std::string(model));
  for (auto _ : state) {
    auto stream = adapter.start_stream(config);
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
      return;
    }
    (void)(*stream)->send_audio(audio);
    (void)(*stream)->flush();
    benchmark::DoNotOptimize((*stream)->next_event());
    (void)(*stream)->close();
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
// The recognition runs on the blocking pool: wall time is what counts.
BENCHMARK_CAPTURE(Recognise10s, sensevoice, kSenseVoiceId)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Recognise10s, parakeet, kParakeetV3Id)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
