#include "asr/parakeet_onnx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <variant>
#include <cmath>
#include <limits>

#include "asr/kept_buffers.hpp"
#include "asr/resample.hpp"
#include "asr/text_util.hpp"
#include "asr/vector_math.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"

namespace asr::parakeet_onnx {

namespace {

constexpr std::size_t kStateSize = 2 * 1 * 640;
const std::vector<std::int64_t> kStateShape{2, 1, 640};

std::string names_text(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, ", ")); }

std::vector<std::string> names_of(const std::vector<NamedTensor>& outputs) {
  std::vector<std::string> names;
  for (const auto& o : outputs) names.push_back(o.name);
  return names;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

KeptFloats prepare_audio_for_inference(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                       KeptBuffers& buffers) {
  // Room for the output (the resampler sets the exact length).
  const std::size_t expected =
      sample_rate == 0 ? 0 : static_cast<std::size_t>(static_cast<double>(samples.size()) * 16000.0 / sample_rate) + 1;
  KeptFloats wave = buffers.floats(expected);
  resample::pcm16_to_float_16k(samples, sample_rate, wave);
  return wave;
}

namespace {

// The preprocessor's output where the runtime wrote it: the encoder reads it
// in place.
struct Features {
  std::size_t d0 = 0, d1 = 0, d2 = 0;
  Tensor tensor;
  std::span<const float> values;
};

Result<Features> preprocess(const InferenceSession& preprocessor, std::span<const float> waveform) {
  logging::debug("[ASR] Preprocessor input names: {}", names_text(preprocessor.input_names()));
  const auto n = static_cast<std::int64_t>(waveform.size());
  // The runtime reads the caller's samples where they are.
  auto wave = Tensor::f32({1, n}, FloatView{nullptr, waveform.data(), waveform.size()});
  if (!wave) return fail(fmt::format("Failed to create waveforms tensor: {}", wave.error()));
  auto lens = Tensor::i64({1}, {n});
  if (!lens) return fail(fmt::format("Failed to create waveforms_lens tensor: {}", lens.error()));
  std::vector<NamedTensor> inputs;
  inputs.push_back({"waveforms", std::move(*wave)});
  inputs.push_back({"waveforms_lens", std::move(*lens)});
  auto outputs = preprocessor.run(inputs);
  if (!outputs) return fail(fmt::format("Preprocessor inference failed: {}", outputs.error()));
  logging::debug("[ASR] Preprocessor output names: {}", names_text(names_of(*outputs)));
  const Tensor* features = find_output(*outputs, "features");
  if (features == nullptr) {
    return fail(fmt::format("Preprocessor output 'features' not found. Available outputs: {}",
                            names_text(names_of(*outputs))));
  }
  auto values = features->floats();
  if (!values) return fail(fmt::format("Failed to extract preprocessor features: {}", values.error()));
  logging::debug("[ASR] Preprocessor features shape: {}", shape_text(features->shape));
  if (features->shape.size() != 3) {
    return fail(fmt::format("Unexpected preprocessor output shape: {}, expected 3 dimensions",
                            shape_text(features->shape)));
  }
  Features out{static_cast<std::size_t>(features->shape[0]), static_cast<std::size_t>(features->shape[1]),
               static_cast<std::size_t>(features->shape[2]), *features, *values};
  logging::debug("[ASR] Preprocessor output: batch={}, features={}, time={}", out.d0, out.d1, out.d2);
  if (out.values.size() != out.d0 * out.d1 * out.d2) {
    return fail(fmt::format("Failed to create features array: {} values do not fill shape {}", out.values.size(),
                            shape_text(features->shape)));
  }
  return out;
}

// The encoder's first output as [batch, frames, hidden], into `out`, whose
// memory is reused.
Status encode(const InferenceSession& encoder, std::size_t d0, std::size_t d1, std::size_t d2,
              std::span<const float> features, Array3& out) {
  logging::debug("[ASR] Encoder input: batch={}, feat_dim={}, time={}", d0, d1, d2);
  auto signal = Tensor::f32({static_cast<std::int64_t>(d0), static_cast<std::int64_t>(d1),
                             static_cast<std::int64_t>(d2)},
                            FloatView{nullptr, features.data(), features.size()});
  if (!signal) return fail(fmt::format("Failed to create encoder input tensor: {}", signal.error()));
  auto length = Tensor::i64({1}, {static_cast<std::int64_t>(d2)});
  if (!length) return fail(fmt::format("Failed to create encoder length tensor: {}", length.error()));
  std::vector<NamedTensor> inputs;
  inputs.push_back({"audio_signal", std::move(*signal)});
  inputs.push_back({"length", std::move(*length)});
  auto outputs = encoder.run(inputs);
  if (!outputs) return fail(fmt::format("Encoder inference failed: {}", outputs.error()));
  if (outputs->empty()) return fail("No output from encoder");
  const Tensor& first = outputs->front().tensor;
  auto values = first.floats();
  if (!values) return fail(fmt::format("Failed to extract encoder output: {}", values.error()));
  if (first.shape.size() != 3) return fail(fmt::format("Unexpected encoder output shape: {}", shape_text(first.shape)));
  const auto batch = static_cast<std::size_t>(first.shape[0]);
  const auto hidden = static_cast<std::size_t>(first.shape[1]);
  const auto frames = static_cast<std::size_t>(first.shape[2]);
  logging::debug("[ASR] Encoder raw output shape: batch={}, hidden_dim={}, time={}", batch, hidden, frames);
  const std::span<const float> raw = *values;
  if (raw.size() != batch * hidden * frames) {
    return fail(fmt::format("Failed to create encoder output array: {} values do not fill shape {}", raw.size(),
                            shape_text(first.shape)));
  }
  out.d0 = batch;
  out.d1 = frames;
  out.d2 = hidden;
  // Every value is written below.
  out.data.resize(raw.size());
  for (std::size_t b = 0; b < batch; ++b) {
    const float* src = &raw[b * hidden * frames];
    float* dst = &out.data[b * hidden * frames];
    // In tiles that stay in the cache: a plain walk writes each value a whole
    // frame (kilobytes) away from the previous one.
    constexpr std::size_t kTile = 16;
    for (std::size_t h0 = 0; h0 < hidden; h0 += kTile) {
      const std::size_t h1 = std::min(hidden, h0 + kTile);
      for (std::size_t f0 = 0; f0 < frames; f0 += kTile) {
        const std::size_t f1 = std::min(frames, f0 + kTile);
        for (std::size_t f = f0; f < f1; ++f) {
          for (std::size_t h = h0; h < h1; ++h) dst[f * hidden + h] = src[h * frames + f];
        }
      }
    }
  }
  logging::debug("[ASR] Encoder output shape after permute: [{}, {}, {}], strides=[{}, {}, 1]", batch, frames, hidden,
                 frames * hidden, hidden);
  return {};
}

// The encoder's output between recognitions; a rare long recording's is let go.
constexpr std::size_t kKeptEncoderValues = std::size_t{1024} * 750;  // a minute of 80 ms frames of 1,024

struct EncoderWorkspace {
  Array3 encoded;

  void trim() {
    if (encoded.data.capacity() > kKeptEncoderValues) encoded.data = {};
  }
};

}  // namespace

Result<Array3> run_preprocessor(const InferenceSession& preprocessor, std::span<const float> waveform) {
  auto features = preprocess(preprocessor, waveform);
  if (!features) return fail(features.error());
  return Array3{features->d0, features->d1, features->d2,
                std::vector<float>(features->values.begin(), features->values.end())};
}

Result<Array3> run_encoder(const InferenceSession& encoder, const Array3& features) {
  Array3 out;
  if (auto done = encode(encoder, features.d0, features.d1, features.d2, features.data, out); !done) {
    return fail(done.error());
  }
  return out;
}

Result<Vocabulary> parse_vocab(std::string_view text) {
  Vocabulary vocab;
  bool found_blank = false;
  std::uint64_t line_no = 0;
  for (std::string_view line : text_util::lines(text)) {
    const std::uint64_t counter = line_no++;
    line = text_util::trim(line);
    if (line.empty()) continue;
    auto pieces = text_util::split_white_space(line);
    std::uint64_t id = 0;
    std::string token;
    if (pieces.size() >= 2 && parse_u64(pieces.back(), id)) {
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i > 0) token.push_back(' ');
        token.append(pieces[i]);
      }
      if (token == "<blk>") {
        vocab.blank_id = id;
        found_blank = true;
        logging::info("[ASR] Found <blk> token at ID {}", id);
      }
    } else {
      id = counter;
      token = std::string(line);
    }
    vocab.tokens[id] = std::move(token);
  }
  if (vocab.tokens.empty()) return fail("Vocabulary file is empty");
  const std::uint64_t min_id = vocab.tokens.begin()->first;
  const std::uint64_t max_id = vocab.tokens.rbegin()->first;
  if (!found_blank) {
    vocab.blank_id = max_id;
    logging::warn("[ASR] <blk> token not found in vocab, defaulting to max ID: {}", max_id);
  }
  std::vector<std::string> sample;
  for (auto it = vocab.tokens.begin(); it != vocab.tokens.end() && sample.size() < 5; ++it) {
    sample.push_back(fmt::format("{}:{}", it->first, it->second));
  }
  logging::info("[ASR] Vocab loaded: {} tokens, ID range [{}, {}], blank_id={}", vocab.tokens.size(), min_id, max_id,
                vocab.blank_id);
  logging::info("[ASR] Sample tokens: {}", fmt::join(sample, ", "));
  logging::info("[ASR] Loaded {} tokens from vocab.txt, blank_id={}", vocab.tokens.size(), vocab.blank_id);
  return vocab;
}

