// Memory of the model vocabulary readers (tokens.json, tokens.txt, vocab.txt),
// as a multiple of their input.
#include "asr/parakeet_onnx.hpp"
#include "asr/sensevoice_onnx.hpp"
#include "support/read_memory.hpp"

namespace {

using json_shapes::Shape;

// One token per line, as in tokens.txt and vocab.txt ("<token> <id>" in the latter).
std::string token_lines(Shape shape, bool with_ids) {
  std::string out;
  for (std::size_t i = 0; out.size() < read_memory::kInputBytes; ++i) {
    out += shape == Shape::Words ? "\xE2\x96\x81word" + std::to_string(i) : std::string("a");
    if (with_ids) out += " " + std::to_string(i);
    out += '\n';
  }
  return out;
}

const bool kRegistered = [] {
  read_memory::register_reader(
      "SenseVoiceTokensJsonArray", {Shape::EmptyStrings, Shape::Words}, [](Shape shape) { return json_shapes::make(shape, read_memory::kInputBytes); },
      [](const std::string& text) { return asr::sensevoice_onnx::parse_tokens_json(text); });
  read_memory::register_reader(
      "SenseVoiceTokensTxt", {Shape::Numbers, Shape::Words},
      [](Shape shape) { return token_lines(shape, false); },
      [](const std::string& text) { return asr::sensevoice_onnx::parse_tokens_txt(text); });
  read_memory::register_reader(
      "ParakeetVocabTxt", {Shape::Numbers, Shape::Words},
      [](Shape shape) { return token_lines(shape, true); },
      [](const std::string& text) { return asr::parakeet_onnx::parse_vocab(text); });
  return true;
}();

}  // namespace
