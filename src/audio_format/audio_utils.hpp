#pragma once
// Pure helpers for recorded audio: WAV files, chunking long recordings, joining
// the texts of chunks and changing the sample rate. No device code, so the
// cloud services and the history can use them without the audio thread.
// Thread-safe (no state).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace audio_utils {

using Samples = std::vector<std::int16_t>;

// A mono signed 16-bit PCM WAV file of the samples.
Result<std::vector<std::uint8_t>> pcm16_to_wav(std::span<const std::int16_t> samples,
                                               std::uint32_t sample_rate);

struct DecodedWav {
  Samples samples;  // mono: files with more channels are folded by averaging
  std::uint32_t sample_rate = 0;
};
Result<DecodedWav> wav_to_pcm16(std::span<const std::uint8_t> bytes);

// What a PCM WAV file's header says, and where its data chunk lies.
struct WavHeader {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;  // what the file holds of the data chunk
};
Result<WavHeader> read_wav_header(std::span<const std::uint8_t> bytes);
// Every sample of the data chunk, channels interleaved as stored; only
// 16-bit data is read.
Result<Samples> read_wav_samples(std::span<const std::uint8_t> bytes, const WavHeader& header);

// Pieces of `seconds` each; a tail shorter than 15 s is never a piece of its own
// but lengthens the last one. A zero length or rate gives the whole recording.
std::vector<Samples> simple_chunk_audio(std::span<const std::int16_t> samples, std::uint32_t seconds,
                                        std::uint32_t sample_rate);

// Joins the texts of chunks in index order: directly for Chinese text, with one
// space where the next piece holds Latin letters and the text so far does not
// end in white space or full-width punctuation.
std::string simple_merge_transcriptions(std::vector<std::pair<std::uint32_t, std::string>> pieces);

// Converts between sample rates. Going down is filtered against aliasing; going
// up interpolates linearly. The result holds about n * to / from samples.
Samples resample_audio(std::span<const std::int16_t> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace audio_utils
