#pragma once
// Aliyun DashScope's Qwen realtime speech models over their session event
// protocol (the OpenAI realtime kind): the server announces the session, the
// client configures it, base64 audio travels inside JSON events and the
// server's transcripts come back as events. Also the choice between this
// protocol and Fun-ASR's for a model.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/aliyun_errors.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "base/result.hpp"
#include "config/asr_config.hpp"
#include "config/json_node.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::aliyun_qwen_asr {

// --- Models ---

enum class AliyunRealtimeKind { Qwen, FunAsr };
AliyunRealtimeKind aliyun_realtime_kind_for_model(std::string_view model);
// The trimmed model; blank and "qwen3-asr-flash" become "qwen3-asr-flash-realtime".
std::string normalize_qwen_realtime_model(std::string_view model);

// --- Protocol ---

struct Corpus {
  std::string text;
};
struct InputAudioTranscription {
  std::optional<std::string> language;
  std::optional<Corpus> corpus;
};
struct TurnDetection {
  std::uint32_t silence_duration_ms = 800;
  double threshold = 0.2;
  std::string type = "server_vad";
};
struct SessionConfig {
  std::vector<std::string> modalities{"text"};
  std::string input_audio_format = "pcm";
  std::uint32_t sample_rate = 16000;
  std::optional<InputAudioTranscription> input_audio_transcription;
  std::optional<TurnDetection> turn_detection;  // written as null when off
  std::optional<bool> heartbeat;
};
struct ClientEvent {
  std::string event_id;  // "evt_" and a fresh UUID
  std::string type;
  std::optional<SessionConfig> session;
  std::optional<std::string> audio;  // base64 of little-endian samples
};

ClientEvent session_update_event(const std::optional<std::string>& language_code,
                                 const std::optional<std::string>& corpus, bool server_vad);
ClientEvent append_event(std::span<const std::int16_t> samples);
ClientEvent commit_event();
ClientEvent finish_event();
std::string serialize(const ClientEvent& event);
// Characters of the context text of a session update, for its log line.
std::size_t session_update_corpus_chars_for_log(const ClientEvent& event);

struct ServerError {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> param;
  std::optional<std::string> event_id;
};
struct ServerEvent {
  std::string type;
  std::optional<std::string> event_id;
  std::optional<ServerError> error;
  std::optional<std::string> transcript;
  std::optional<config::json::Node> item;
};

// Strictly, else leniently (any object with a string "type"); fails with
// "Failed to parse server event: {}" and the strict reader's message, which
// also lands in `strict_error` whenever the strict reading failed.
Result<ServerEvent> parse_server_event(std::string_view text, std::string* strict_error = nullptr);
// "type={} bytes={}" (or "type=unparseable bytes={}"): a frame for the log.
std::string summarize_server_event_for_log(std::string_view text);

// --- The session ---

inline constexpr auto kSetupWaitTimeout = std::chrono::seconds(5);
inline constexpr auto kSendTimeout = std::chrono::seconds(10);
inline constexpr auto kReadTimeout = std::chrono::seconds(10);
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);

class AliyunQwenAsrStream final : public TypedAsrStream {
 public:
  // The websocket of `endpoint` with the model in its query (two attempts
  // within 30 s), then the session set-up: session.created within 5 s,
  // session.update, session.updated within 5 s. Times run on the network's
  // clock. A failure has the kind its step read.
  static SpeechResult<std::unique_ptr<AliyunQwenAsrStream>> connect_for_model(const CloudServices& cloud,
                                                                       const std::optional<std::string>& language,
                                                                       const std::optional<std::string>& context,
                                                                       const std::string& api_key,
                                                                       std::string_view endpoint,
                                                                       std::string_view model, bool server_vad);
  ~AliyunQwenAsrStream() override;

  SpeechResult<void> send_audio_typed(std::span<const std::int16_t> samples) override;
  // Commit (without server VAD, after audio) and session.finish.
  SpeechResult<void> flush_typed() override;
  SpeechResult<AsrEvent> next_event_typed(std::stop_token stop = {}) override;
  Status close() override;

 private:
  AliyunQwenAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws, rt::Clock& clock, std::string model,
                      bool server_vad);
  SpeechResult<void> send_event(const ClientEvent& event);
  SpeechResult<void> wait_for_session_created();
  SpeechResult<void> wait_for_session_updated();
  SpeechResult<void> send_session_update(const std::optional<std::string>& language,
                                         const std::optional<std::string>& context);

  std::unique_ptr<ws_proxy::ProxyWsStream> ws_;
  rt::Clock* clock_;
  std::string accumulated_text_;
  std::string model_;
  std::optional<std::string> close_reason_;
  bool closed_ = false;
  bool audio_sent_ = false;
  bool server_vad_ = false;
};

// The realtime session for the configured Aliyun model: Fun-ASR's task
// protocol (with the hotword terms as its vocabulary) or Qwen's session
// protocol. A blank endpoint is the service's default.
Result<AsrStreamPtr> connect_realtime(const CloudServices& cloud, const config::AliyunAsrConfig& section,
                                      const std::optional<std::string>& language,
                                      const std::vector<std::string>& hotword_terms, bool server_vad);

}  // namespace asr::cloud::aliyun_qwen_asr
