#pragma once
// Soniox realtime recognition over a websocket: the session opens with one
// configuration message that carries the key, model, audio format, language
// hint and context terms; audio goes up as binary PCM; the service answers
// with token lists whose final tokens are kept once and whose other tokens
// count only for the reply that carries them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/client_common.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::soniox_asr {

inline constexpr std::string_view kServiceName = "Soniox ASR";
inline constexpr std::string_view kDefaultModel = "stt-rt-v5";
inline constexpr std::size_t kMaxContextTerms = 500;
inline constexpr std::size_t kMaxContextChars = 10000;
inline constexpr std::string_view kStreamClosed = "Soniox ASR stream is closed";
// 200 ms of silence sent before finalising, so the last word is not cut.
inline constexpr std::size_t kFlushSilenceSamples = 3200;

// The first message of a session.
struct SonioxConfig {
  std::string api_key;
  std::string model;
  std::optional<std::vector<std::string>> language_hints;
  std::optional<std::vector<std::string>> context_terms;
  // Compact JSON in the service's key order.
  std::string to_json() const;
};

struct SonioxToken {
  std::string text;
  bool is_final = false;
};

// One reply of the service.
struct SonioxResponse {
  std::vector<SonioxToken> tokens;
  bool finished = false;
  std::optional<std::string> error_code;  // any JSON value, as text; blank is none
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
  std::optional<std::string> more_info;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> final_audio_proc_ms;
  std::optional<std::uint64_t> total_audio_proc_ms;

  static Result<SonioxResponse> parse(std::string_view text);
};

// The language hint: "zh" for zh-CN or zh_cn; none for blank or "auto".
std::optional<std::string> soniox_language_hint(const std::optional<std::string>& language);
SonioxConfig build_soniox_config_with_terms(std::string_view api_key, std::string_view model,
                                            const std::optional<std::string>& language,
                                            std::span<const std::string> terms);
// The handshake request (the key travels in the configuration, not here).
Result<ws_proxy::WsRequest> build_soniox_connect_request(std::string_view endpoint);

// The text a session has gathered from its replies.
struct SonioxTranscript {
  std::string committed_text;  // every final token so far, in arrival order
  std::string last_partial;
  bool closed = false;
};
// What one reply means: an event, or none when it changes nothing.
std::optional<AsrEvent> response_to_event(SonioxTranscript& transcript, const SonioxResponse& response);

// One live session. Driven by one thread at a time.
class SonioxAsrStream final : public AsrStream {
 public:
  // Opens a session (endpoint and model may be blank: the defaults). Callers
  // check beforehand that there is a key.
  static asr::SpeechResult<std::unique_ptr<SonioxAsrStream>> connect_with_terms(const CloudServices& cloud,
                                                                     std::string_view api_key,
                                                                     std::string_view endpoint,
                                                                     std::string_view model,
                                                                     std::optional<std::string> language,
                                                                     std::span<const std::string> terms,
                                                                     std::stop_token stop = {});
  static asr::SpeechResult<std::unique_ptr<SonioxAsrStream>> connect(const CloudServices& cloud, std::string_view api_key,
                                                          std::string_view endpoint,
                                                          std::string_view model,
                                                          std::optional<std::string> language);

  explicit SonioxAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws);
  ~SonioxAsrStream() override;

  Status send_audio(std::span<const std::int16_t> samples) override;
  Status flush() override;
  Status keepalive_if_idle(std::chrono::nanoseconds idle_for) override;
  // Failures of the service come as AsrEvent::Error; only a stop request
  // fails (kStoppedMessage), and it takes no reply off the connection.
  Result<AsrEvent> next_event(std::stop_token stop = {}) override;
  Status close() override;

  std::optional<AsrEvent> response_to_event(const SonioxResponse& response);
  bool closed() const { return transcript_.closed; }

 private:
  Status send(ws_proxy::WsMessage message, const MessagePair& timed_out, const MessagePair& failed);

  std::unique_ptr<ws_proxy::ProxyWsStream> ws_;
  SonioxTranscript transcript_;
  rt::TimePoint last_activity_;
};

}  // namespace asr::cloud::soniox_asr
