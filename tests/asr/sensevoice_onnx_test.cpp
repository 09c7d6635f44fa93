#include "asr/sensevoice_onnx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace sv = asr::sensevoice_onnx;
using asr::AsrEngineConfig;
using asr::NamedTensor;
using asr::Tensor;

template <class T>
std::vector<T> read_fixture(const std::string& name) {
  std::string bytes = test_support::slurp(std::string(PLINVA_TEST_FIXTURES_DIR) + "/asr/" + name);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

TEST(SenseVoiceFeatures, MatchTheIndependentReferenceOnAToneAt16And48kHz) {
  asr::KeptBuffers kept;
  for (auto [rate, name] : {std::pair{16000u, "16k"}, std::pair{48000u, "48k"}}) {
    auto samples = read_fixture<std::int16_t>(std::string("tone_") + name + ".s16");
    auto want = read_fixture<float>(std::string("features_") + name + ".f32");
    ASSERT_FALSE(samples.empty());
    auto got = sv::extract_features(samples, rate, kept, {.dither = false});
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->cols, 560u);
    ASSERT_EQ(got->data.size(), want.size()) << name;
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(double(got->data[i]) - want[i]));
    EXPECT_LT(worst, 2e-3) << name;
  }
}

// The front end as defined, in double precision: linear interpolation to
// 16 kHz in 16-bit units (positions as single-precision quotients, as the
// models' own front ends compute them), pre-emphasis, Hamming frames of 400
// every 160, |DFT_512|^2, the mel filters, the natural log above 1e-20, and
// rows of 7 frames every 6 with the first and last frames repeated.
std::vector<double> reference_features(const std::vector<std::int16_t>& in, std::uint32_t rate) {
  std::vector<double> x;
  if (rate == 16000) {
    x.assign(in.begin(), in.end());
  } else {
    const float ratio = 16000.0f / static_cast<float>(rate);
    const auto out_len = static_cast<std::size_t>(static_cast<double>(in.size()) * static_cast<double>(ratio));
    for (std::size_t i = 0; i < out_len; ++i) {
      const float pos = static_cast<float>(i) / ratio;
      const auto j = static_cast<std::size_t>(pos);
      const double frac = pos - static_cast<float>(j);
      x.push_back(j + 1 < in.size() ? (1 - frac) * in[j] + frac * in[j + 1] : j < in.size() ? in[j] : 0.0);
    }
  }
  for (std::size_t i = x.size(); i-- > 1;) x[i] -= 0.97 * x[i - 1];
  const std::size_t frames = x.size() <= 400 ? 1 : 1 + (x.size() - 400) / 160;
  const auto fb = sv::create_mel_filterbank(512, 80, 16000).value();
  std::vector<double> logmel;
  std::vector<double> power(257);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      for (std::size_t t = 0; t < 400 && f * 160 + t < x.size(); ++t) {
        const double w = 0.54 - 0.46 * std::cos(2 * M_PI * static_cast<double>(t) / 399.0);
        const double a = -2 * M_PI * static_cast<double>(k * t % 512) / 512.0;
        re += w * x[f * 160 + t] * std::cos(a);
        im += w * x[f * 160 + t] * std::sin(a);
      }
      power[k] = re * re + im * im;
    }
    for (std::size_t m = 0; m < 80; ++m) {
      double e = 0;
      for (std::size_t k = 0; k < 257; ++k) e += fb.at(m, k) * power[k];
      logmel.push_back(std::log(std::max(e, 1e-20)));
    }
  }
  const std::size_t rows = (frames + 5) / 6;
  std::vector<double> out;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < 7; ++j) {
      const std::size_t index = std::min(i * 6 + j, frames + 2);
      const std::size_t source = index < 3 ? 0 : index - 3;
      out.insert(out.end(), &logmel[source * 80], &logmel[source * 80] + 80);
    }
  }
  return out;
}

