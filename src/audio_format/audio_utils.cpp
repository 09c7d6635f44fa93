#include "audio_format/audio_utils.hpp"

#include <fmt/core.h>
#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace audio_utils {

namespace {

constexpr std::uint32_t kTailSeconds = 15;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

// Unicode white space, as text from recognisers may carry any of it.
std::size_t whitespace_len_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 19> kSpaces = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto sp : kSpaces) {
    if (s.substr(i, sp.size()) == sp) return sp.size();
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto n = whitespace_len_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back over one code point and test it.
    std::size_t cp = end - 1;
    while (cp > start && (static_cast<unsigned char>(s[cp]) & 0xC0) == 0x80) --cp;
    if (whitespace_len_at(s, cp) != end - cp) break;
    end = cp;
  }
  return s.substr(start, end - start);
}

bool ends_with_break(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kBreaks = {" ", "\n", "。", "！", "？", "，", "；", "：", "、"};
  return std::any_of(kBreaks.begin(), kBreaks.end(), [&](std::string_view b) { return s.ends_with(b); });
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

Result<std::vector<std::uint8_t>> pcm16_to_wav(std::span<const std::int16_t> samples,
                                               std::uint32_t sample_rate) {
  const std::uint64_t data_size = 2ull * samples.size();
  if (data_size > 0xFFFFFFFFull - 36) return fail("WAV data too large");
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_size);
  put_tag(out, "RIFF");
  put_u32(out, static_cast<std::uint32_t>(36 + data_size));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, static_cast<std::uint32_t>(data_size));
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

Result<WavHeader> read_wav_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
    return fail("Invalid WAV file: no RIFF/WAVE header");
  }
  std::size_t pos = 12;
  bool have_fmt = false;
  WavHeader header;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size = get_u32(bytes, pos + 4);
    std::size_t body = pos + 8;
    if (tag_is(bytes, pos, "fmt ")) {
      if (size < 16 || body + 16 > bytes.size()) return fail("Invalid WAV file: short format chunk");
      header.format = get_u16(bytes, body);
      header.channels = get_u16(bytes, body + 2);
      header.sample_rate = get_u32(bytes, body + 4);
      header.bits_per_sample = get_u16(bytes, body + 14);
      have_fmt = true;
    } else if (tag_is(bytes, pos, "data")) {
      if (!have_fmt) return fail("Invalid WAV file: data before format chunk");
      if (header.format != 1 && header.format != 0xFFFE) {
        return fail(fmt::format("Unsupported WAV format {}", header.format));
      }
      if (header.channels == 0) return fail("Invalid WAV file: zero channels");
      // A truncated file keeps the bytes it has.
      header.data_offset = body;
      header.data_size = std::min<std::size_t>(size, bytes.size() - body);
      return header;
    }
    pos = body + size + (size & 1);
  }
  return fail(have_fmt ? "Invalid WAV file: no data chunk" : "Invalid WAV file: no format chunk");
}

Result<Samples> read_wav_samples(std::span<const std::uint8_t> bytes, const WavHeader& header) {
  if (header.bits_per_sample != 16) return fail(fmt::format("Expected 16-bit audio, got {}-bit", header.bits_per_sample));
  if (header.data_offset + header.data_size > bytes.size()) return fail("Invalid WAV file: data beyond the end");
  // A half sample at the end is skipped.
  const std::size_t count = header.data_size / 2;
  Samples samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    samples.push_back(static_cast<std::int16_t>(get_u16(bytes, header.data_offset + 2 * i)));
  return samples;
}

Result<DecodedWav> wav_to_pcm16(std::span<const std::uint8_t> bytes) {
  auto header = read_wav_header(bytes);
  if (!header) return fail(header.error());
  auto samples = read_wav_samples(bytes, *header);
  if (!samples) return fail(samples.error());
  DecodedWav out;
  out.sample_rate = header->sample_rate;
  const std::size_t channels = header->channels;
  if (channels == 1) {
    out.samples = std::move(*samples);
    return out;
  }
  // An incomplete last frame is dropped.
  const std::size_t frames = samples->size() / channels;
  out.samples.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += (*samples)[f * channels + c];
    out.samples.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
  }
  return out;
}

std::vector<Samples> simple_chunk_audio(std::span<const std::int16_t> samples, std::uint32_t seconds,
                                        std::uint32_t sample_rate) {
  const std::size_t chunk = static_cast<std::size_t>(seconds) * sample_rate;
  const std::size_t tail = static_cast<std::size_t>(kTailSeconds) * sample_rate;
  std::vector<Samples> pieces;
  if (chunk == 0 || samples.size() <= chunk) {
    pieces.emplace_back(samples.begin(), samples.end());
    return pieces;
  }
  std::size_t pos = 0;
  while (samples.size() - pos >= chunk + tail) {
    pieces.emplace_back(samples.begin() + pos, samples.begin() + pos + chunk);
    pos += chunk;
  }
  pieces.emplace_back(samples.begin() + pos, samples.end());
  return pieces;
}

std::string simple_merge_transcriptions(std::vector<std::pair<std::uint32_t, std::string>> pieces) {
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return std::move(pieces.front().second);
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string result;
  for (const auto& [index, text] : pieces) {
    std::string_view t = trim_unicode(text);
    if (t.empty()) continue;
    if (!result.empty() && !ends_with_break(result) && has_ascii_letter(t)) result.push_back(' ');
    result.append(t);
  }
  return result;
}

Samples resample_audio(std::span<const std::int16_t> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0 || samples.empty()) {
    return {samples.begin(), samples.end()};
  }
  const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const auto capacity = static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) / ratio));
  Samples out(capacity);
  if (to_rate < from_rate) {
    // Plain decimation would fold everything above the new Nyquist frequency
    // back into the speech band.
    std::size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = soxr_oneshot(from_rate, to_rate, 1, samples.data(), samples.size(), nullptr,
                                      out.data(), out.size(), &done, &io, &quality, nullptr);
    // A handful of samples is shorter than the filter: it would give nothing
    // back, so such input is interpolated instead of lost.
    if (error == nullptr && done > 0) {
      out.resize(done);
      return out;
    }
    out.assign(capacity, 0);
  }
  const std::size_t n = samples.size();
  std::size_t written = 0;
  for (std::size_t j = 0; j < capacity; ++j) {
    double position = ratio * static_cast<double>(j);
    auto i = static_cast<std::size_t>(std::floor(position));
    double f = position - static_cast<double>(i);
    if (i + 1 < n) {
      double v = samples[i] * (1.0 - f) + samples[i + 1] * f;
      v = std::clamp(std::round(v), -32768.0, 32767.0);
      out[written++] = static_cast<std::int16_t>(v);
    } else if (i < n) {
      out[written++] = samples[i];
    }
  }
  out.resize(written);
  return out;
}

}  // namespace audio_utils
