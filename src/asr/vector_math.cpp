#include "asr/vector_math.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace asr::vector_math {

namespace {

// Four lanes: the width every x86-64 and ARM64 processor has, so the compiler
// keeps these in vector registers without extra flags.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kSets = 4;  // independent sets per step (written out below), to overlap loads
using Floats = float __attribute__((vector_size(kLanes * sizeof(float))));
using Ints = std::int32_t __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

constexpr float kLowest = -std::numeric_limits<float>::infinity();

}  // namespace

std::size_t argmax(std::span<const float> values) {
  const float* p = values.data();
  const std::size_t n = values.size();
  float best = kLowest;
  std::size_t best_index = 0;
  std::size_t i = 0;
  constexpr std::size_t kStep = kLanes * kSets;
  if (n >= kStep && n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    // Each lane keeps the first maximum of its own positions; a strict
    // comparison, so NaN never enters.
    struct Lanes {
      Floats best;
      Ints index;
      Ints at;
    };
    Lanes sets[kSets];
    for (std::size_t s = 0; s < kSets; ++s) {
      sets[s].best = Floats{} + kLowest;
      sets[s].at = Ints{0, 1, 2, 3} + static_cast<std::int32_t>(s * kLanes);
      sets[s].index = sets[s].at;
    }
    const Ints step = Ints{} + static_cast<std::int32_t>(kStep);
    auto update = [&step](Lanes& l, const float* q) {
      Floats x;
      std::memcpy(&x, q, sizeof x);
      const Ints up = x > l.best;
      // Selects by mask: up ? x : best.
      l.best = reinterpret_cast<Floats>((reinterpret_cast<Ints>(x) & up) | (reinterpret_cast<Ints>(l.best) & ~up));
      l.index = (l.at & up) | (l.index & ~up);
      l.at += step;
    };
    Lanes a = sets[0], b = sets[1], c = sets[2], d = sets[3];
    for (; i + kStep <= n; i += kStep) {
      update(a, p + i);
      update(b, p + i + kLanes);
      update(c, p + i + 2 * kLanes);
      update(d, p + i + 3 * kLanes);
    }
    sets[0] = a;
    sets[1] = b;
    sets[2] = c;
    sets[3] = d;
    // The overall first maximum is the smallest index among the lanes that
    // hold the largest value.
    for (std::size_t s = 0; s < kSets; ++s) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const float value = sets[s].best[lane];
        const auto index = static_cast<std::size_t>(sets[s].index[lane]);
        if (value > best || (value == best && value > kLowest && index < best_index)) {
          best = value;
          best_index = index;
        }
      }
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
