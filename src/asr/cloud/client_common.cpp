#include "asr/cloud/client_common.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "asr/text_util.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"

using localized::fill_placeholder;
using localized::localize_error_message;

namespace asr::cloud {

namespace {

// The shared sentence maker keeps a member prefix glued to the sentence; the
// cloud clients' texts keep one space after it.
std::string simplify(std::string_view raw, std::string_view fallback) {
  std::string text = localize_error_message(raw, fallback);
  if (text == unicode_text::trim(raw)) return text;  // plain text is shown as it stands
  for (std::string_view prefix : kMemberErrorPrefixes) {
    if (text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] != ' ') {
      text.insert(prefix.size(), " ");
      break;
    }
  }
  return text;
}

}  // namespace

std::unexpected<std::string> simplified_error(std::string raw, std::string_view fallback) {
  return fail(simplify(raw, fallback));
}

std::unexpected<std::string> simplified_error_or(std::string_view raw, std::string_view fallback) {
  return fail(simplify(raw, fallback));
}

std::unexpected<std::string> simplified_error(const MessagePair& pair, std::string_view detail) {
  return simplified_error(fill_placeholder(pair.raw, detail), pair.fallback);
}

std::unexpected<std::string> simplified_error_or(const MessagePair& pair) {
  return simplified_error_or(pair.raw, pair.fallback);
}

namespace {

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
  return b.size() >= at + 4 && std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::string trimmed_or(std::string_view text, std::string_view fallback) {
  std::string_view t = unicode_text::trim(text);
  return std::string(t.empty() ? fallback : t);
}

std::string trim_trailing_slashes(std::string_view text) {
  std::string_view t = unicode_text::trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string to_websocket_schemes(std::string url) {
  text_util::replace_all(url, "https://", "wss://");
  text_util::replace_all(url, "http://", "ws://");
  return url;
}

std::string to_http_schemes(std::string url) {
  text_util::replace_all(url, "wss://", "https://");
  text_util::replace_all(url, "ws://", "http://");
  return url;
}

double estimate_wav_or_pcm16_duration_secs(std::span<const std::uint8_t> b) {
  if (b.size() > 43 && tag_at(b, 0, "RIFF") && tag_at(b, 8, "WAVE")) {
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::optional<std::uint64_t> data_size;
    bool have_fmt = false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
      std::uint64_t size = read_u32(b, at + 4);
      std::size_t body = at + 8;
      if (size > b.size() - body) break;
      if (tag_at(b, at, "fmt ") && size >= 16) {
        channels = read_u16(b, body + 2);
        rate = read_u32(b, body + 4);
        bits = read_u16(b, body + 14);
        have_fmt = true;
      } else if (tag_at(b, at, "data")) {
        data_size = size;
      }
      at = body + static_cast<std::size_t>(size) + (size % 2);
    }
    double byte_rate = static_cast<double>(rate) * channels * bits / 8.0;
    if (have_fmt && data_size && byte_rate > 0) return static_cast<double>(*data_size) / byte_rate;
  }
  return static_cast<double>(b.size()) / 32000.0;
}

double estimate_wav_or_pcm16_duration_secs(std::string_view bytes) {
  return estimate_wav_or_pcm16_duration_secs(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t transcription_time_limit_secs(double audio_secs) {
  double limit = std::ceil(2.0 * std::max(audio_secs, 0.0)) + 15.0;
  return static_cast<std::uint64_t>(std::max(limit, 30.0));
}

}  // namespace asr::cloud