Result<Vocabulary> load_vocab(const std::filesystem::path& path) {
  auto text = fs_util::read_file(path, json_input::kVocabulary.max_bytes);
  if (!text) return fail(fmt::format("Failed to read vocab.txt: {}", text.error()));
  return parse_vocab(*text);
}

Result<std::vector<std::uint64_t>> greedy_transducer_decode(const InferenceSession& decoder_joint,
                                                            const Array3& encoder_out, std::uint64_t blank_id,
                                                            std::size_t vocab_size,
                                                            std::size_t max_symbols_per_frame) {
  const std::size_t frames = encoder_out.d0 == 0 ? 0 : encoder_out.d1;
  const std::size_t hidden = encoder_out.d2;
  logging::debug("[ASR] Starting transducer decode: t_max={}, hidden_dim={}, blank_id={}", frames, hidden, blank_id);
  if (frames > 0 && logging::enabled(logging::Level::Debug)) {
    const float* f0 = encoder_out.data.data();
    auto [lo, hi] = std::minmax_element(f0, f0 + hidden);
    double sum = 0;
    for (std::size_t i = 0; i < hidden; ++i) sum += f0[i];
    logging::debug("[ASR] Encoder output stats: min={}, max={}, mean={}, first 5 values: [{}]",
                   hidden ? *lo : 0.0f, hidden ? *hi : 0.0f, hidden ? sum / hidden : 0.0,
                   fmt::join(f0, f0 + std::min<std::size_t>(5, hidden), ", "));
    logging::debug("[ASR] First encoder slice shape: [{}], len: {}", hidden, hidden);
  }

  // The first step plans the decoder's runs: later steps write the frame, the
  // last token and the states into the plan's inputs and run it again, with
  // no tensors made per step. Inputs by position as listed here.
  enum Input : std::size_t { kFrame, kTargets, kTargetLength, kState1, kState2 };
  auto borrow = [](std::span<const float> values) { return FloatView{nullptr, values.data(), values.size()}; };
  const std::vector<float> zeros(kStateSize, 0.0f);
  std::optional<InferenceSession::Plan> plan;
  std::uint64_t last = blank_id;
  std::vector<std::uint64_t> tokens;
  bool first_step = true;
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t offset = t * hidden;
    if (offset + hidden > encoder_out.data.size()) {
      return fail(fmt::format("Encoder frame length mismatch: got {}, expected {}. Slice shape: [{}], encoder_out "
                              "shape: [{}, {}, {}]",
                              encoder_out.data.size() - std::min(offset, encoder_out.data.size()), hidden, hidden,
                              encoder_out.d0, encoder_out.d1, encoder_out.d2));
    }
    const std::span<const float> frame(encoder_out.data.data() + offset, hidden);
    for (std::size_t step = 0; step < max_symbols_per_frame; ++step) {
      if (!plan) {
        std::vector<NamedTensor> inputs;
        auto enc = Tensor::f32({1, static_cast<std::int64_t>(hidden), 1}, borrow(frame));
        if (!enc) return fail(fmt::format("Failed to create encoder_outputs tensor: {}", enc.error()));
        inputs.push_back({"encoder_outputs", std::move(*enc)});
        auto targets = Tensor::i32({1, 1}, {static_cast<std::int32_t>(last)});
        if (!targets) return fail(fmt::format("Failed to create targets tensor: {}", targets.error()));
        inputs.push_back({"targets", std::move(*targets)});
        auto target_length = Tensor::i32({1}, {1});
        if (!target_length) {
          return fail(fmt::format("Failed to create target_length tensor: {}", target_length.error()));
        }
        inputs.push_back({"target_length", std::move(*target_length)});
        auto s1 = Tensor::f32(kStateShape, borrow(zeros));
        if (!s1) return fail(fmt::format("Failed to create input_states_1 tensor: {}", s1.error()));
        inputs.push_back({"input_states_1", std::move(*s1)});
        auto s2 = Tensor::f32(kStateShape, borrow(zeros));
        if (!s2) return fail(fmt::format("Failed to create input_states_2 tensor: {}", s2.error()));
        inputs.push_back({"input_states_2", std::move(*s2)});
        auto made = decoder_joint.plan(inputs);
        if (!made) return fail(fmt::format("Decoder-joint inference failed: {}", made.error()));
        plan.emplace(std::move(*made));
      } else {
        auto& inputs = plan->inputs();
        auto& enc = std::get<std::vector<float>>(inputs[kFrame].tensor.data);
        std::copy(frame.begin(), frame.end(), enc.begin());
        std::get<std::vector<std::int32_t>>(inputs[kTargets].tensor.data)[0] = static_cast<std::int32_t>(last);
        if (auto ran = plan->run(); !ran) return fail(fmt::format("Decoder-joint inference failed: {}", ran.error()));
      }
      const std::vector<NamedTensor>* outputs = &plan->outputs();
      const Tensor* logits_t = find_output(*outputs, "outputs");
      if (logits_t == nullptr) {
        return fail(fmt::format("Output 'outputs' not found. Available: {}", names_text(names_of(*outputs))));
      }
      auto logits = logits_t->floats();
      if (!logits) return fail(fmt::format("Failed to extract logits: {}", logits.error()));
      const std::span<const float> values = *logits;
      const std::size_t n = std::min(values.size(), vocab_size);
      if (first_step) {
        first_step = false;
        if (logging::enabled(logging::Level::Debug)) {
          logging::debug("[ASR] Decoder output shape: {}, total_len={}, vocab_size={}", shape_text(logits_t->shape),
                         values.size(), vocab_size);
          std::vector<std::size_t> order(n);
          for (std::size_t i = 0; i < n; ++i) order[i] = i;
          std::size_t top = std::min<std::size_t>(5, n);
          std::partial_sort(order.begin(), order.begin() + top, order.end(),
                            [&](auto a, auto b) { return values[a] > values[b]; });
          std::vector<std::string> shown;
          for (std::size_t i = 0; i < top; ++i) shown.push_back(fmt::format("({}, {})", order[i], values[order[i]]));
          logging::debug("[ASR] Top-5 logits (idx, val): [{}], blank_id={}", fmt::join(shown, ", "), blank_id);
          if (blank_id > 2 && blank_id < n) {
            std::size_t after = std::min<std::size_t>(blank_id + 1, n - 1);
            logging::debug("[ASR] Logits around blank_id {}: [{}: {}, {}: {}, {}: {}]", blank_id, blank_id - 1,
                           values[blank_id - 1], blank_id, values[blank_id], after, values[after]);
          }
        }
      }
      const std::uint64_t k = vector_math::argmax(values.first(n));
      if (k == blank_id) break;
      tokens.push_back(k);
      for (auto [name, input] : {std::pair{"output_states_1", kState1}, std::pair{"output_states_2", kState2}}) {
        const Tensor* next = find_output(*outputs, name);
        if (next == nullptr || next->element_count() != kStateSize) continue;
        auto values = next->floats();
        auto& state = std::get<std::vector<float>>(plan->inputs()[input].tensor.data);
        if (values) {
          std::copy(values->begin(), values->end(), state.begin());
        } else {
          std::fill(state.begin(), state.end(), 0.0f);
        }
      }
      last = k;
    }
  }
  logging::debug("[ASR] Transducer decode complete: {} tokens", tokens.size());
  return tokens;
}

