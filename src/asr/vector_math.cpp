#include "asr/vector_math.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace asr::vector_math {

namespace {

constexpr std::size_t kSets = 4;  // independent accumulators per step, to overlap loads
constexpr float kLowest = -std::numeric_limits<float>::infinity();

// Values per block: a block read for its maximum is still in the first-level
// cache when it is read again for the maximum's position.
constexpr std::size_t kBlock = 1024;

// Values per vector step of the maximum: a multiple of every vector width used.
constexpr std::size_t kStep = 32;

// The largest value of `count` values (a multiple of kStep, at most kBlock),
// ignoring NaN (minus infinity when all are). The comparison keeps the
// previous value unless the new one is larger, as a vector maximum
// instruction does, so NaN never enters.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
float block_max(const float* p, std::size_t count) {
  using Wide = float __attribute__((vector_size(8 * sizeof(float))));
  constexpr std::size_t kWide = 8;
  static_assert(kWide * kSets == kStep);
  Wide m[kSets];
  for (auto& v : m) v = Wide{} + kLowest;
  for (std::size_t i = 0; i < count; i += kStep) {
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

// The position of the first value equal to `m`, which is among the values
// (a block of whole vector steps). Four at a time where the base instruction
// set compares four: a block that holds a new maximum is read again, and a
// walk value by value would cost as much as the maximum itself.
std::size_t first_equal(const float* p, float m) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128 wanted = _mm_set1_ps(m);
  for (;; k += 4) {
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + k), wanted));
    if (hits != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (!(p[k] == m)) ++k;
  return k;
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
  // earlier one (ties between blocks keep the earlier block). The last,
  // shorter block goes the same way down to less than one vector step.
  while (i + kStep <= n) {
    const std::size_t count = std::min(kBlock, (n - i) / kStep * kStep);
    const float m = block_max(p + i, count);
    if (m > best) {
      best = m;
      best_index = i + first_equal(p + i, m);
    }
    i += count;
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
