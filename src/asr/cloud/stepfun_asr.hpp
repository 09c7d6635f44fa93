#pragma once
// StepFun recognition of a whole recording: one JSON request with the audio
// as base64 PCM, answered as a stream of server-sent events (text deltas,
// then a done event with the final text). The events are read frame by frame
// as the body arrives.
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
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::stepfun_asr {

using asr::cloud::simplified_error;
using asr::cloud::simplified_error_or;

inline constexpr std::string_view kDefaultModel = "stepaudio-2.5-asr";
inline constexpr std::string_view kMissingApiKey = config::asr_catalog::kConfigureStepFunKey;

// The request URL for a base URL (one that already ends in the path stays).
std::string build_stepfun_asr_url(std::string_view base_url);
// The request body; `pcm` is 16 kHz mono 16-bit little-endian audio.
nlohmann::json build_stepfun_asr_payload(std::string_view pcm, std::string_view language, std::string_view model,
                                         std::span<const std::string> hotwords);

struct SseFrame {
  std::string frame;
  std::string rest;  // what follows, with CRLF already made LF
};
// The next complete event of a receive buffer, or none while it is unfinished.
std::optional<SseFrame> take_next_sse_frame(std::string_view buffer);
// One event: an error, none while no final text has come, or the final text.
Result<std::optional<std::string>> apply_stepfun_sse_frame(std::string_view frame, std::string& accumulated);

// Reads a response body (its status already checked) as it arrives. The
// service's error event and an answer that does not parse are Provider
// failures, a body that ends before the final text a Network one.
// Used by one request at a time.
class StepFunSseReader {
 public:
  // `clock` times the log lines' elapsed milliseconds.
  explicit StepFunSseReader(rt::Clock& clock = rt::default_clock());
  // The final text or the failure once the answer is complete; none while
  // it goes on. Nothing more is read after a result.
  std::optional<SpeechResult<std::string>> feed(std::string_view bytes);
  // The body has ended: the last frame (even without its blank line), or the
  // connection-closed failure.
  SpeechResult<std::string> finish();

 private:
  std::optional<SpeechResult<std::string>> take_frames();

  unicode_text::Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::string accumulated_;
  bool first_delta_logged_ = false;
  rt::Clock& clock_;
  rt::TimePoint start_;
};

// One transcription request. Blank endpoint and model take the defaults; the
// language is the configured one ("zh" when it names none).
struct StepFunAsrClient {
  std::string_view api_key;
  std::string_view endpoint;
  std::string_view model;
  std::optional<std::string> language;
  std::string_view pcm;  // 16 kHz mono 16-bit little-endian
  std::span<const std::string> hotwords;
  std::stop_token stop;
  rt::Clock* clock = nullptr;  // of the time limits; the network's when null

  SpeechResult<std::string> transcribe(const CloudServices& cloud) const;
};

}  // namespace asr::cloud::stepfun_asr
