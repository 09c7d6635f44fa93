#include "asr/sensevoice_onnx.hpp"

#include <fmt/format.h>
#include <fftw3.h>

#include <boost/math/special_functions/erf.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>

#include "asr/kept_buffers.hpp"
#include "asr/resample.hpp"
#include "base/json_input.hpp"
#include "asr/text_util.hpp"
#include "asr/vector_math.hpp"
#include "base/unicode_text.hpp"

namespace asr::sensevoice_onnx {

namespace {

constexpr std::size_t kFrameLength = 400;
constexpr std::size_t kFrameShift = 160;
constexpr std::size_t kFftSize = 512;
constexpr std::size_t kHalfFft = kFftSize / 2;
constexpr std::size_t kBins = kHalfFft + 1;
constexpr std::size_t kMelBins = 80;
constexpr float kPreEmphasis = 0.97f;
constexpr float kLogFloor = 1e-20f;
constexpr std::size_t kLfrWindow = 7;
constexpr std::size_t kLfrShift = 6;
constexpr std::size_t kLfrPad = (kLfrWindow - 1) / 2;
constexpr std::int32_t kTextNorm = 14;

bool debug_onnx() { return std::getenv("DEBUG_ONNX") != nullptr; }

constexpr std::size_t kNormalTableBits = 16;
// Double precision throughout (the default promotes to long double).
constexpr boost::math::policies::policy<boost::math::policies::promote_double<false>> kDoublePolicy;

// Each mel filter's non-zero weights, stored contiguously: the product reads
// only these instead of 257 mostly-zero columns.
struct SparseFilter {
  std::size_t first = 0;   // first power bin
  std::size_t offset = 0;  // into SharedTables::mel_weights
  std::size_t count = 0;
};

struct FftwPlanDeleter {
  void operator()(fftwf_plan_s* plan) const { fftwf_destroy_plan(plan); }
};

struct SharedTables {
  std::array<float, kFrameLength> window{};
  std::array<SparseFilter, kMelBins> filters{};
  std::vector<float> mel_weights;
  // Standard normal quantiles at the midpoints of 2^16 equal steps of
  // probability: an entry chosen uniformly at random is a normal draw (inverse
  // transform sampling at 16-bit resolution, tails cut at 4.3 sigma).
  std::vector<float> normal_quantiles;
  // The real frame is transformed as half as many complex values (even
  // samples real, odd ones imaginary), which FFTW's vector code does in half
  // the time of its real-input transform of this size; the spectrum is then
  // separated with these twiddles (cos, sin of pi k / 256). Executing the
  // plan is thread-safe, planning is not, so it is planned once here.
  std::unique_ptr<fftwf_plan_s, FftwPlanDeleter> fft;
  std::array<float, 2 * kBins> twiddles{};
};

const SharedTables& tables() {
  static const SharedTables t = [] {
    SharedTables s;
    for (std::size_t k = 0; k < kFrameLength; ++k) {
      s.window[k] = 0.54f - 0.46f * std::cos(6.2831855f * static_cast<float>(k) / 399.0f);
    }
    auto fb = create_mel_filterbank(kFftSize, kMelBins, 16000);
    if (!fb) {
      fmt::print(stderr, "Failed to create mel filterbank\n");
      std::abort();
    }
    for (std::size_t m = 0; m < kMelBins; ++m) {
      const float* row = &fb->data[m * kBins];
      std::size_t first = kBins, last = 0;
      for (std::size_t k = 0; k < kBins; ++k) {
        if (row[k] != 0.0f) {
          first = std::min(first, k);
          last = k + 1;
        }
      }
      if (last == 0) first = 0;
      s.filters[m] = {first, s.mel_weights.size(), last - first};
      s.mel_weights.insert(s.mel_weights.end(), row + first, row + last);
    }
    constexpr std::size_t kSteps = std::size_t{1} << kNormalTableBits;
    s.normal_quantiles.resize(kSteps);
    for (std::size_t k = 0; k < kSteps / 2; ++k) {
      const double p = (static_cast<double>(k) + 0.5) / static_cast<double>(kSteps);
      const auto q = static_cast<float>(-std::sqrt(2.0) * boost::math::erfc_inv(2.0 * p, kDoublePolicy));
      s.normal_quantiles[k] = q;
      s.normal_quantiles[kSteps - 1 - k] = -q;
    }
    for (std::size_t k = 0; k < kBins; ++k) {
      const double angle = M_PI * static_cast<double>(k) / static_cast<double>(kHalfFft);
      s.twiddles[2 * k] = static_cast<float>(std::cos(angle));
      s.twiddles[2 * k + 1] = static_cast<float>(std::sin(angle));
    }
    fftwf_complex* in = fftwf_alloc_complex(kHalfFft);
    fftwf_complex* out = fftwf_alloc_complex(kHalfFft);
    s.fft.reset(fftwf_plan_dft_1d(static_cast<int>(kHalfFft), in, out, FFTW_FORWARD, FFTW_ESTIMATE));
    fftwf_free(in);
    fftwf_free(out);
    if (!s.fft) {
      fmt::print(stderr, "Failed to plan the FFT\n");
      std::abort();
    }
    return s;
  }();
  return t;
}

// The transform's buffers, allocated by FFTW so that they have the alignment
// the plan was made for.
struct FftBuffers {
  float* in = fftwf_alloc_real(kFftSize);
  fftwf_complex* out = fftwf_alloc_complex(kHalfFft);
  FftBuffers() = default;
  FftBuffers(const FftBuffers&) = delete;
  FftBuffers& operator=(const FftBuffers&) = delete;
  ~FftBuffers() {
    fftwf_free(in);
    fftwf_free(out);
  }
};

// The features' large intermediates (the signal at 16 kHz, the log-mel
// frames, the transform's buffers), kept between recognitions.
constexpr std::size_t kKeptSignalSamples = 16000 * 60;

struct FeatureWorkspace {
  std::vector<float> signal;
  std::vector<float> logmel;
  FftBuffers fft;

