#include "asr/resample.hpp"

#include <algorithm>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PLINVA_RESAMPLE_AVX2 1
#endif

namespace asr::resample {

namespace {

// out[k] for k < end, every one with both neighbours: the scalar loop's
// arithmetic, in the same order, eight outputs at a time.
using Interpolate = std::int32_t (*)(const std::int16_t* x, float* out, std::int32_t end, float ratio, float unit);

#if PLINVA_RESAMPLE_AVX2
// One 32-bit gather reads both neighbours of an output (x[j] in the low
// half, x[j + 1] in the high half): the compiler does not gather 16-bit
// values by itself. Returns how many outputs it wrote (a multiple of eight).
__attribute__((target("avx2"))) std::int32_t interpolate_avx2(const std::int16_t* x, float* out, std::int32_t end,
                                                              float ratio, float unit) {
  const __m256 ratios = _mm256_set1_ps(ratio), units = _mm256_set1_ps(unit), ones = _mm256_set1_ps(1.0f);
  __m256i k = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  std::int32_t done = 0;
  for (; done + 8 <= end; done += 8) {
    const __m256 pos = _mm256_div_ps(_mm256_cvtepi32_ps(k), ratios);
    const __m256i j = _mm256_cvttps_epi32(pos);
    const __m256 frac = _mm256_sub_ps(pos, _mm256_cvtepi32_ps(j));
    const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(x), j, 2);
    const __m256 a = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16));
    const __m256 b = _mm256_cvtepi32_ps(_mm256_srai_epi32(pair, 16));
    const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(ones, frac), _mm256_mul_ps(a, units)),
                                   _mm256_mul_ps(frac, _mm256_mul_ps(b, units)));
    _mm256_storeu_ps(out + done, y);
    k = _mm256_add_epi32(k, eight);
  }
  return done;
}
#endif

std::int32_t interpolate_none(const std::int16_t*, float*, std::int32_t, float, float) { return 0; }

Interpolate vector_interpolation() {
#if PLINVA_RESAMPLE_AVX2
  if (__builtin_cpu_supports("avx2")) return interpolate_avx2;
#endif
  return interpolate_none;
}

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
    static const Interpolate vectors = vector_interpolation();
    for (std::int32_t k = vectors(x, out, end, ratio, unit); k < end; ++k) {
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

void pcm16_to_float_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::vector<float>& out) {
  to_16k(samples, sample_rate, 1.0f / 32768.0f, out);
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