std::string decode_tokens_to_text(const std::vector<std::uint64_t>& ids, const VocabMap& vocab) {
  logging::debug("[ASR] Decoding {} token IDs: [{}]", ids.size(),
                 fmt::join(ids.begin(), ids.begin() + std::min<std::size_t>(20, ids.size()), ", "));
  std::string text;
  std::size_t special = 0, missing = 0;
  for (auto id : ids) {
    auto it = vocab.find(id);
    if (it == vocab.end()) {
      ++missing;
      logging::warn("[ASR] Token ID {} not found in vocab", id);
      continue;
    }
    const std::string& token = it->second;
    if (!token.empty() && token.front() == '<' && token.back() == '>') {
      ++special;
      continue;
    }
    std::string piece = token;
    text_util::replace_all(piece, "\xE2\x96\x81", " ");
    text.append(piece);
  }
  logging::debug("[ASR] Token decoding: {} total, {} special skipped, {} not found, result len={}", ids.size(),
                 special, missing, text.size());
  std::string result(text_util::trim(text));
  if (result.empty()) {
    logging::debug("[ASR] No speech detected: {} tokens decoded, {} special skipped, {} not found", ids.size(),
                   special, missing);
  }
  return result;
}

Result<std::string> run_parakeet_inference(const ParakeetModel& model, std::span<const float> waveform,
                                           const Vocabulary& vocabulary, KeptBuffers& buffers) {
  if (waveform.empty()) return fail("Empty audio samples");
  logging::debug("[ASR] Running Parakeet inference with blank_id={}, vocab_size={}", vocabulary.blank_id,
                 vocabulary.tokens.size());
  auto features = preprocess(*model.preprocessor, waveform);
  if (!features) return fail(features.error());
  KeptLease<EncoderWorkspace> work = buffers.workspace<EncoderWorkspace>();
  Array3& encoded = work->encoded;
  if (auto done = encode(*model.encoder, features->d0, features->d1, features->d2, features->values, encoded); !done) {
    return fail(done.error());
  }
  auto ids = greedy_transducer_decode(*model.decoder_joint, encoded, vocabulary.blank_id, vocabulary.tokens.size(),
                                      kMaxSymbolsPerFrame);
  if (!ids) return fail(ids.error());
  return decode_tokens_to_text(*ids, vocabulary.tokens);
}

}  // namespace asr::parakeet_onnx
