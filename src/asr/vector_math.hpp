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

// values[k] = ln(values[k]) above `floor`, else ln(floor) (NaN included),
// within a few units in the last place.
void log_above(std::span<float> values, float floor);

// The power spectrum |X[k]|^2, k = 0 .. M, of a real signal x of length 2M
// from the complex transform Z of z[n] = x[2n] + i x[2n+1] (M interleaved
// complex values), with cos_sin[2k], cos_sin[2k + 1] = cos, sin of pi k / M
// for k = 0 .. M. `power` holds M + 1 values.
void real_power_spectrum(const float* z, const float* cos_sin, std::span<float> power);

}  // namespace asr::vector_math
