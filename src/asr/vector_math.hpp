#pragma once
// The numeric loops around the models (per sample, per frame, per output
// row). This file is always compiled with full optimisation so that the
// compiler vectorises them, and the one it cannot vectorise by itself (the
// index of the maximum) is written in portable vector types.
// Thread-safe.
#include <cstddef>
#include <span>

namespace asr::vector_math {

// Index of the first largest value. NaN never wins; when every value is NaN or
// minus infinity (or there is none) the index is 0.
std::size_t argmax(std::span<const float> values);

// out[k] = a[k] * b[k] for the length of `a`; `b` and `out` are at least as long.
void multiply(std::span<const float> a, const float* b, float* out);

// power[k] = re^2 + im^2 of interleaved complex values (re0, im0, re1, ...),
// for the length of `power`.
void power_spectrum(const float* interleaved, std::span<float> power);

}  // namespace asr::vector_math