  // A rare long recording does not leave its buffers held.
  void trim() {
    if (signal.capacity() > kKeptSignalSamples) {
      signal = {};
      logmel = {};
    }
  }
};

// The dither's generator: eight Tausworthe (taus88) streams side by side,
// so that one step of vector shifts and exclusive-ors gives eight 32-bit
// words, each the indices of two draws. Neighbouring samples come from
// different streams.
constexpr std::size_t kStreams = 8;
using Words = std::uint32_t __attribute__((vector_size(kStreams * sizeof(std::uint32_t))));

struct DitherStreams {
  Words s1, s2, s3;

  Words next() {
    Words b = ((s1 << 13) ^ s1) >> 19;
    s1 = ((s1 & 0xFFFFFFFEu) << 12) ^ b;
    b = ((s2 << 2) ^ s2) >> 25;
    s2 = ((s2 & 0xFFFFFFF8u) << 4) ^ b;
    b = ((s3 << 3) ^ s3) >> 11;
    s3 = ((s3 & 0xFFFFFFF0u) << 17) ^ b;
    return s1 ^ s2 ^ s3;
  }
};

// Seeded for each signal from the system's randomness (one 64-bit draw,
// spread over the streams); each component above its few forbidden values.
DitherStreams seeded_streams() {
  std::random_device device;
  std::uint64_t x = (std::uint64_t{device()} << 32) ^ device();
  auto mix = [&x] {  // splitmix64
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  };
  DitherStreams s{};
  for (std::size_t l = 0; l < kStreams; ++l) {
    s.s1[l] = mix() | 0x2u;
    s.s2[l] = mix() | 0x8u;
    s.s3[l] = mix() | 0x10u;
  }
  return s;
}

// x[i] += a standard normal draw: samples 16 s + l and 16 s + 8 + l take the
// low and the high half of stream l's word of step s.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_dither(float* x, std::size_t n, DitherStreams& streams, const float* quantiles) {
  constexpr std::uint32_t kMask = (1u << kNormalTableBits) - 1;
  DitherStreams local = streams;  // in registers while the loop writes
  std::size_t i = 0;
  for (; i + 2 * kStreams <= n; i += 2 * kStreams) {
    const Words w = local.next();
    for (std::size_t l = 0; l < kStreams; ++l) x[i + l] += quantiles[w[l] & kMask];
    for (std::size_t l = 0; l < kStreams; ++l) x[i + kStreams + l] += quantiles[w[l] >> kNormalTableBits];
  }
  if (i < n) {
    const Words w = local.next();
    for (std::size_t l = 0; i < n; ++i, ++l) {
      x[i] += quantiles[l < kStreams ? w[l] & kMask : w[l - kStreams] >> kNormalTableBits];
    }
  }
  streams = local;
}

// Frames per pass of the mel filters: the filters' short, uneven runs of
// weights are applied to eight frames at once, one vector per power bin.
constexpr std::size_t kBatch = 8;
using Batch = float __attribute__((vector_size(kBatch * sizeof(float))));

// energies[m] = the sum over filter m's bins k, in order, of w[k] x power[k]:
// per frame the same sums as one frame at a time. `power` is bin-major.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void mel_energies(const Batch* power, const SharedTables& t, Batch* energies) {
  for (std::size_t m = 0; m < kMelBins; ++m) {
    const SparseFilter& filter = t.filters[m];
    const float* w = &t.mel_weights[filter.offset];
    const Batch* p = power + filter.first;
    Batch e{};
    for (std::size_t k = 0; k < filter.count; ++k) e += w[k] * p[k];
    energies[m] = e;
  }
}

}  // namespace

