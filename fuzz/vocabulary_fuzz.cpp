// Model vocabularies as a download may leave them: tokens.json, tokens.txt
// and vocab.txt. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "asr/parakeet_onnx.hpp"
#include "asr/sensevoice_onnx.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto table = asr::sensevoice_onnx::parse_tokens_json(text);
      if (table) fuzz::expect(table->size() <= text.size(), "more tokens than bytes");
      break;
    }
    case 1: {
      auto table = asr::sensevoice_onnx::parse_tokens_txt(text);
      if (table) fuzz::expect(table->size() <= text.size() + 1, "more tokens than lines");
      break;
    }
    case 2: {
      auto vocab = asr::parakeet_onnx::parse_vocab(text);
      if (vocab) fuzz::expect(!vocab->tokens.empty() && vocab->tokens.count(vocab->blank_id) <= 1, "vocabulary");
      break;
    }
  }
  return 0;
}
