#pragma once
// OpenAI's realtime interface in its transcription-only mode: the session
// waits for "session.created", fixes the audio format, model and language
// with one "session.update" and waits for "session.updated"; audio goes up as
// base64 PCM at 24 kHz, `flush` commits it, and the server answers with
// transcription deltas and one completion event.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/cloud/client_common.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::openai_realtime_asr {

inline constexpr std::string_view kServiceName = "OpenAI Realtime ASR";
inline constexpr std::string_view kDefaultModel = "gpt-realtime-whisper";
inline constexpr std::string_view kStreamClosed = "OpenAI Realtime ASR stream is closed";
inline constexpr std::string_view kSetupErrorTemplate = "OpenAI Realtime ASR error: {}";
inline constexpr std::uint32_t kServiceSampleRate = 24000;
inline constexpr std::chrono::seconds kSetupWait{10};

// The websocket URL for an endpoint: https/http become wss/ws, and the query
// ends with intent=transcription (any "model" and "intent" pairs dropped).
std::string build_openai_realtime_url(std::string_view endpoint);
Result<ws_proxy::WsRequest> build_openai_realtime_connect_request(std::string_view url, std::string_view api_key);
// The "session.update" event as compact JSON.
std::string build_session_update(std::string_view model, const std::optional<std::string>& language);

struct ServerError {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> param;
};

// One message of the service.
struct ServerEvent {
  std::string type;
  std::optional<std::string> transcript;
  std::optional<std::string> delta;
  std::optional<ServerError> error;
};
Result<ServerEvent> parse_server_event(std::string_view text);
// "code: type: message: param=..." of the parts that are not blank, or
// "unknown error".
std::string format_server_error(const std::optional<ServerError>& error);
// The close frame's trimmed reason, or "connection closed".
std::string close_reason(const std::optional<ws_proxy::CloseFrame>& frame);

// What a session has gathered.
struct OpenAiRealtimeTranscript {
  std::string completed_text;
  std::string delta_text;  // every non-blank delta so far
  bool closed = false;
};
// What one message of an open session means: an event, or none to read on.
std::optional<AsrEvent> handle_server_event(OpenAiRealtimeTranscript& transcript, const ServerEvent& event);

// One live session. Driven by one thread at a time.
class OpenAiRealtimeAsrStream final : public AsrStream {
 public:
  // Endpoint and model may be blank (the defaults); callers check the key.
  static asr::SpeechResult<std::unique_ptr<OpenAiRealtimeAsrStream>> connect(const CloudServices& cloud, std::string_view api_key,
                                                                  std::string_view endpoint,
                                                                  std::string_view model,
                                                                  std::optional<std::string> language,
                                                                  std::stop_token stop = {});

  explicit OpenAiRealtimeAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws);
  ~OpenAiRealtimeAsrStream() override;

  // 16 kHz samples; sent resampled to 24 kHz.
  Status send_audio(std::span<const std::int16_t> samples) override;
  // Commits the audio; nothing is sent when no audio went up.
  Status flush() override;
  // Failures of the service come as AsrEvent::Error; only a stop request
  // fails (kStoppedMessage), and it takes no message off the connection.
  Result<AsrEvent> next_event(std::stop_token stop = {}) override;
  Status close() override;

  // Reads until an event of `type` arrives, within one deadline; `timed_out`
  // is the failure when the deadline passes. Used while connecting.
  asr::SpeechResult<void> wait_for_event(std::string_view type, rt::TimePoint deadline, const MessagePair& timed_out,
                        std::stop_token stop = {});
  Status send_client_event(std::string json);

 private:
  std::unique_ptr<ws_proxy::ProxyWsStream> ws_;
  OpenAiRealtimeTranscript transcript_;
  bool audio_sent_ = false;
};

}  // namespace asr::cloud::openai_realtime_asr
