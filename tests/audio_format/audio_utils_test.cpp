#include "audio_format/audio_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using audio_utils::resample_audio;
using audio_utils::Samples;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A hand-made header so that the reader is checked against files it did not write.
std::vector<std::uint8_t> wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                     std::uint32_t data_size) {
  std::vector<std::uint8_t> b;
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); };
  auto tag = [&](const char* t) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i])); };
  tag("RIFF"); u32(36 + data_size); tag("WAVE");
  tag("fmt "); u32(16); u16(1); u16(channels); u32(rate); u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8)); u16(bits);
  tag("data"); u32(data_size);
  return b;
}

TEST(WavTest, WritesStandardHeaderAndLittleEndianSamples) {
  auto wav = audio_utils::pcm16_to_wav(Samples{1, -2, 32767}, 48000);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 50u);
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_EQ(le32(*wav, 4), 42u);
  EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(*wav, 24), 48000u);
  EXPECT_EQ(le32(*wav, 28), 96000u);
  EXPECT_EQ(le32(*wav, 40), 6u);
  EXPECT_EQ((*wav)[46], 0xFE);  // -2
  EXPECT_EQ((*wav)[47], 0xFF);

  auto empty = audio_utils::pcm16_to_wav(Samples{}, 16000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
}

TEST(WavTest, RoundTripsSamplesAndRate) {
  Samples samples = {0, 1, -1, 32767, -32768, 1234, -4321};
  for (std::uint32_t rate : {16000u, 24000u, 44100u, 48000u}) {
    auto wav = audio_utils::pcm16_to_wav(samples, rate);
    ASSERT_TRUE(wav);
    auto back = audio_utils::wav_to_pcm16(*wav);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->samples, samples);
    EXPECT_EQ(back->sample_rate, rate);
  }
}

TEST(WavTest, RejectsOtherSampleWidthsAndGarbage) {
  struct Case { std::uint16_t bits; std::string error; };
  for (const Case& c : {Case{8, "Expected 16-bit audio, got 8-bit"}, Case{24, "Expected 16-bit audio, got 24-bit"},
                        Case{32, "Expected 16-bit audio, got 32-bit"}}) {
    auto bytes = wav_header(1, 16000, c.bits, 6);
    bytes.resize(bytes.size() + 6, 0);
    auto r = audio_utils::wav_to_pcm16(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'};
  EXPECT_FALSE(audio_utils::wav_to_pcm16(garbage));
  EXPECT_FALSE(audio_utils::wav_to_pcm16({}));
}

TEST(WavTest, FoldsStereoToMonoAndSkipsTruncatedSample) {
  auto bytes = wav_header(2, 44100, 16, 12);
  for (std::int16_t s : {100, 300, -32768, -32768, 7, 8}) {
    bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  auto r = audio_utils::wav_to_pcm16(bytes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->samples, (Samples{200, -32768, 7}));
  EXPECT_EQ(r->sample_rate, 44100u);

  // A mono file cut in the middle of its last sample keeps the whole ones.
  auto mono = audio_utils::pcm16_to_wav(Samples{5, 6, 7}, 16000).value();
  mono.pop_back();
  auto cut = audio_utils::wav_to_pcm16(mono);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->samples, (Samples{5, 6}));
}

TEST(ChunkTest, CutsSixtySecondPiecesAndKeepsShortTailWithLastPiece) {
  constexpr std::uint32_t rate = 100;  // small rate keeps the arrays small; the rule is per second
  struct Case { double seconds; std::vector<double> pieces; };
  const Case cases[] = {
      {0, {0}}, {60, {60}}, {70, {70}}, {74.99, {74.99}}, {75, {60, 15}},
      {76, {60, 16}}, {130, {60, 70}}, {150, {60, 60, 30}},
  };
  for (const auto& c : cases) {
    auto n = static_cast<std::size_t>(std::llround(c.seconds * rate));
    Samples samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>(i % 30000);
    auto pieces = audio_utils::simple_chunk_audio(samples, 60, rate);
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.seconds;
    Samples joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), static_cast<std::size_t>(std::llround(c.pieces[i] * rate))) << c.seconds;
      joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    EXPECT_EQ(joined, samples) << "pieces must cover the recording in order without overlap";
  }
}

