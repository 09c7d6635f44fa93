#pragma once
// Parakeet TDT: 16 kHz float waveform, preprocessor and encoder graphs, the
// vocabulary file, greedy transducer decoding over the decoder-joint graph and
// token text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/inference_session.hpp"
#include "asr/kept_buffers.hpp"
#include "base/result.hpp"

namespace asr::parakeet_onnx {

using VocabMap = std::map<std::uint64_t, std::string>;

struct Vocabulary {
  VocabMap tokens;
  std::uint64_t blank_id = 0;
};

// Row-major float array with its shape.
struct Array3 {
  std::size_t d0 = 0, d1 = 0, d2 = 0;
  std::vector<float> data;
};

inline constexpr std::size_t kMaxSymbolsPerFrame = 10;

// The three graphs of one loaded model.
struct ParakeetModel {
  SessionPtr encoder;
  SessionPtr decoder_joint;
  SessionPtr preprocessor;
};

// Samples / 32768, resampled linearly to 16 kHz, in a vector of `buffers`;
// empty for empty input.
KeptFloats prepare_audio_for_inference(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                       KeptBuffers& buffers);

// "waveforms" [1, N] + "waveforms_lens" -> "features" [batch, features, time].
Result<Array3> run_preprocessor(const InferenceSession& preprocessor, std::span<const float> waveform);

// "audio_signal" + "length" -> the first output, returned as [batch, frames, hidden].
Result<Array3> run_encoder(const InferenceSession& encoder, const Array3& features);

// Parses vocab.txt text ("token id" per line, "<blk>" marks the blank).
Result<Vocabulary> parse_vocab(std::string_view text);
// Reads and parses a vocab.txt file.
Result<Vocabulary> load_vocab(const std::filesystem::path& path);

// Greedy transducer search over batch 0: each frame is visited once, at most
// `max_symbols_per_frame` tokens are emitted per frame, only the first
// `vocab_size` logits are compared.
Result<std::vector<std::uint64_t>> greedy_transducer_decode(const InferenceSession& decoder_joint,
                                                            const Array3& encoder_out, std::uint64_t blank_id,
                                                            std::size_t vocab_size,
                                                            std::size_t max_symbols_per_frame);

// Joins tokens, "▁" as spaces, skipping special "<...>" tokens and unknown ids.
std::string decode_tokens_to_text(const std::vector<std::uint64_t>& ids, const VocabMap& vocab);

// One recognition of a prepared waveform: preprocessor, encoder, greedy decoding
// (at most kMaxSymbolsPerFrame a frame) and token text. The caller holds the
// model's lock. The encoder's output goes to a workspace of `buffers`.
Result<std::string> run_parakeet_inference(const ParakeetModel& model, std::span<const float> waveform,
                                           const Vocabulary& vocabulary, KeptBuffers& buffers);

}  // namespace asr::parakeet_onnx
