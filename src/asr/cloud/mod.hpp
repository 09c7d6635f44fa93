#pragma once
// What every cloud speech client shares: the one place where a client's raw
// failure text becomes the sentence the user reads, the message of a session
// that ended before its final text, the built-in service addresses (settings,
// so that tests can point them at loopback), the rule that a key travels only
// encrypted, and the audio helpers of the request-based services.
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

// A streaming session whose connection ended before its final text reports
// this with the service's display name; it is shown as it stands.
inline constexpr std::string_view kClosedBeforeFinalTemplate =
    "{} connection closed before transcription completed. Please try again";
std::string closed_before_final(std::string_view service_name);

// The built-in addresses of the services, used when the user configured none.
struct ServiceHosts {
  std::string soniox_realtime;
  std::string elevenlabs_realtime;
  std::string elevenlabs_batch;
  std::string openai_realtime;
  std::string stepfun_api_base;
  // The Fun-ASR Flash request always goes here, whatever endpoint is set.
  std::string aliyun_flash;

  static ServiceHosts defaults();
};
// A copy of the addresses in force. Thread-safe.
ServiceHosts service_hosts();
// Replaces the addresses (tests point them at loopback servers).
void set_service_hosts(ServiceHosts hosts);

// A key goes out only over https or wss, or to this computer.
inline constexpr std::string_view kInsecureEndpointTemplate =
    "{} endpoint must use https:// or wss:// so that the API key is never sent unencrypted";
// Fails with the message above (service name filled) when `url` may not carry a key.
Status require_secure_endpoint(std::string_view url, std::string_view service_name);

// The text trimmed, or `fallback` when that leaves nothing (models, endpoints).
std::string trimmed_or(std::string_view text, std::string_view fallback);
// The text trimmed and without trailing "/" characters.
std::string trim_trailing_slashes(std::string_view text);

// Every "https://" made "wss://", then every "http://" made "ws://", and the
// other way round.
std::string to_websocket_schemes(std::string url);
std::string to_http_schemes(std::string url);

// 16-bit samples as little-endian bytes, two per sample, in order.
std::string pcm16_le_bytes(std::span<const std::int16_t> samples);

// Seconds of audio in a WAV file (its "fmt " and "data" chunks), or, for
// anything else, of raw 16 kHz mono 16-bit PCM.
double estimate_wav_or_pcm16_duration_secs(std::span<const std::uint8_t> bytes);
double estimate_wav_or_pcm16_duration_secs(std::string_view bytes);

// Whole seconds a transcription request may take for `audio_secs` of audio:
// twice the audio plus 15 s, at least 30 s.
std::uint64_t transcription_time_limit_secs(double audio_secs);

}  // namespace asr::cloud
