#pragma once
// Audio as the cloud services take it: 16-bit samples, two bytes each,
// little-endian, in order.
#include <cstdint>
#include <span>
#include <string>

namespace asr::cloud {

inline std::string pcm16_le_bytes(std::span<const std::int16_t> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace asr::cloud
