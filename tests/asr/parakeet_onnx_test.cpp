#include "asr/parakeet_onnx.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace pk = asr::parakeet_onnx;

std::shared_ptr<asr::InferenceSession> load(const std::string& name) {
  auto s = asr::InferenceSession::create(std::string(PLINVA_TEST_MODELS_DIR) + "/" + name, {.intra_threads = 1});
  EXPECT_TRUE(s) << s.error();
  return s ? *s : nullptr;
}

// The tiny decoder-joint: 5 tokens (blank 4) followed by 2 duration values.
// Its plan emits tokens 0, 1, 2 for the first three emissions of a recording
// and blanks afterwards; a large value in a frame overrides the plan.
constexpr std::size_t kHidden = 7;
constexpr std::uint64_t kBlank = 4;
constexpr std::size_t kVocab = 5;

pk::Array3 frames(std::size_t count) { return {1, count, kHidden, std::vector<float>(count * kHidden, 0.0f)}; }
void boost(pk::Array3& a, std::size_t frame, std::size_t index) { a.data[frame * kHidden + index] = 100.0f; }

TEST(ParakeetAudio, ScalesAndResamplesToSixteenKilohertz) {
  asr::KeptBuffers kept;
  std::vector<std::int16_t> s16{-32768, 0, 16384, 32767};
  EXPECT_EQ(pk::prepare_audio_for_inference(s16, 16000, kept),
            (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));

  std::vector<std::int16_t> second(48000, 1000);
  EXPECT_EQ(pk::prepare_audio_for_inference(second, 48000, kept).size(), 16000u);

  // Upsampling interpolates toward the last input sample and never past it.
  std::vector<std::int16_t> ramp{0, 8192, 16384, 32767};
  auto up = pk::prepare_audio_for_inference(ramp, 8000, kept);
  ASSERT_EQ(up.size(), 8u);
  EXPECT_FLOAT_EQ(up[1], 0.125f);
  EXPECT_FLOAT_EQ(up[6], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(up[7], 32767.0f / 32768.0f);
  EXPECT_TRUE(pk::prepare_audio_for_inference({}, 48000, kept).empty());
}

// Every output is the definition's arithmetic to the bit, at the rates the
// devices give, over full-scale samples of both signs (each output reads two
// neighbours at once), and at lengths that leave outputs past whole groups.
TEST(ParakeetAudio, ResamplingIsTheDefinitionExactly) {
  asr::KeptBuffers kept;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 24000u, 32000u, 44100u, 48000u, 96000u}) {
    for (std::size_t n : {std::size_t{5}, std::size_t{61}, std::size_t{4099}, std::size_t{rate}}) {
      std::vector<std::int16_t> in(n);
      for (auto& v : in) v = static_cast<std::int16_t>(sample(rng));
      in[n / 2] = -32768;
      in[n / 2 + 1] = 32767;
      const float ratio = 16000.0f / static_cast<float>(rate);
      const auto out_len = static_cast<std::size_t>(static_cast<double>(n) * static_cast<double>(ratio));
      std::vector<float> want(out_len);
      for (std::size_t i = 0; i < out_len; ++i) {
        const float pos = static_cast<float>(i) / ratio;
        const auto j = static_cast<std::size_t>(pos);
        const float frac = pos - static_cast<float>(j);
        const float unit = 1.0f / 32768.0f;
        want[i] = j + 1 < n ? (1.0f - frac) * (static_cast<float>(in[j]) * unit) +
                                  frac * (static_cast<float>(in[j + 1]) * unit)
                            : static_cast<float>(in[j]) * unit;
      }
      const auto got = pk::prepare_audio_for_inference(in, rate, kept);
      ASSERT_EQ(got.size(), want.size()) << rate << " Hz, " << n;
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << rate << " Hz, " << n << " samples, output " << i;
      }
    }
  }
}

TEST(ParakeetVocab, ParsesIdsBlankAndBareLines) {
  auto v = pk::parse_vocab("\xE2\x96\x81hello 5\n\r\nword\n<blk> 1024\nmulti part token 7\nbad -3\n");
  ASSERT_TRUE(v) << v.error();
  // "bad -3" is no id: it takes its line number, 5, and replaces the earlier entry.
  EXPECT_EQ(v->tokens.at(5), "bad -3");
  EXPECT_EQ(v->tokens.at(2), "word");  // third line: the blank line still counts
  EXPECT_EQ(v->tokens.at(1024), "<blk>");
  EXPECT_EQ(v->tokens.at(7), "multi part token");
  EXPECT_EQ(v->blank_id, 1024u);
}