// Every value within a small fraction of a natural-log unit of the
// definition: what single precision allows, and far below the dither's effect.
TEST(SenseVoiceFeatures, StayCloseToTheDefinitionAtEveryRate) {
  asr::KeptBuffers kept;
  struct Case {
    std::uint32_t rate;
    std::size_t samples;
  };
  const Case cases[] = {{16000, 8000}, {48000, 30000}, {44100, 22050}, {8000, 4000}, {22050, 401}, {16000, 300}};
  for (const auto& c : cases) {
    // A voiced tone over broadband noise, so that no band is near the floor.
    std::vector<std::int16_t> audio(c.samples);
    std::uint32_t noise = 99;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / c.rate;
      audio[i] = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 180 * t) + 1000 * std::sin(2 * M_PI * 2300 * t) +
                                           static_cast<int>(noise >> 22) - 512);
    }
    auto got = sv::extract_features(audio, c.rate, kept, {.dither = false});
    ASSERT_TRUE(got) << got.error();
    const auto want = reference_features(audio, c.rate);
    ASSERT_EQ(got->data.size(), want.size()) << c.rate;
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got->data[i] - want[i]));
    EXPECT_LT(worst, 1e-3) << c.rate << " Hz, " << c.samples << " samples";
  }
}

// The work buffers live on between calls: whatever ran before (longer, shorter,
// another rate, a recording long enough for them to be let go), a call gives
// exactly what it gives with buffers that never served one, on another thread.
TEST(SenseVoiceFeatures, EarlierCallsOnTheThreadLeaveNoTrace) {
  asr::KeptBuffers kept;
  auto tone = [](std::size_t n, double step) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(5000 * std::sin(step * double(i)) + (i % 31));
    return s;
  };
  const auto clip = tone(24000, 0.05);
  std::vector<float> fresh;
  std::thread([&] {
    asr::KeptBuffers never_used;
    fresh = sv::extract_features(clip, 48000, never_used, {.dither = false}).value().data;
  }).join();
  ASSERT_FALSE(fresh.empty());
  const std::vector<std::pair<std::vector<std::int16_t>, std::uint32_t>> before{
      {tone(96000, 0.02), 48000}, {tone(900, 0.3), 16000}, {tone(16000 * 61, 0.01), 16000}, {{}, 16000}};
  for (const auto& [audio, rate] : before) {
    auto earlier = sv::extract_features(audio, rate, kept, {.dither = false});
    EXPECT_EQ(earlier.has_value(), !audio.empty());
    EXPECT_EQ(sv::extract_features(clip, 48000, kept, {.dither = false}).value().data, fresh) << audio.size();
  }
}

TEST(SenseVoiceFeatures, RowCountFollowsFramingAndLowFrameRateStacking) {
  asr::KeptBuffers kept;
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t rows;
  };
  // T = 1 up to 400 samples, then 1 + (n - 400) / 160; rows = ceil(T / 6).
  const Case cases[] = {{1, 16000, 1},     {399, 16000, 1},   {400, 16000, 1}, {401, 16000, 1},
                        {560, 16000, 1},   {1360, 16000, 2},  {16000, 16000, 17},
                        {48000, 48000, 17}, {3, 48000, 1}};
  for (const auto& c : cases) {
    std::vector<std::int16_t> audio(c.samples, 100);
    auto f = sv::extract_features(audio, c.rate, kept);
    ASSERT_TRUE(f) << c.samples;
    EXPECT_EQ(f->rows, c.rows) << c.samples << " @ " << c.rate;
  }
}

TEST(SenseVoiceFeatures, StackingRepeatsTheFirstFrameInFrontAndTheLastAtTheEnd) {
  asr::KeptBuffers kept;
  // 1360 samples at 16 kHz give T = 7 frames: row 1 holds S[6..9] then S[9] three
  // times, where S is three copies of frame 0 followed by frames 0..6.
  std::vector<std::int16_t> audio(1360);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::int16_t>((i * 37 % 2000) - 1000 + i);
  auto f = sv::extract_features(audio, 16000, kept, {.dither = false});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->rows, 2u);
  auto block = [&](std::size_t row, std::size_t j) { return std::vector<float>(&f->data[row * 560 + j * 80], &f->data[row * 560 + j * 80 + 80]); };
  // Row 0: frame0 x4, frame1, frame2, frame3.
  EXPECT_EQ(block(0, 0), block(0, 3));
  EXPECT_NE(block(0, 3), block(0, 4));
  // Row 1 blocks: S[6]=frame3, S[7]=frame4, S[8]=frame5, S[9]=frame6 x4.
  EXPECT_EQ(block(1, 0), block(0, 6));
  EXPECT_EQ(block(1, 3), block(1, 4));
  EXPECT_EQ(block(1, 3), block(1, 6));
}