void prepare_feature_tables() { (void)tables(); }

Result<Matrix> create_mel_filterbank(std::size_t n_fft, std::size_t n_mels, std::size_t sample_rate) {
  const std::size_t cols = n_fft / 2 + 1;
  if (n_mels != 0 && cols > std::numeric_limits<std::size_t>::max() / n_mels) {
    return fail("mel filterbank size overflows");
  }
  const float f_max = std::min(static_cast<float>(sample_rate) * 0.5f, 8000.0f);
  const float mel_low = 31.748478f;
  const float mel_high = 2595.0f * std::log10(1.0f + f_max / 700.0f);
  std::vector<std::int64_t> bins(n_mels + 2);
  for (std::size_t i = 0; i < n_mels + 2; ++i) {
    float p = static_cast<float>(i) * (mel_high - mel_low) / static_cast<float>(n_mels + 1) + mel_low;
    if (i == n_mels + 1) p = mel_high;
    float hz = (std::pow(10.0f, p / 2595.0f) - 1.0f) * 700.0f;
    auto b = static_cast<std::int64_t>(std::floor(hz * static_cast<float>(n_fft) / static_cast<float>(sample_rate)));
    bins[i] = std::max<std::int64_t>(b, 0);
  }
  for (std::size_t i = 1; i < bins.size(); ++i) {
    if (bins[i - 1] >= bins[i]) bins[i] = bins[i - 1] + 1;
  }
  Matrix fb{n_mels, cols, std::vector<float>(n_mels * cols, 0.0f)};
  for (std::size_t m = 0; m < n_mels; ++m) {
    const std::int64_t l = bins[m], c = bins[m + 1], r = bins[m + 2];
    for (std::int64_t k = l; k < c; ++k) {
      if (k >= static_cast<std::int64_t>(cols)) break;
      fb.data[m * cols + k] = static_cast<float>(k - l) / static_cast<float>(c - l);
    }
    for (std::int64_t k = c; k < r; ++k) {
      if (k >= static_cast<std::int64_t>(cols)) break;
      fb.data[m * cols + k] = static_cast<float>(r - k) / static_cast<float>(r - c);
    }
  }
  return fb;
}

void dither_and_pre_emphasise(std::span<float> x, bool dither) {
  float* v = x.data();
  const std::size_t n = x.size();
  if (n == 0) return;
  if (dither) {
    DitherStreams streams = seeded_streams();
    add_dither(v, n, streams, tables().normal_quantiles.data());
  }
  for (std::size_t i = n; i-- > 1;) v[i] -= kPreEmphasis * v[i - 1];
}

