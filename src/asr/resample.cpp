#include "asr/resample.hpp"

#include <limits>

namespace asr::resample {

std::vector<float> pcm16_to_float_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  std::vector<float> x(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) x[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  if (sample_rate == 16000 || x.empty()) return x;
  if (sample_rate == 0) return {};
  const float ratio = 16000.0f / static_cast<float>(sample_rate);
  const double m = static_cast<double>(x.size()) * static_cast<double>(ratio);
  const std::size_t out_len = m <= 0 ? 0
                              : m >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                  ? std::numeric_limits<std::size_t>::max()
                                  : static_cast<std::size_t>(m);
  std::vector<float> y(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const float pos = static_cast<float>(i) / ratio;
    const auto j = static_cast<std::size_t>(pos);
    const float frac = pos - static_cast<float>(j);
    if (j + 1 < x.size()) {
      y[i] = (1.0f - frac) * x[j] + frac * x[j + 1];
    } else {
      y[i] = j < x.size() ? x[j] : 0.0f;
    }
  }
  return y;
}

}  // namespace asr::resample