TEST(ParakeetVocab, BlankDefaultsToTheLargestIdAndEmptyFilesFail) {
  logging::Capture capture;
  auto v = pk::parse_vocab("a 0\nb 1023\nc 7\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->blank_id, 1023u);
  EXPECT_TRUE(capture.contains("<blk> token not found in vocab, defaulting to max ID: 1023"));
  for (const char* empty : {"", "\n\n  \n"}) {
    auto r = pk::parse_vocab(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Vocabulary file is empty");
  }
  auto missing = pk::load_vocab("/nonexistent/vocab.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read vocab.txt: "));
}

TEST(ParakeetDecoding, GreedyTransducerOverTheDecoderJoint) {
  auto joint = load("parakeet_decoder_joint.onnx");
  ASSERT_TRUE(joint);
  struct Case {
    const char* name;
    pk::Array3 encoder;
    std::vector<std::uint64_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no frames", frames(0), {}});
  cases.push_back({"plan in the first frame", frames(3), {0, 1, 2}});
  {
    // A blank first frame leaves the states alone: the plan starts again at
    // its first token in the next frame.
    auto e = frames(2);
    boost(e, 0, kBlank);
    cases.push_back({"blank frame keeps states", e, {0, 1, 2}});
  }
  {
    // Ten emissions per frame at most, then the next frame.
    auto e = frames(2);
    boost(e, 0, 3);
    boost(e, 1, 3);
    cases.push_back({"ten per frame", e, std::vector<std::uint64_t>(20, 3)});
  }
  {
    // A duration value beyond the vocabulary never wins.
    auto e = frames(1);
    boost(e, 0, 6);
    cases.push_back({"durations ignored", e, {0, 1, 2}});
  }
  for (const auto& c : cases) {
    auto ids = pk::greedy_transducer_decode(*joint, c.encoder, kBlank, kVocab, pk::kMaxSymbolsPerFrame);
    ASSERT_TRUE(ids) << c.name << ": " << ids.error();
    EXPECT_EQ(*ids, c.want) << c.name;
  }
  auto none = pk::greedy_transducer_decode(*joint, frames(2), kBlank, kVocab, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ParakeetDecoding, JointFailuresNameTheStep) {
  auto joint = load("parakeet_decoder_joint.onnx");
  auto encoder = load("parakeet_encoder.onnx");
  ASSERT_TRUE(joint && encoder);
  pk::Array3 narrow{1, 1, 3, std::vector<float>(3, 0.0f)};
  auto r = pk::greedy_transducer_decode(*joint, narrow, kBlank, kVocab, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Decoder-joint inference failed: ")) << r.error();
  auto wrong = pk::greedy_transducer_decode(*encoder, frames(1), kBlank, kVocab, 10);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Decoder-joint inference failed: ")) << wrong.error();
}

TEST(ParakeetGraphs, PreprocessorAndEncoderShapes) {
  auto pre = load("parakeet_nemo128.onnx");
  auto enc = load("parakeet_encoder.onnx");
  ASSERT_TRUE(pre && enc);
  std::vector<float> wave(1600, 0.25f);
  auto features = pk::run_preprocessor(*pre, wave);
  ASSERT_TRUE(features) << features.error();
  EXPECT_EQ(features->d0, 1u);
  EXPECT_EQ(features->d1, 8u);
  EXPECT_EQ(features->d2, 10u);
  auto encoded = pk::run_encoder(*enc, *features);
  ASSERT_TRUE(encoded) << encoded.error();
  // The graph gives [1, hidden, frames]; callers get [1, frames, hidden].
  EXPECT_EQ(encoded->d1, 10u);
  EXPECT_EQ(encoded->d2, kHidden);
}

TEST(ParakeetGraphs, RefusesGraphsWithUnexpectedOutputs) {
  auto renamed = load("parakeet_nemo_renamed.onnx");
  auto flat = load("parakeet_encoder_2d.onnx");
  ASSERT_TRUE(renamed && flat);
  std::vector<float> wave(320, 0.1f);
  auto f = pk::run_preprocessor(*renamed, wave);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "Preprocessor output 'features' not found. Available outputs: [mel]");
  pk::Array3 features{1, 8, 4, std::vector<float>(32, 0.0f)};
  auto e = pk::run_encoder(*flat, features);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Unexpected encoder output shape: [1, 4]");
}

TEST(ParakeetText, JoinsWordPiecesAndSkipsSpecialAndUnknownIds) {
  pk::VocabMap vocab{{0, "\xE2\x96\x81hel"}, {1, "lo"}, {2, "\xE2\x96\x81world"}, {3, "<blk>"}, {4, ""}};
  EXPECT_EQ(pk::decode_tokens_to_text({0, 1, 3, 2, 99, 4}, vocab), "hello world");
  EXPECT_EQ(pk::decode_tokens_to_text({}, vocab), "");
  EXPECT_EQ(pk::decode_tokens_to_text({3, 3}, vocab), "");
}

}  // namespace