Result<Matrix> extract_features(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                KeptBuffers& buffers, const FeatureOptions& options) {
  if (sample_rate == 0) return fail("Invalid sample rate: 0");
  // Resampled straight into 16-bit units: the same values as scaling to
  // [-1, 1), interpolating and scaling back.
  KeptLease<FeatureWorkspace> lease = buffers.workspace<FeatureWorkspace>();
  FeatureWorkspace& work = *lease;
  std::vector<float>& x = work.signal;
  resample::pcm16_to_16k(samples, sample_rate, x);
  if (x.empty()) return fail("No audio samples to extract features from");
  dither_and_pre_emphasise(x, options.dither);

  const std::size_t n = x.size();
  const std::size_t frames = n <= kFrameLength ? 1 : 1 + (n - kFrameLength) / kFrameShift;
  const auto& t = tables();
  // Plain pointers: the loops below then need no reloads through the
  // thread-local buffers or the tables.
  float* in = work.fft.in;
  fftwf_complex* spectrum = work.fft.out;
  const float* window = t.window.data();
  const float* signal = x.data();
  std::vector<float>& logmel = work.logmel;
  // Every entry is written below before it is read.
  logmel.resize(frames * kMelBins);
  std::array<float, kBins> power{};
  // A batch's power spectra bin by bin, and its mel energies; the lanes of
  // frames past the end of the last batch hold what an earlier one left.
  alignas(sizeof(Batch)) std::array<Batch, kBins> batch_power{};
  alignas(sizeof(Batch)) std::array<Batch, kMelBins> batch_energies{};
  std::fill_n(in, kFftSize, 0.0f);
  for (std::size_t f0 = 0; f0 < frames; f0 += kBatch) {
    const std::size_t count = std::min(kBatch, frames - f0);
    for (std::size_t b = 0; b < count; ++b) {
      const std::size_t start = (f0 + b) * kFrameShift;
      const std::size_t len = std::min(n, start + kFrameLength) - start;
      vector_math::multiply({signal + start, len}, window, in);
      // Only the one frame of a signal shorter than a frame leaves a gap, and
      // the padding beyond the frame length stays zero from the fill above.
      std::fill(in + len, in + kFrameLength, 0.0f);
      fftwf_execute_dft(t.fft.get(), reinterpret_cast<fftwf_complex*>(in), spectrum);
      vector_math::real_power_spectrum(&spectrum[0][0], t.twiddles.data(), power);
      for (std::size_t k = 0; k < kBins; ++k) batch_power[k][b] = power[k];
    }
    mel_energies(batch_power.data(), t, batch_energies.data());
    float* energies = reinterpret_cast<float*>(batch_energies.data());
    vector_math::log_above({energies, kMelBins * kBatch}, kLogFloor);
    for (std::size_t b = 0; b < count; ++b) {
      float* out = &logmel[(f0 + b) * kMelBins];
      for (std::size_t m = 0; m < kMelBins; ++m) out[m] = energies[m * kBatch + b];
    }
  }

  const auto rows = static_cast<std::size_t>(std::ceil(static_cast<float>(frames) / static_cast<float>(kLfrShift)));
  const std::size_t extended = frames + kLfrPad;
  // Every value is written below.
  Matrix out{rows, kFeatureDim, buffers.floats(rows * kFeatureDim)};
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < kLfrWindow; ++j) {
      std::size_t index = std::min(i * kLfrShift + j, extended - 1);
      std::size_t source = index < kLfrPad ? 0 : index - kLfrPad;
      std::copy_n(&logmel[source * kMelBins], kMelBins, &out.data[i * kFeatureDim + j * kMelBins]);
    }
  }
  return out;
}

