#pragma once
// Installs the tiny speech models made at build time into a models root, laid
// out as the real models are.
#include <filesystem>
#include <fstream>
#include <string>

namespace model_fixtures {

namespace fs = std::filesystem;

inline fs::path made(const std::string& name) { return fs::path(PLINVA_TEST_MODELS_DIR) / name; }

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// tokens.json of the tiny SenseVoice model.
inline std::string sensevoice_tokens_json() {
  return "[\"<unk>\", \"<s>\", \"</s>\", \"<|en|>\", \"<|NEUTRAL|>\", \"\xE2\x96\x81hello\", \"\xE2\x96\x81wor\", "
         "\"ld\", \".\", \"<|Speech|>\"]";
}

// The tiny SenseVoice model answers "hello world" to any recording of a second
// or more.
inline void install_sensevoice(const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(made("sensevoice_tiny.onnx"), dir / "model.onnx", fs::copy_options::overwrite_existing);
  write(dir / "tokens.json", sensevoice_tokens_json());
  write(dir / "config.yaml", "encoder: tiny\n");
}

// The tiny Parakeet model answers "hello world" to any non-empty recording.
inline void install_parakeet(const fs::path& dir) {
  fs::create_directories(dir);
  for (auto [from, to] : {std::pair{"parakeet_encoder.onnx", "encoder-model.int8.onnx"},
                          std::pair{"parakeet_decoder_joint.onnx", "decoder_joint-model.int8.onnx"},
                          std::pair{"parakeet_nemo128.onnx", "nemo128.onnx"},
                          std::pair{"parakeet_vocab.txt", "vocab.txt"}}) {
    fs::copy_file(made(from), dir / to, fs::copy_options::overwrite_existing);
  }
  write(dir / "config.json", "{}");
}

}  // namespace model_fixtures
