#pragma once
// ElevenLabs speech-to-text: the realtime session over a websocket (settings
// in the URL, the key in a header, audio as JSON chunks with a commit flag,
// committed transcripts joined into the final text) and the batch request for
// a finished recording (one multipart upload, one JSON answer). Both share the
// language and key-term rules, with different limits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/client_common.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "config/asr_catalog.hpp"
#include "config/asr_config.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::elevenlabs_asr {

inline constexpr std::string_view kServiceName = "ElevenLabs ASR";
inline constexpr std::string_view kDefaultRealtimeModel = "scribe_v2_realtime";
// The one model that goes through the batch request.
inline constexpr std::string_view kBatchModel = "scribe_v2";
inline constexpr std::string_view kStreamClosed = "ElevenLabs ASR stream is closed";
inline constexpr std::string_view kMissingApiKey = config::asr_catalog::kConfigureElevenLabsKey;
inline constexpr std::string_view kBatchFileName = "audio.pcm";
inline constexpr std::string_view kBatchMimeType = "application/octet-stream";
inline constexpr std::string_view kBatchFileFormat = "pcm_s16le_16";

// The service's two-or-three-letter language code ("zh" for zh-CN); none for
// blank, "auto" and anything else.
std::optional<std::string> elevenlabs_language_code(const std::optional<std::string>& language);

enum class KeytermMode {
  Realtime,  // at most 50 terms of at most 20 characters
  Batch,     // at most 1000 terms of at most 50 characters
};
// The dictionary terms the service accepts: trimmed, at most five words, none
// of < > [ \ ] { }, no repeats, within the mode's limits.
std::vector<std::string> select_elevenlabs_keyterms(std::span<const std::string> terms, KeytermMode mode);

// --- Realtime ---

std::string build_elevenlabs_realtime_url(std::string_view base, std::string_view model,
                                          const std::optional<std::string>& language,
                                          std::span<const std::string> terms);
Result<ws_proxy::WsRequest> build_elevenlabs_connect_request(std::string_view url, std::string_view api_key);

// One message of the service.
struct ServerEvent {
  std::string message_type;
  std::optional<std::string> text;
  std::optional<std::string> error_type;
  std::optional<std::string> message;
  std::optional<std::string> detail;
};
Result<ServerEvent> parse_server_event(std::string_view text);

// The one message the client sends: a chunk of audio and the commit flag.
std::string input_audio_chunk_json(std::span<const std::int16_t> samples, bool commit);

// What a session has gathered.
struct ElevenLabsTranscript {
  std::string committed_text;  // committed transcripts, joined without separator
  std::string partial_text;    // the last non-blank partial since the last commit
  bool flushed = false;        // from now on a commit ends the session
  bool final_delivered = false;
  bool closed = false;
};
// What one message means: an event, or none to read on.
std::optional<AsrEvent> handle_server_event(ElevenLabsTranscript& transcript, const ServerEvent& event);

// One live session. Driven by one thread at a time.
class ElevenLabsAsrStream final : public AsrStream {
 public:
  // Endpoint and model may be blank (the defaults); callers check the key.
  static asr::SpeechResult<std::unique_ptr<ElevenLabsAsrStream>> connect_with_keyterms(
      const CloudServices& cloud,
      std::string_view api_key, std::string_view endpoint, std::string_view model,
      std::optional<std::string> language, std::span<const std::string> keyterms, std::stop_token stop = {});

  explicit ElevenLabsAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws);
  ~ElevenLabsAsrStream() override;

  // Each chunk goes out one call late, so that the last one carries the commit.
  Status send_audio(std::span<const std::int16_t> samples) override;
  Status flush() override;
  // Failures of the service come as AsrEvent::Error; only a stop request
  // fails (kStoppedMessage), and it takes no message off the connection.
  Result<AsrEvent> next_event(std::stop_token stop = {}) override;
  Status close() override;

  Status send_pending_chunk(bool commit);
  const ElevenLabsTranscript& transcript() const { return transcript_; }

 private:
  std::unique_ptr<ws_proxy::ProxyWsStream> ws_;
  ElevenLabsTranscript transcript_;
  std::optional<std::vector<std::int16_t>> pending_chunk_;
};

// --- Batch ---

// The request URL for an endpoint (the realtime one serves too).
std::string build_elevenlabs_batch_endpoint(const ServiceEndpoints& endpoints, std::string_view endpoint);
using TextFields = std::vector<std::pair<std::string, std::string>>;
TextFields build_elevenlabs_batch_text_fields(std::string_view model, const std::optional<std::string>& language,
                                              std::span<const std::string> keyterms,
                                              const std::optional<std::string>& file_format);
using asr::cloud::estimate_wav_or_pcm16_duration_secs;

struct ElevenLabsBatchAsrClient {
  // One upload; the transcript exactly as received (possibly empty), or a
  // failure with the kind its answer (or its absence) showed. `clock` times
  // the limits (the network's when null).
  static SpeechResult<std::string> transcribe(const CloudServices& cloud, const std::optional<std::string>& language,
                                              std::string audio, std::string_view file_name,
                                              std::string_view mime_type, std::string_view api_key,
                                              std::string_view endpoint, std::string_view model,
                                              std::span<const std::string> keyterms,
                                              const std::optional<std::string>& file_format, std::stop_token stop = {},
                                              rt::Clock* clock = nullptr);
};

// A finished recording (any rate) through the batch request.
SpeechResult<std::string> process_audio_with_elevenlabs_batch_asr(const CloudServices& cloud,
                                                                  std::span<const std::int16_t> samples,
                                                                  std::uint32_t sample_rate,
                                                                  const config::ElevenLabsAsrConfig& config,
                                                                  const std::optional<std::string>& language,
                                                                  std::span<const std::string> keyterms,
                                                                  std::stop_token stop = {}, rt::Clock* clock = nullptr);

}  // namespace asr::cloud::elevenlabs_asr
