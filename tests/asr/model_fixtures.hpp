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

// The same table with the three word tokens spelling `words` instead of
// "hello world" (plain letters and spaces, two words at least, the last of
// three letters or more): the model then hears those words, with a full stop. Empty when `words` cannot be spelled so.
inline std::string sensevoice_tokens_json_hearing(const std::string& words) {
  auto space = words.find(' ');
  if (space == std::string::npos || space == 0 || words.size() < space + 4 || words.back() == ' ') return {};
  for (char c : words)
    if (!(c == ' ' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {};
  const std::string start = "\xE2\x96\x81";
  std::string rest = words.substr(space + 1);
  return "[\"<unk>\", \"<s>\", \"</s>\", \"<|en|>\", \"<|NEUTRAL|>\", \"" + start + words.substr(0, space) + "\", \"" +
         start + rest.substr(0, rest.size() - 2) + "\", \"" + rest.substr(rest.size() - 2) + "\", \".\", \"<|Speech|>\"]";
}

// The tiny SenseVoice model answers "hello world" to any recording of a second
// or more; with `tokens_json` (sensevoice_tokens_json_hearing) other words.
inline void install_sensevoice(const fs::path& dir, const std::string& tokens_json = sensevoice_tokens_json()) {
  fs::create_directories(dir);
  fs::copy_file(made("sensevoice_tiny.onnx"), dir / "model.onnx", fs::copy_options::overwrite_existing);
  write(dir / "tokens.json", tokens_json);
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
