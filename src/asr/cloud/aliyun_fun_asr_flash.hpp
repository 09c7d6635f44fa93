#pragma once
// Aliyun Fun-ASR Flash: a whole finished recording recognised in one
// synchronous request to DashScope's multimodal-generation service. The body
// is a chat-style conversation whose last user turn carries the recording as
// a WAV data URL, optionally preceded by the user dictionary as context; the
// transcript may come back in several shapes.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/cloud/client_common.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::aliyun_fun_asr_flash {

using asr::cloud::simplified_error;
using asr::cloud::simplified_error_or;

inline constexpr std::string_view kDefaultModel = "fun-asr-flash-2026-06-15";
// The request always goes to this path of DashScope's HTTP API, whatever
// endpoint the user configured for Aliyun.
inline constexpr std::string_view kFlashPath = "/api/v1/services/aigc/multimodal-generation/generation";
inline constexpr std::size_t kMaxContextTerms = 500;
inline constexpr std::size_t kMaxContextCost = 8000;
// Synchronous recognition takes at most five minutes of audio.
inline constexpr std::uint32_t kMaxAudioSecs = 300;
inline constexpr std::string_view kTooLong =
    "Aliyun Fun-ASR Flash synchronous transcription supports audio up to 5 minutes. Shorten the recording or switch "
    "to a realtime model";

// The request body for a complete WAV file, the model (blank: the default)
// and the dictionary terms. Never fails.
nlohmann::ordered_json build_fun_asr_flash_payload(std::string_view wav, std::string_view model,
                                                   std::span<const std::string> terms);
// The trimmed transcript, or the no-transcript error.
Result<std::string> parse_fun_asr_flash_response(const nlohmann::json& reply);
// The first non-blank string of "text", "content" or "output_text", trimmed.
std::optional<std::string> extract_flash_content_text(const nlohmann::json& value);

struct AliyunFunAsrFlashClient {
  // Mono 16-bit samples at `sample_rate`, sent as 16 kHz WAV; a failure with
  // the kind its answer (or its absence) showed.
  static SpeechResult<std::string> transcribe(const CloudServices& cloud, std::span<const std::int16_t> samples,
                                        std::uint32_t sample_rate,
                                        std::string_view api_key, std::string_view model,
                                        std::span<const std::string> terms, std::stop_token stop = {},
                                        rt::Clock* clock = nullptr);
};

}  // namespace asr::cloud::aliyun_fun_asr_flash