std::int32_t language_id(const std::optional<std::string>& language) {
  if (!language) return 0;
  static const std::array<std::pair<std::string_view, std::int32_t>, 16> kIds{{
      {"zh", 3}, {"zh-CN", 3}, {"zh-TW", 3}, {"zh-Hant", 3}, {"chinese", 3},
      {"en", 4}, {"english", 4},
      {"yue", 7}, {"cantonese", 7},
      {"ja", 11}, {"japanese", 11},
      {"ko", 12}, {"korean", 12},
      {"nospeech", 13},
      {"auto", 0}, {"", 0},
  }};
  for (const auto& [name, id] : kIds) {
    if (*language == name) return id;
  }
  return 0;
}

Result<std::vector<NamedTensor>> prepare_model_inputs(const Matrix& features, const AsrEngineConfig& config) {
  const auto t = static_cast<std::int64_t>(features.rows);
  if (debug_onnx() && !features.data.empty()) {
    auto [lo, hi] = std::minmax_element(features.data.begin(), features.data.end());
    double sum = 0;
    for (float v : features.data) sum += v;
    fmt::print("[SenseVoice DEBUG] Input tensor stats:\n  Shape: ({}, {}, {})\n  Value range: [{}, {}]\n  Mean: {}\n", 1,
               t, kFeatureDim, *lo, *hi, sum / static_cast<double>(features.data.size()));
  }
  std::vector<NamedTensor> inputs;
  // The runtime reads the features where they are: the inputs live no longer
  // than the features.
  auto speech = Tensor::f32({1, t, static_cast<std::int64_t>(features.cols)},
                            FloatView{nullptr, features.data.data(), features.data.size()});
  if (!speech) return fail(fmt::format("Failed to create features tensor: {}", speech.error()));
  inputs.push_back({"speech", std::move(*speech)});
  auto lengths = Tensor::i32({1}, {static_cast<std::int32_t>(t)});
  if (!lengths) return fail(fmt::format("Failed to create lengths tensor: {}", lengths.error()));
  inputs.push_back({"speech_lengths", std::move(*lengths)});
  auto language = Tensor::i32({1}, {language_id(config.language)});
  if (!language) return fail(fmt::format("Failed to create language tensor: {}", language.error()));
  inputs.push_back({"language", std::move(*language)});
  auto textnorm = Tensor::i32({1}, {kTextNorm});
  if (!textnorm) return fail(fmt::format("Failed to create textnorm tensor: {}", textnorm.error()));
  inputs.push_back({"textnorm", std::move(*textnorm)});
  return inputs;
}

