#include "asr/vector_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(PLINVA_HAVE_MVEC)
// glibc's vector logarithm of four values (the x86-64 vector ABI's baseline
// variant) and of eight (its AVX2 variant); the library picks the best code
// for the processor within each.
using Float4 = float __attribute__((vector_size(4 * sizeof(float))));
using Float8 = float __attribute__((vector_size(8 * sizeof(float))));
extern "C" Float4 _ZGVbN4v_logf(Float4);
extern "C" __attribute__((target("avx2"))) Float8 _ZGVdN8v_logf(Float8);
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

#if defined(PLINVA_HAVE_MVEC)
namespace {

// Clamps and takes the logarithm of whole groups of values; returns how many
// it did.
template <class Wide, Wide (*log)(Wide)>
std::size_t log_groups(float* v, std::size_t n, float floor) {
  constexpr std::size_t width = sizeof(Wide) / sizeof(float);
  std::size_t k = 0;
  for (; k + width <= n; k += width) {
    Wide x;
    std::memcpy(&x, v + k, sizeof x);
    x = x > floor ? x : Wide{} + floor;
    x = log(x);
    std::memcpy(v + k, &x, sizeof x);
  }
  return k;
}

__attribute__((target("avx2"))) std::size_t log_groups_avx2(float* v, std::size_t n, float floor) {
  return log_groups<Float8, _ZGVdN8v_logf>(v, n, floor);
}

std::size_t log_groups_baseline(float* v, std::size_t n, float floor) {
  return log_groups<Float4, _ZGVbN4v_logf>(v, n, floor);
}

}  // namespace
#endif

void log_above(std::span<float> values, float floor) {
  float* v = values.data();
  const std::size_t n = values.size();
  std::size_t k = 0;
#if defined(PLINVA_HAVE_MVEC)
  static const auto groups = __builtin_cpu_supports("avx2") ? log_groups_avx2 : log_groups_baseline;
  k = groups(v, n, floor);
#endif
  for (; k < n; ++k) v[k] = std::log(v[k] > floor ? v[k] : floor);
}

#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void real_power_spectrum(const float* z, const float* cos_sin, std::span<float> power) {
  const std::size_t m = power.size() - 1;
  float* out = power.data();
  // X[k] = E[k] + W^k O[k]: E and O are the transforms of the even and odd
  // samples, E = (Z[k] + conj Z[M - k]) / 2, O = -i (Z[k] - conj Z[M - k]) / 2,
  // with Z[M] = Z[0]. One formula for single values and for vectors.
  auto power_at = [](auto ar, auto ai, auto br, auto bi, auto c, auto s) {
    const auto er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
    const auto o_r = 0.5f * (ai + bi), o_i = -0.5f * (ar - br);
    const auto xr = er + c * o_r + s * o_i, xi = ei + c * o_i - s * o_r;
    return xr * xr + xi * xi;
  };
  out[0] = (z[0] + z[1]) * (z[0] + z[1]);
  out[m] = (z[0] - z[1]) * (z[0] - z[1]);
  // Eight bins at a time: Z[k .. k + 7] with Z[M - k - 7 .. M - k] reversed,
  // which the compiler does not vectorise by itself.
  using Eight = float __attribute__((vector_size(8 * sizeof(float))));
  using Lanes = std::int32_t __attribute__((vector_size(8 * sizeof(std::int32_t))));
  auto load = [](const float* p) {
    Eight v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  constexpr Lanes kReal{0, 2, 4, 6, 8, 10, 12, 14}, kImaginary{1, 3, 5, 7, 9, 11, 13, 15};
  constexpr Lanes kRealReversed{14, 12, 10, 8, 6, 4, 2, 0}, kImaginaryReversed{15, 13, 11, 9, 7, 5, 3, 1};
  std::size_t k = 1;
  for (; k + 7 < m; k += 8) {
    const Eight a0 = load(z + 2 * k), a1 = load(z + 2 * k + 8);
    const Eight b0 = load(z + 2 * (m - k - 7)), b1 = load(z + 2 * (m - k - 7) + 8);
    const Eight t0 = load(cos_sin + 2 * k), t1 = load(cos_sin + 2 * k + 8);
    const Eight p = power_at(__builtin_shuffle(a0, a1, kReal), __builtin_shuffle(a0, a1, kImaginary),
                             __builtin_shuffle(b0, b1, kRealReversed), __builtin_shuffle(b0, b1, kImaginaryReversed),
                             __builtin_shuffle(t0, t1, kReal), __builtin_shuffle(t0, t1, kImaginary));
    std::memcpy(out + k, &p, sizeof p);
  }
  for (; k < m; ++k) {
    const std::size_t j = m - k;
    out[k] = power_at(z[2 * k], z[2 * k + 1], z[2 * j], z[2 * j + 1], cos_sin[2 * k], cos_sin[2 * k + 1]);
  }
}

}  // namespace asr::vector_math
