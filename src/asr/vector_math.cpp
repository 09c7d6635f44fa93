#include "asr/vector_math.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace asr::vector_math {

namespace {

constexpr std::size_t kSets = 4;  // independent accumulators per step, to overlap loads
constexpr float kLowest = -std::numeric_limits<float>::infinity();

// Values per block: a block read for its maximum is still in the first-level
// cache when it is read again for the maximum's position.
constexpr std::size_t kBlock = 1024;

// The largest value of a block of kBlock values, ignoring NaN (minus infinity
// when all are). The comparison keeps the previous value unless the new one
// is larger, as a vector maximum instruction does, so NaN never enters.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
float block_max(const float* p) {
  using Wide = float __attribute__((vector_size(8 * sizeof(float))));
  constexpr std::size_t kWide = 8;
  Wide m[kSets];
  for (auto& v : m) v = Wide{} + kLowest;
  for (std::size_t i = 0; i < kBlock; i += kWide * kSets) {
    for (std::size_t s = 0; s < kSets; ++s) {
      Wide x;
      std::memcpy(&x, p + i + s * kWide, sizeof x);
      m[s] = x > m[s] ? x : m[s];
    }
  }
  for (std::size_t s = 1; s < kSets; ++s) m[0] = m[s] > m[0] ? m[s] : m[0];
  float best = kLowest;
  for (std::size_t lane = 0; lane < kWide; ++lane) best = m[0][lane] > best ? m[0][lane] : best;
  return best;
}

}  // namespace

std::size_t argmax(std::span<const float> values) {
  const float* p = values.data();
  const std::size_t n = values.size();
  float best = kLowest;
  std::size_t best_index = 0;
  std::size_t i = 0;
  // The first maximum is the first position holding the largest value: each
  // block's maximum first, and its position only in a block that beats every
  // earlier one (ties between blocks keep the earlier block).
  for (; i + kBlock <= n; i += kBlock) {
    const float m = block_max(p + i);
    if (m > best) {
      best = m;
      std::size_t k = i;
      while (!(p[k] == m)) ++k;
      best_index = k;
    }
  }
  for (; i < n; ++i) {
    if (p[i] > best) {
      best = p[i];
      best_index = i;
    }
  }
  return best_index;
}

void multiply(std::span<const float> a, const float* b, float* out) {
  const float* x = a.data();
  const std::size_t n = a.size();
  for (std::size_t k = 0; k < n; ++k) out[k] = x[k] * b[k];
}

void power_spectrum(const float* interleaved, std::span<float> power) {
  float* out = power.data();
  const std::size_t n = power.size();
  for (std::size_t k = 0; k < n; ++k) {
    const float re = interleaved[2 * k], im = interleaved[2 * k + 1];
    out[k] = re * re + im * im;
  }
}

}  // namespace asr::vector_math
