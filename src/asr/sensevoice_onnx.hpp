#pragma once
// SenseVoice-small around the model run: stacked log-mel features, the four
// input tensors, greedy CTC decoding with the token table and text clean-up.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/inference_session.hpp"
#include "asr/kept_buffers.hpp"
#include "asr/recognition_session.hpp"
#include "base/result.hpp"

namespace asr::sensevoice_onnx {

// Row-major float matrix.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  KeptFloats data;
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// Token id -> token text.
using TokenTable = std::map<std::int64_t, std::string>;

inline constexpr std::size_t kFeatureDim = 560;  // 7 stacked frames of 80 mel bins

struct FeatureOptions {
  // Gaussian dither of one 16-bit unit; only reference comparisons turn it off.
  bool dither = true;
};

// Whole recording (16-bit mono at any rate) -> [ceil(T/6), 560] log-mel frames,
// in and with work buffers from `buffers`. Refuses input that gives no 16 kHz
// sample. Thread-safe.
Result<Matrix> extract_features(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                KeptBuffers& buffers, const FeatureOptions& options = {});

// Builds the front end's shared tables (window, mel filters, dither table,
// the planned transform), which the first extraction of a process would
// otherwise pay for. Called when a model is loaded. Thread-safe.
void prepare_feature_tables();

// Steps of the front end on a 16 kHz signal in 16-bit units: dither (a
// standard normal draw added to every value) unless turned off, then
// pre-emphasis y[i] = x[i] - 0.97 x[i - 1] over the whole signal.
void dither_and_pre_emphasise(std::span<float> x, bool dither);

// Triangular mel filters [n_mels, n_fft / 2 + 1] from 20 Hz to min(rate/2, 8 kHz).
Result<Matrix> create_mel_filterbank(std::size_t n_fft, std::size_t n_mels, std::size_t sample_rate);

// The model's language input for a configured language (0 = automatic).
std::int32_t language_id(const std::optional<std::string>& language);

// "speech" [1, T, 560], "speech_lengths", "language", "textnorm" (always 14).
// "speech" reads the features' own values: use the inputs while they live.
Result<std::vector<NamedTensor>> prepare_model_inputs(const Matrix& features, const AsrEngineConfig& config);

// Greedy CTC over the first output's logits, then clean-up. An empty decoding is
// the error "Failed to decode tokens: no valid text found".
Result<std::string> decode_outputs(const std::vector<NamedTensor>& outputs, const AsrEngineConfig& config,
                                   const TokenTable& tokens);

// Inputs, one run of the model and decoding, for features of one recording.
// The caller holds the session's lock.
Result<std::string> run_sensevoice_inference(const InferenceSession& session, const Matrix& features,
                                             const AsrEngineConfig& config, const TokenTable& tokens);

// Removes SenseVoice tags, doubled punctuation, extra spaces and the full stop
// of a short result.
std::string postprocess_text(std::string text, const AsrEngineConfig& config);

// Token files: tokens.txt (id = line number) and tokens.json (object text->id,
// or array of texts).
Result<TokenTable> parse_tokens_txt(std::string_view text);
Result<TokenTable> parse_tokens_json(std::string_view text);

}  // namespace asr::sensevoice_onnx