TEST(ChunkTest, ZeroLengthOrRateDoesNotLoop) {
  Samples samples(1000, 1);
  EXPECT_EQ(audio_utils::simple_chunk_audio(samples, 0, 48000).size(), 1u);
  EXPECT_EQ(audio_utils::simple_chunk_audio(samples, 60, 0).size(), 1u);
}

TEST(MergeTest, JoinsPiecesByScriptAndPunctuation) {
  using Pieces = std::vector<std::pair<std::uint32_t, std::string>>;
  struct Case { const char* name; Pieces pieces; std::string expected; };
  const Case cases[] = {
      {"none", {}, ""},
      {"single piece untouched", {{0, "  hi  "}}, "  hi  "},
      {"english words get a space", {{0, "hello"}, {1, "world"}}, "hello world"},
      {"chinese joined directly", {{0, "你好"}, {1, "世界"}}, "你好世界"},
      {"no space after full stop", {{0, "你好。"}, {1, "Hello"}}, "你好。Hello"},
      {"no space before chinese-only piece", {{0, "Hello"}, {1, "世界"}}, "Hello世界"},
      {"empty first piece", {{0, ""}, {1, "  a  "}}, "a"},
      {"sorted by index", {{2, "c"}, {0, "a"}, {1, "b"}}, "a b c"},
      {"ideographic spaces trimmed", {{0, "\u3000你好\u3000"}, {1, "\u3000好\u3000"}}, "你好好"},
      {"no double space after trailing newline", {{0, "line"}, {1, "\nnext"}}, "line next"},
      {"mixed piece with a letter gets a space", {{0, "价格"}, {1, "5 USD"}}, "价格 5 USD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_utils::simple_merge_transcriptions(c.pieces), c.expected) << c.name;
  }
}

TEST(ResampleTest, UpsamplesByLinearInterpolation) {
  EXPECT_TRUE(resample_audio(Samples{}, 48000, 16000).empty());
  EXPECT_EQ(resample_audio(Samples{1234}, 48000, 16000), (Samples{1234})) << "a lone sample is kept";
  EXPECT_EQ(resample_audio(Samples{0, 300}, 16000, 24000), (Samples{0, 200, 300}));
  EXPECT_EQ(resample_audio(Samples{1, 2, 3}, 16000, 16000), (Samples{1, 2, 3}));
  auto up = resample_audio(Samples(441, 1000), 44100, 48000);
  EXPECT_EQ(up.size(), 480u);
  EXPECT_EQ(up.front(), 1000);
  EXPECT_EQ(up.back(), 1000);
}

double rms(const Samples& s, std::size_t skip) {
  double sum = 0;
  for (std::size_t i = skip; i < s.size() - skip; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(s.size() - 2 * skip));
}

Samples sine(double hz, std::uint32_t rate, std::size_t n, double amp) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(amp * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return s;
}

TEST(ResampleTest, DownsamplingKeepsSpeechBandAndRemovesAliases) {
  constexpr std::size_t n = 48000;
  // 1 kHz survives 48 -> 16 kHz at its level.
  auto speech = resample_audio(sine(1000, 48000, n, 10000), 48000, 16000);
  EXPECT_NEAR(static_cast<double>(speech.size()), n / 3.0, 64);
  EXPECT_NEAR(rms(speech, 200), 10000 / std::sqrt(2.0), 200);
  // 15 kHz is above the new Nyquist frequency: decimation would fold it to 1 kHz
  // at full level; the filter must remove it.
  auto alias = resample_audio(sine(15000, 48000, n, 10000), 48000, 16000);
  EXPECT_LT(rms(alias, 200), 100);
  // 16 -> 24 kHz stays linear and keeps the count.
  EXPECT_EQ(resample_audio(Samples(16000, 5), 16000, 24000).size(), 24000u);
}

}  // namespace