TEST(SenseVoiceFeatures, SilenceStaysFiniteAndDitherMakesRunsDiffer) {
  asr::KeptBuffers kept;
  std::vector<std::int16_t> silence(16000, 0);
  auto a = sv::extract_features(silence, 16000, kept);
  auto b = sv::extract_features(silence, 16000, kept);
  ASSERT_TRUE(a && b);
  for (float v : a->data) ASSERT_TRUE(std::isfinite(v));
  EXPECT_NE(a->data, b->data);
  auto quiet = sv::extract_features(silence, 16000, kept, {.dither = false});
  ASSERT_TRUE(quiet);
  EXPECT_NEAR(quiet->data[0], std::log(1e-20f), 1e-3);
}

TEST(SenseVoiceFeatures, DitherIsStandardNormalAndIndependentBeforePreEmphasis) {
  // Undo the pre-emphasis of dithered silence to see the draws themselves.
  constexpr std::size_t kCount = 400000;
  std::vector<float> x(kCount, 0.0f);
  sv::dither_and_pre_emphasise(x, true);
  std::vector<double> d(kCount);
  d[0] = x[0];
  for (std::size_t i = 1; i < kCount; ++i) d[i] = x[i] + 0.97 * d[i - 1];
  double sum = 0, squares = 0, lag = 0;
  std::size_t within1 = 0, within2 = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    sum += d[i];
    squares += d[i] * d[i];
    if (i > 0) lag += d[i] * d[i - 1];
    within1 += std::abs(d[i]) < 1.0;
    within2 += std::abs(d[i]) < 2.0;
  }
  const double n = kCount;
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.02);
  EXPECT_NEAR(lag / n, 0.0, 0.01);  // neighbours (two halves of one word) are independent
  EXPECT_NEAR(within1 / n, 0.6827, 0.005);
  EXPECT_NEAR(within2 / n, 0.9545, 0.003);

  // Without dither only the pre-emphasis acts.
  std::vector<float> ramp{1.0f, 2.0f, 4.0f};
  sv::dither_and_pre_emphasise(ramp, false);
  EXPECT_EQ(ramp, (std::vector<float>{1.0f, 2.0f - 0.97f * 1.0f, 4.0f - 0.97f * 2.0f}));
}

TEST(SenseVoiceFeatures, InputGivingNoSampleIsRefused) {
  asr::KeptBuffers kept;
  std::vector<std::int16_t> two(2, 5);
  EXPECT_FALSE(sv::extract_features({}, 16000, kept));
  EXPECT_FALSE(sv::extract_features(two, 48000, kept));
}

TEST(SenseVoiceFeatures, MelFilterbankEdgesAreStrictlyIncreasing) {
  auto fb = sv::create_mel_filterbank(512, 80, 16000);
  ASSERT_TRUE(fb);
  ASSERT_EQ(fb->rows, 80u);
  ASSERT_EQ(fb->cols, 257u);
  // Filter m peaks (weight 1) at its centre bin m + 1 for the first filters.
  for (std::size_t m = 0; m < 14; ++m) {
    EXPECT_FLOAT_EQ(fb->at(m, m + 1), 1.0f) << m;
    EXPECT_FLOAT_EQ(fb->at(m, m), 0.0f) << m;
  }
  // The last filter ends at bin 256, which stays 0.
  EXPECT_FLOAT_EQ(fb->at(79, 256), 0.0f);
  float last_sum = 0;
  for (std::size_t k = 0; k < 257; ++k) last_sum += fb->at(79, k);
  EXPECT_GT(last_sum, 0.0f);
}

TEST(SenseVoiceInputs, FourNamedTensorsWithTheLanguageId) {
  struct Case {
    std::optional<std::string> language;
    std::int32_t id;
  };
  const Case cases[] = {{"zh", 3},    {"zh-Hant", 3}, {"zh-TW", 3},  {"english", 4}, {"yue", 7},
                        {"ja", 11},   {"korean", 12}, {"nospeech", 13}, {"Auto", 0}, {"fr", 0},
                        {std::nullopt, 0}};
  sv::Matrix features{3, 560, std::vector<float>(3 * 560, 0.5f)};
  for (const auto& c : cases) {
    AsrEngineConfig config;
    config.language = c.language;
    auto inputs = sv::prepare_model_inputs(features, config);
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->size(), 4u);
    EXPECT_EQ((*inputs)[0].name, "speech");
    EXPECT_EQ((*inputs)[0].tensor.shape, (std::vector<std::int64_t>{1, 3, 560}));
    EXPECT_EQ((*inputs)[1].name, "speech_lengths");
    EXPECT_EQ(std::get<std::vector<std::int32_t>>((*inputs)[1].tensor.data), std::vector<std::int32_t>{3});
    EXPECT_EQ((*inputs)[2].name, "language");
    EXPECT_EQ(std::get<std::vector<std::int32_t>>((*inputs)[2].tensor.data), std::vector<std::int32_t>{c.id})
        << (c.language ? *c.language : "<none>");
    EXPECT_EQ((*inputs)[3].name, "textnorm");
    EXPECT_EQ(std::get<std::vector<std::int32_t>>((*inputs)[3].tensor.data), std::vector<std::int32_t>{14});
  }
}

