// WAV files as they may lie on disk (recordings in the history, imports).
// What is read writes back to a WAV file that reads as the same samples.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio_format/audio_utils.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  auto decoded = audio_utils::wav_to_pcm16(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  auto written = audio_utils::pcm16_to_wav(decoded->samples, decoded->sample_rate);
  if (!written) return 0;
  auto again = audio_utils::wav_to_pcm16(*written);
  fuzz::expect(again.has_value(), "a WAV file the program wrote does not read");
  fuzz::expect(again->samples == decoded->samples && again->sample_rate == decoded->sample_rate,
               "samples changed on a write and a read back");
  return 0;
}