Result<std::string> decode_outputs(const std::vector<NamedTensor>& outputs, const AsrEngineConfig& config,
                                   const TokenTable& tokens) {
  if (outputs.empty()) return fail("No output from model");
  const Tensor& logits = outputs.front().tensor;
  auto values = logits.floats();
  if (!values) return fail(fmt::format("Failed to extract tensor: {}", values.error()));
  if (logits.shape.size() != 3) return fail(fmt::format("Unexpected output shape: {}", shape_text(logits.shape)));
  const auto t_out = static_cast<std::size_t>(std::max<std::int64_t>(logits.shape[1], 0));
  const auto vocab = static_cast<std::size_t>(std::max<std::int64_t>(logits.shape[2], 0));
  const std::span<const float> data = *values;
  if (data.size() < t_out * vocab) return fail("Failed to extract tensor: output is shorter than its shape");
  const std::int64_t upper = tokens.empty() ? 25055 : tokens.rbegin()->first;
  const bool debug = debug_onnx();

  std::vector<std::int64_t> raw;
  std::vector<std::pair<std::size_t, std::int64_t>> dropped;
  raw.reserve(t_out);
  for (std::size_t t = 0; t < t_out; ++t) {
    const auto best_id = static_cast<std::int64_t>(vector_math::argmax(data.subspan(t * vocab, vocab)));
    if (best_id > upper) {
      if (debug) dropped.emplace_back(t, best_id);
      continue;
    }
    raw.push_back(best_id);
  }
  std::vector<std::int64_t> kept;
  std::int64_t previous = 0;
  for (auto id : raw) {
    if (id == 0) {
      previous = 0;
      continue;
    }
    if (previous == 0 || id != previous) kept.push_back(id);
    previous = id;
  }
  if (debug) {
    if (!dropped.empty()) {
      fmt::print("[SenseVoice DEBUG] Filtered {} tokens:\n", dropped.size());
      for (auto [t, id] : dropped) fmt::print("  Time {}: Token ID {} (outside range 2-{})\n", t, id, upper);
    }
    fmt::print("[SenseVoice DEBUG] Standard CTC deduplication (unique_consecutive)\n");
    std::size_t nonblank = std::count_if(raw.begin(), raw.end(), [](auto id) { return id != 0; });
    fmt::print("[SenseVoice DEBUG] Raw tokens: {} -> Deduped tokens: {}\n", nonblank, kept.size());
    if (nonblank != kept.size()) fmt::print("  Removed {} consecutive duplicates\n", nonblank - kept.size());
    fmt::print("[SenseVoice DEBUG] Decoded {} tokens\n", kept.size());
    if (kept.size() > 50) {
      fmt::print("  First 50 Token IDs: [{}]\n", fmt::join(kept.begin(), kept.begin() + 50, ", "));
    } else {
      std::vector<std::string> chars;
      for (auto id : kept) {
        auto it = tokens.find(id);
        chars.push_back(it == tokens.end() ? std::string("?") : it->second);
      }
      fmt::print("  Token IDs: [{}]\n  Token chars: [{}]\n", fmt::join(kept, ", "), fmt::join(chars, ", "));
    }
  }

  std::string text;
  static constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581
  for (auto id : kept) {
    auto it = tokens.find(id);
    if (it == tokens.end()) continue;
    const std::string& token = it->second;
    if (token.empty()) continue;
    if (token.front() == '<' && token.back() == '>') continue;
    if (token.starts_with(kWordStart)) {
      if (!text.empty()) text.push_back(' ');
      text.append(token, kWordStart.size());
    } else {
      text.append(token);
    }
  }
  text = text_util::collapse_white_space(text);
  if (text.empty()) return fail("Failed to decode tokens: no valid text found");
  if (debug) fmt::print("[SenseVoice DEBUG] Before postprocess: {}\n", text);
  auto cleaned = postprocess_text(std::move(text), config);
  if (debug) fmt::print("[SenseVoice DEBUG] After postprocess: {}\n", cleaned);
  return cleaned;
}

Result<std::string> run_sensevoice_inference(const InferenceSession& session, const Matrix& features,
                                             const AsrEngineConfig& config, const TokenTable& tokens) {
  auto inputs = prepare_model_inputs(features, config);
  if (!inputs) return fail(inputs.error());
  auto outputs = session.run(*inputs);
  if (!outputs) return fail(fmt::format("Failed to run inference: {}", outputs.error()));
  return decode_outputs(*outputs, config, tokens);
}

