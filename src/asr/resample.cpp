#include "asr/resample.hpp"

#include <algorithm>
#include <limits>

namespace asr::resample {

namespace {

// Linear interpolation to 16 kHz of the samples times `unit`, in one pass,
// into `y` (its capacity is kept).
void to_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate, float unit, std::vector<float>& y) {
  const std::size_t n = samples.size();
  if (n == 0 || sample_rate == 0) {
    y.clear();
    return;
  }
  const std::int16_t* x = samples.data();
  if (sample_rate == 16000) {
    y.resize(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(x[i]) * unit;
    return;
  }
  const float ratio = 16000.0f / static_cast<float>(sample_rate);
  const double m = static_cast<double>(n) * static_cast<double>(ratio);
  const std::size_t out_len = m <= 0 ? 0
                              : m >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                  ? std::numeric_limits<std::size_t>::max()
                                  : static_cast<std::size_t>(m);
  y.resize(out_len);
  float* out = y.data();
  // Signed conversions: the same values as from size_t for any real length,
  // without the unsigned fix-ups in the loop; 32-bit ones, which vector
  // instructions convert, for any recording shorter than a day and a half.
  auto position = [ratio](std::size_t i) { return static_cast<float>(static_cast<std::int64_t>(i)) / ratio; };
  auto position32 = [ratio](std::int32_t i) { return static_cast<float>(i) / ratio; };
  // Positions grow with i: every output before `last` has both neighbours,
  // so the main loop needs no bounds test.
  std::size_t last = out_len;
  while (last > 0 && static_cast<std::size_t>(position(last - 1)) + 1 >= n) --last;
  std::size_t i = 0;
  if (last <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    const auto end = static_cast<std::int32_t>(last);
    for (std::int32_t k = 0; k < end; ++k) {
      const float pos = position32(k);
      const auto j = static_cast<std::int32_t>(pos);
      const float frac = pos - static_cast<float>(j);
      out[k] = (1.0f - frac) * (static_cast<float>(x[j]) * unit) + frac * (static_cast<float>(x[j + 1]) * unit);
    }
    i = last;
  }
  for (; i < last; ++i) {
    const float pos = position(i);
    const auto j = static_cast<std::int64_t>(pos);
    const float frac = pos - static_cast<float>(j);
    out[i] = (1.0f - frac) * (static_cast<float>(x[j]) * unit) + frac * (static_cast<float>(x[j + 1]) * unit);
  }
  for (i = last; i < out_len; ++i) {
    const auto j = static_cast<std::size_t>(position(i));
    out[i] = j < n ? static_cast<float>(x[j]) * unit : 0.0f;
  }
}

}  // namespace

std::vector<float> pcm16_to_float_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  std::vector<float> y;
  to_16k(samples, sample_rate, 1.0f / 32768.0f, y);
  return y;
}

std::vector<float> pcm16_to_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  std::vector<float> y;
  pcm16_to_16k(samples, sample_rate, y);
  return y;
}

void pcm16_to_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::vector<float>& out) {
  to_16k(samples, sample_rate, 1.0f, out);
}

}  // namespace asr::resample
