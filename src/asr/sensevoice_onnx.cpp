#include "asr/sensevoice_onnx.hpp"

#include <fmt/format.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

#include "asr/resample.hpp"
#include "base/json_input.hpp"
#include "asr/text_util.hpp"

namespace asr::sensevoice_onnx {

namespace {

constexpr std::size_t kFrameLength = 400;
constexpr std::size_t kFrameShift = 160;
constexpr std::size_t kFftSize = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;
constexpr std::size_t kMelBins = 80;
constexpr float kPreEmphasis = 0.97f;
constexpr float kLogFloor = 1e-20f;
constexpr std::size_t kLfrWindow = 7;
constexpr std::size_t kLfrShift = 6;
constexpr std::size_t kLfrPad = (kLfrWindow - 1) / 2;
constexpr std::int32_t kTextNorm = 14;

bool debug_onnx() { return std::getenv("DEBUG_ONNX") != nullptr; }

struct SharedTables {
  std::array<float, kFrameLength> window{};
  Matrix filterbank;
  // Each filter's non-zero columns [first, last): the product skips the zeros.
  std::array<std::pair<std::size_t, std::size_t>, kMelBins> support{};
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
    s.filterbank = std::move(*fb);
    for (std::size_t m = 0; m < kMelBins; ++m) {
      const float* row = &s.filterbank.data[m * kBins];
      std::size_t first = 0, last = 0;
      for (std::size_t k = 0; k < kBins; ++k) {
        if (row[k] != 0.0f) {
          if (last == 0) first = k;
          last = k + 1;
        }
      }
      s.support[m] = {first, last};
    }
    return s;
  }();
  return t;
}

// The FFT plan keeps scratch space, so each thread has its own.
struct FftPlan {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr);
  std::array<kiss_fft_cpx, kBins> out{};
  ~FftPlan() { kiss_fftr_free(cfg); }
};

FftPlan& thread_fft() {
  thread_local FftPlan plan;
  return plan;
}

std::mt19937& thread_rng() {
  thread_local std::mt19937 rng(std::random_device{}());
  return rng;
}

float uniform01(std::uint32_t word) { return static_cast<float>(word >> 8) * (1.0f / 16777216.0f); }

}  // namespace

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

Result<Matrix> extract_features(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                const FeatureOptions& options) {
  if (sample_rate == 0) return fail("Invalid sample rate: 0");
  std::vector<float> x = resample::pcm16_to_float_16k(samples, sample_rate);
  if (x.empty()) return fail("No audio samples to extract features from");
  for (auto& v : x) v *= 32768.0f;

  if (options.dither) {
    auto& rng = thread_rng();
    for (auto& v : x) {
      float u1 = uniform01(rng());
      float u2 = uniform01(rng());
      v += std::cos(6.2831855f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 1e-10f)));
    }
  }
  for (std::size_t i = x.size(); i-- > 1;) x[i] -= kPreEmphasis * x[i - 1];

  const std::size_t n = x.size();
  const std::size_t frames = n <= kFrameLength ? 1 : 1 + (n - kFrameLength) / kFrameShift;
  const auto& t = tables();
  auto& fft = thread_fft();
  std::vector<float> logmel(frames * kMelBins);
  std::array<float, kFftSize> frame{};
  std::array<float, kBins> power{};
  for (std::size_t f = 0; f < frames; ++f) {
    frame.fill(0.0f);
    const std::size_t start = f * kFrameShift;
    const std::size_t end = std::min(n, start + kFrameLength);
    for (std::size_t k = 0; k < end - start; ++k) frame[k] = x[start + k] * t.window[k];
    kiss_fftr(fft.cfg, frame.data(), fft.out.data());
    for (std::size_t k = 0; k < kBins; ++k) power[k] = fft.out[k].r * fft.out[k].r + fft.out[k].i * fft.out[k].i;
    for (std::size_t m = 0; m < kMelBins; ++m) {
      const float* w = &t.filterbank.data[m * kBins];
      float e = 0.0f;
      for (std::size_t k = t.support[m].first; k < t.support[m].second; ++k) e += w[k] * power[k];
      logmel[f * kMelBins + m] = std::log(std::max(e, kLogFloor));
    }
  }

  const auto rows = static_cast<std::size_t>(std::ceil(static_cast<float>(frames) / static_cast<float>(kLfrShift)));
  const std::size_t extended = frames + kLfrPad;
  Matrix out{rows, kFeatureDim, std::vector<float>(rows * kFeatureDim)};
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
  auto speech = Tensor::f32({1, t, static_cast<std::int64_t>(features.cols)}, features.data);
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
  const std::vector<float>& data = **values;
  if (data.size() < t_out * vocab) return fail("Failed to extract tensor: output is shorter than its shape");
  const std::int64_t upper = tokens.empty() ? 25055 : tokens.rbegin()->first;
  const bool debug = debug_onnx();

  std::vector<std::int64_t> raw;
  std::vector<std::pair<std::size_t, std::int64_t>> dropped;
  raw.reserve(t_out);
  for (std::size_t t = 0; t < t_out; ++t) {
    const float* row = &data[t * vocab];
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t best_id = 0;
    for (std::size_t v = 0; v < vocab; ++v) {
      if (row[v] > best) {
        best = row[v];
        best_id = static_cast<std::int64_t>(v);
      }
    }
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

  if (count_chars(text) < 15) {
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