// Logits whose frame t has its maximum at ids[t].
std::vector<NamedTensor> logits_for(const std::vector<std::int64_t>& ids, std::int64_t vocab) {
  std::vector<float> values(ids.size() * vocab, 0.0f);
  for (std::size_t t = 0; t < ids.size(); ++t) values[t * vocab + ids[t]] = 1.0f;
  auto tensor = Tensor::f32({1, static_cast<std::int64_t>(ids.size()), vocab}, std::move(values));
  return {NamedTensor{"logits", std::move(*tensor)}};
}

sv::TokenTable table() {
  return {{0, "<unk>"}, {1, "<s>"}, {2, "<|zh|>"}, {3, "\xE2\x96\x81Hello"}, {4, "\xE2\x96\x81wor"}, {5, "ld"},
          {6, "好"},    {7, ""},    {8, "."}};
}

TEST(SenseVoiceDecoding, GreedyCtcWithTagsWordStartsAndRangeFilter) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::string want;
  };
  const Case cases[] = {
      {{2, 3, 3, 0, 4, 5}, "Hello world"},  // tag skipped, duplicates collapsed, no leading space
      {{6, 6, 0, 6}, "好好"},                // a blank separates two equal tokens
      {{6, 6, 6}, "好"},
      {{6, 9, 6}, "好"},                     // 9 is beyond the table: dropped, and the 6s join
      {{6, 7, 6}, "好好"},                   // an empty token still breaks the run
      {{3, 8}, "Hello"},                     // short text loses its final full stop
  };
  AsrEngineConfig config;
  for (const auto& c : cases) {
    auto text = sv::decode_outputs(logits_for(c.ids, 10), config, table());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(SenseVoiceDecoding, RefusesEmptyResultsAndMalformedOutputs) {
  AsrEngineConfig config;
  auto blanks = sv::decode_outputs(logits_for({0, 0, 0}, 10), config, table());
  ASSERT_FALSE(blanks);
  EXPECT_EQ(blanks.error(), "Failed to decode tokens: no valid text found");
  auto only_tags = sv::decode_outputs(logits_for({2, 1}, 10), config, table());
  ASSERT_FALSE(only_tags);

  EXPECT_EQ(sv::decode_outputs({}, config, table()).error(), "No output from model");
  auto four = Tensor::f32({1, 1, 1, 10}, std::vector<float>(10, 0.0f));
  auto bad = sv::decode_outputs({NamedTensor{"logits", *four}}, config, table());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Unexpected output shape: [1, 1, 1, 10]");
  auto ints = Tensor::i32({1, 1, 2}, {1, 2});
  EXPECT_TRUE(sv::decode_outputs({NamedTensor{"logits", *ints}}, config, table()).error().starts_with(
      "Failed to extract tensor: "));
}

TEST(SenseVoiceDecoding, NanAndMinusInfinityFramesCountAsBlank) {
  std::vector<float> values{NAN, NAN, NAN, -INFINITY, -INFINITY, -INFINITY, 0.0f, 0.0f, 1.0f};
  values.resize(3 * 10, -INFINITY);
  // Frames: all NaN, all -inf, max at 2 -> only frame 2 decodes.
  std::vector<float> logits(3 * 10, -INFINITY);
  for (int v = 0; v < 10; ++v) logits[v] = NAN;
  logits[2 * 10 + 6] = 1.0f;
  auto tensor = Tensor::f32({1, 3, 10}, logits);
  auto text = sv::decode_outputs({NamedTensor{"logits", *tensor}}, AsrEngineConfig{}, table());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "好");
}