std::string postprocess_text(std::string text, const AsrEngineConfig& config) {
  using text_util::replace_all;
  static constexpr std::array<std::string_view, 5> kControl{
      "<|nospeech|><|Event_UNK|>", "<|startoftranscript|>", "<|endoftext|>", "<|nospeech|>", "<|endofsentence|>"};
  static constexpr std::array<std::string_view, 10> kLanguages{
      "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>",
      "<|chinese|>", "<|english|>", "<|cantonese|>", "<|japanese|>", "<|korean|>"};
  static constexpr std::array<std::string_view, 8> kEmotions{
      "<|HAPPY|>", "<|SAD|>", "<|ANGRY|>", "<|NEUTRAL|>", "<|EMO_UNKNOWN|>", "<|FEARFUL|>", "<|DISGUSTED|>",
      "<|SURPRISED|>"};
  static constexpr std::array<std::string_view, 12> kEvents{
      "<|BGM|>", "<|Speech|>", "<|Applause|>", "<|Laughter|>", "<|Cry|>", "<|Sneeze|>",
      "<|Cough|>", "<|Breath|>", "<|Sing|>", "<|Speech_Noise|>", "<|Event_UNK|>", "<|GBG|>"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kRepeats{{
      {"。。", "。"}, {"，，", "，"}, {"？？", "？"}, {"！！", "！"},
      {"...", "."}, {",,", ","}, {"??", "?"}, {"!!", "!"},
  }};
  for (auto tag : kControl) replace_all(text, tag, "");
  for (auto tag : kLanguages) replace_all(text, tag, "");
  if (!config.keep_emotion_tags.value_or(false)) {
    for (auto tag : kEmotions) replace_all(text, tag, "");
  }
  if (!config.keep_event_tags.value_or(false)) {
    for (auto tag : kEvents) replace_all(text, tag, "");
  }
  for (const auto& [pattern, replacement] : kRepeats) {
    while (text.find(pattern) != std::string::npos) replace_all(text, pattern, replacement);
  }
  replace_all(text, "<|withitn|>", "");
  replace_all(text, "<|woitn|>", "");
  text = text_util::collapse_white_space(text);

  if (unicode_text::count_chars(text) < 15) {
    if (text.ends_with("。")) {
      text.resize(text.size() - std::string_view("。").size());
    } else if (text.ends_with('.')) {
      std::string_view before(text.data(), text.size() - 1);
      std::size_t start = text_util::last_char_start(before);
      bool numeric = false;
      if (start != std::string_view::npos) {
        std::size_t p = start;
        numeric = text_util::is_numeric(text_util::decode_at(before, p));
      }
      if (!numeric) text.pop_back();
    }
  }
  return std::string(text_util::trim(text));
}

Result<TokenTable> parse_tokens_txt(std::string_view text) {
  TokenTable table;
  std::int64_t line_no = 0;
  for (std::string_view line : text_util::lines(text)) {
    std::string_view token = line;
    if (std::size_t space = line.find(' '); space != std::string_view::npos) {
      std::string_view rest = text_util::trim(line.substr(space + 1));
      bool numeric = true;
      for (std::size_t p = 0; p < rest.size() && numeric;) numeric = text_util::is_numeric(text_util::decode_at(rest, p));
      if (numeric) token = line.substr(0, space);
    }
    table.emplace(line_no++, std::string(token));
  }
  if (line_no == 0) return fail("Token file is empty");
  return table;
}

namespace {

// tokens.json straight into the table: {"<token>": <id>, ...} or
// ["<token>", ...] (ids by position). Anything nested is another format,
// so the reader stops at the second level.
class TokensJsonReader final : public json_input::AcceptAll {
 public:
  explicit TokensJsonReader(TokenTable& table) : table_(table) {}

  bool begin_object() override { return top(Form::Object); }
  bool begin_array() override { return top(Form::Array); }
  bool key(std::string& key) override {
    key_ = std::move(key);
    return true;
  }
  bool integer(std::int64_t id) override { return object_entry(id); }
  bool unsigned_integer(std::uint64_t id) override {
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse("id out of range");
    return object_entry(static_cast<std::int64_t>(id));
  }
  bool string(std::string& token) override {
    if (form_ != Form::Array) return refuse("not a token id");
    table_.emplace_hint(table_.end(), next_id_++, std::move(token));
    return true;
  }
  bool null() override { return refuse("unsupported value"); }
  bool boolean(bool) override { return refuse("unsupported value"); }
  bool floating(double, std::string_view) override { return refuse("unsupported value"); }

 private:
  enum class Form { None, Object, Array };

  bool top(Form form) {
    if (form_ != Form::None) return refuse("nested value");
    form_ = form;
    return true;
  }
  bool object_entry(std::int64_t id) {
    if (form_ != Form::Object) return refuse("not a token");
    table_[id] = std::move(key_);
    return true;
  }

  TokenTable& table_;
  Form form_ = Form::None;
  std::string key_;
  std::int64_t next_id_ = 0;
};

}  // namespace

Result<TokenTable> parse_tokens_json(std::string_view text) {
  TokenTable table;
  TokensJsonReader reader(table);
  json_input::Limits limits = json_input::kVocabulary;
  limits.max_depth = 2;
  if (!json_input::read_events(text, limits, reader)) return fail("Failed to parse tokens.json: unsupported format");
  return table;
}

}  // namespace asr::sensevoice_onnx
