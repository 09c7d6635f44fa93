#pragma once
// What every cloud speech client shares: the one place where a client's raw
// failure text becomes the sentence the user reads, small URL and default
// helpers, and the audio durations and time limits of the request-based
// services.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace asr::cloud {

// Turns a client's raw failure text (as a rule the Chinese member of its
// message pair, filled) and the English fallback into the error value the
// user reads. Never fails; the message is never empty for a non-empty fallback.
std::unexpected<std::string> simplified_error(std::string raw, std::string_view fallback);
std::unexpected<std::string> simplified_error_or(std::string_view raw, std::string_view fallback);

// Prefixes of the member service's structured errors; they stay in front of
// the sentence, followed by one space.
inline constexpr std::string_view kMemberErrorPrefixes[] = {"AUTH_EXPIRED:", "MEMBER_ERROR:", "QUOTA_EXCEEDED:"};

// A raw text and its English fallback, as a client's message tables hold them.
struct MessagePair {
  std::string_view raw;
  std::string_view fallback;
};
// `simplified_error` of the raw template with its first "{}" filled.
std::unexpected<std::string> simplified_error(const MessagePair& pair, std::string_view detail);
std::unexpected<std::string> simplified_error_or(const MessagePair& pair);

// The text trimmed, or `fallback` when that leaves nothing (models, endpoints).
std::string trimmed_or(std::string_view text, std::string_view fallback);
// The text trimmed and without trailing "/" characters.
std::string trim_trailing_slashes(std::string_view text);

// Every "https://" made "wss://", then every "http://" made "ws://", and the
// other way round.
std::string to_websocket_schemes(std::string url);
std::string to_http_schemes(std::string url);

// Seconds of audio in a WAV file (its "fmt " and "data" chunks), or, for
// anything else, of raw 16 kHz mono 16-bit PCM.
double estimate_wav_or_pcm16_duration_secs(std::span<const std::uint8_t> bytes);
double estimate_wav_or_pcm16_duration_secs(std::string_view bytes);

// Whole seconds a transcription request may take for `audio_secs` of audio:
// twice the audio plus 15 s, at least 30 s.
std::uint64_t transcription_time_limit_secs(double audio_secs);

}  // namespace asr::cloud