TEST(SenseVoiceCleanup, TagsPunctuationSpacingAndShortFullStops) {
  struct Case {
    std::string in;
    std::string want;
    bool keep_emotion = false;
    bool keep_event = false;
  };
  const Case cases[] = {
      {"<|zh|><|NEUTRAL|><|Speech|><|woitn|>你好", "你好"},
      {"好。", "好"},
      {"3.", "3."},
      {"A.", "A"},
      {".", ""},
      {"一二三四五六七八九十一二三四。", "一二三四五六七八九十一二三四。"},  // 15 characters keep it
      {"你好？？？", "你好？"},
      {"wait....", "wait."},  // four stops collapse to two, then the short-text rule drops one
      {"hi!!!", "hi!"},
      {"a,,b", "a,b"},
      {"  spaced   out  words  ", "spaced out words"},
      {"<|HAPPY|>great", "<|HAPPY|>great", true},
      {"<|HAPPY|>great", "great"},
      {"<|Laughter|>ha", "<|Laughter|>ha", false, true},
      {"<|nospeech|><|Event_UNK|>", ""},
      {"三点五。", "三点五"},
      {"version 2.", "version 2."},
      // Numeric means the general categories Nd, Nl and No, in every plane.
      {"\xF0\x9D\x9F\x91.", "\xF0\x9D\x9F\x91."},  // U+1D7D1 mathematical bold digit three (Nd)
      {"\xE0\xA7\xB4.", "\xE0\xA7\xB4."},            // U+09F4 Bengali currency numerator one (No)
      {"\xE2\x85\xAB.", "\xE2\x85\xAB."},            // U+216B Roman numeral twelve (Nl)
      {"\xC2\xBD.", "\xC2\xBD."},                      // U+00BD one half (No)
      {"\xE4\xB8\x89.", "\xE4\xB8\x89"},             // U+4E09 a CJK numeral is a letter (Lo)
      {"\xC3\x9F.", "\xC3\x9F"},                      // U+00DF a letter
  };
  for (const auto& c : cases) {
    AsrEngineConfig config;
    if (c.keep_emotion) config.keep_emotion_tags = true;
    if (c.keep_event) config.keep_event_tags = true;
    EXPECT_EQ(sv::postprocess_text(c.in, config), c.want) << c.in;
  }
}

TEST(SenseVoiceTokens, TxtLinesGiveIdsByLineNumber) {
  auto t = sv::parse_tokens_txt(
      "<unk> 0\r\n<s> 1\ntok 5\n\nhello world again\nlast 9 x\nnum \xEF\xBC\x93\nbold \xF0\x9D\x9F\x8F\xF0\x9D\x9F\x8E"
      "\nword \xE4\xB8\x89");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at(0), "<unk>");
  EXPECT_EQ(t->at(2), "tok");  // the number written after the token is not used
  EXPECT_EQ(t->at(3), "");
  EXPECT_EQ(t->at(4), "hello world again");
  EXPECT_EQ(t->at(5), "last 9 x");
  EXPECT_EQ(t->at(6), "num");  // a full-width digit is numeric
  EXPECT_EQ(t->at(7), "bold");  // so are digits outside the basic plane (U+1D7CF U+1D7CE)
  EXPECT_EQ(t->at(8), "word \xE4\xB8\x89");  // a CJK numeral is not
  EXPECT_EQ(t->size(), 9u);
  auto empty = sv::parse_tokens_txt("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Token file is empty");
  auto bare = sv::parse_tokens_txt("word");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->at(0), "word");
}

TEST(SenseVoiceTokens, JsonObjectAndArrayGiveTheSameTable) {
  auto obj = sv::parse_tokens_json(R"({"<unk>": 0, "a": 1})");
  auto arr = sv::parse_tokens_json(R"(["<unk>", "a"])");
  ASSERT_TRUE(obj && arr);
  EXPECT_EQ(*obj, *arr);
  EXPECT_EQ(obj->at(1), "a");
  auto empty = sv::parse_tokens_json("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (std::string bad : {std::string("{\"a\": \"x\"}"), std::string("[1, 2]"), std::string("42"),
                          std::string("not json"), std::string(R"([["a"]])"), std::string(R"({"a": [1]})"), deep}) {
    auto r = sv::parse_tokens_json(bad);
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_EQ(r.error(), "Failed to parse tokens.json: unsupported format");
  }
}

}  // namespace
