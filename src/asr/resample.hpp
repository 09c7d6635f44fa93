#pragma once
// The local models' shared audio step: 16-bit samples to floats in [-1, 1)
// at 16 kHz by linear interpolation (the models' own front ends expect exactly
// this, not a filtered resampler).
#include <cstdint>
#include <span>
#include <vector>

namespace asr::resample {

// Into `out`, whose memory is reused; empty for empty input or a rate of 0.
void pcm16_to_float_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::vector<float>& out);
// The same interpolation in 16-bit sample units (the values times 32768,
// exactly: scaling by a power of two commutes with every rounding here).
std::vector<float> pcm16_to_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate);
// The same, into `out`, whose memory is reused: a caller that keeps it saves
// allocating (and, with memory returned eagerly, faulting in) every call.
void pcm16_to_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::vector<float>& out);

}  // namespace asr::resample
