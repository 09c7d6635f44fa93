#pragma once
// The maker's member speech service: a short-lived speech token from the
// maker's API, a websocket that confirms the connection, takes a config
// message and says when it is ready, then audio in, partial and final texts
// out (the final one with the service's own AI-corrected text and its model
// time). Used as a streaming session and for whole recordings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "asr/cloud/member_correction_options.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::quenlark_member_asr {

using CorrectionTexts = std::pair<std::string, std::string>;

// The member session token of the signed-in user, as the account subsystem
// hands it out: the token, or an error ("NOT_LOGGED_IN" when signed out).
using SessionTokenSource = std::function<Result<std::string>()>;

// --- Speech token ---

struct TokenResponse {
  std::string token;
  std::optional<std::string> wsUrl;
  std::optional<std::string> traceId;
};

inline constexpr std::string_view kTokenPath = "/v1/speech/token";

// POST {api base}/v1/speech/token with the session token; the trimmed model
// as the body's only key (no body when blank), the trimmed trace id as
// "X-Trace-ID" (none when blank).
net::HttpRequest build_token_request(std::string url, std::string_view session_token, std::string_view model,
                                            std::string_view trace_id);
// A refused token request, read once from its status and the service's
// "error" code: an expired sign-in (401), a refused membership or a used-up
// quota (403 with its code), a rate limit (429), else the service's error.
SpeechFailure token_http_failure(std::uint16_t status, std::string_view body);
// The text of a failure as the member service's paths log and record it: a
// membership failure led by its code word ("AUTH_EXPIRED: ...",
// "MEMBER_ERROR: ...", "QUOTA_EXCEEDED: ..."), any other its message.
std::string coded_text(const SpeechFailure& failure);
// coded_text(token_http_failure(status, body)).
std::string format_token_http_error(std::uint16_t status, std::string_view body);
// Every websocket address is used over TLS: ws, http and https become wss;
// then rewritten as below.
std::string normalize_member_ws_url(const ServiceEndpoints& endpoints, std::string_view url);
// A websocket host on the international edition's domain other than the API's
// own host is replaced by the API's host.
std::string rewrite_member_ws_host(const ServiceEndpoints& endpoints, std::string_view url);

struct SpeechToken {
  std::string ws_url;
  std::optional<std::string> trace_id;
};
// The token request, with one retry on fresh HTTP clients after a transport
// failure worth it.
SpeechResult<SpeechToken> request_speech_token(const CloudServices& cloud, std::string_view session_token,
                                         std::string_view model, std::string_view trace_id);

// --- Messages ---

struct WsTimings {
  std::optional<std::uint64_t> modelMs;
};
struct WsMessage {
  std::string type;
  std::optional<std::string> text;
  std::optional<bool> isFinal;
  std::optional<std::string> originalText;
  std::optional<std::string> correctedText;
  std::optional<std::string> sessionId;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<WsTimings> timings;

  bool is_final() const { return isFinal.value_or(false); }
  std::optional<std::uint64_t> model_ms() const { return timings ? timings->modelMs : std::nullopt; }
  // (text before correction, corrected text) when the message has both.
  std::optional<CorrectionTexts> ai_correction_texts() const;
};
Result<WsMessage> parse_ws_message(std::string_view text);

enum class MemberReadiness { Buffering, Ready };
std::string_view readiness_name(MemberReadiness readiness);

// A readiness, nothing (keep waiting) or the error that ends the wait.
SpeechResult<std::optional<MemberReadiness>> readiness_from_ws_message(const ws_proxy::WsMessage& message,
                                                                 bool buffering_counts);

// --- Handshake ---

inline constexpr auto kConfirmationTimeout = std::chrono::seconds(10);
inline constexpr auto kReadinessTimeout = std::chrono::seconds(10);
inline constexpr auto kSendTimeout = std::chrono::seconds(10);
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);
inline constexpr std::size_t kMaxConfigBytes = 245760;

struct HandshakeInputs {
  std::string session_token;
  std::optional<std::string> hotwords;
  std::optional<std::string> language;
  std::optional<MemberCorrectionSessionOptions> correction;
  std::string model;
  std::string trace_id;
};
struct HandshakeResult {
  std::optional<std::string> session_id;
  std::unique_ptr<ws_proxy::ProxyWsStream> ws;
  MemberReadiness readiness = MemberReadiness::Ready;
};
// The config message as sent (hotwords dropped when the whole is too large)
// and what it carries.
struct ConfigMessageText {
  std::string text;
  bool has_hotwords = false;
  bool has_language = false;
  bool has_member_correction = false;
};
Result<ConfigMessageText> build_config_message(const HandshakeInputs& inputs);
// Token, websocket (two attempts within 30 s, a new token each), connection
// confirmation (10 s), config message, readiness (10 s). Times run on the
// network's clock.
SpeechResult<HandshakeResult> handshake(const CloudServices& cloud, const HandshakeInputs& inputs);

// --- The streaming session ---

inline constexpr std::string_view kServiceName = "Member ASR";

class QuenlarkMemberAsrStream final : public AsrStream {
 public:
  static SpeechResult<std::unique_ptr<QuenlarkMemberAsrStream>> connect(
      const CloudServices& cloud, std::string_view session_token, const std::optional<std::string>& hotwords,
      const std::optional<std::string>& language, const std::optional<MemberCorrectionSessionOptions>& correction,
      std::string_view model);
  ~QuenlarkMemberAsrStream() override;

  // One binary frame per call, an empty one included.
  Status send_audio(std::span<const std::int16_t> samples) override;
  // {"type":"end"}
  Status flush() override;
  // Failures come as AsrEvent::Error; no time limit of its own.
  Result<AsrEvent> next_event(std::stop_token stop = {}) override;
  std::optional<std::uint64_t> take_server_timing() override { return std::exchange(server_timing_, std::nullopt); }
  std::optional<CorrectionTexts> take_ai_correction_texts() override {
    return std::exchange(correction_texts_, std::nullopt);
  }
  std::optional<std::string_view> session_id() const override;
  // A close frame (1000); never fails.
  Status close() override;

  // Sends a close frame and drops the session (the provider benchmark).
  friend void close_websocket(std::unique_ptr<QuenlarkMemberAsrStream> stream);

 private:
  QuenlarkMemberAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws, rt::Clock& clock,
                          std::optional<std::string> session_id);
  Status send(ws_proxy::WsMessage message, std::string_view zh, std::string_view en);

  std::unique_ptr<ws_proxy::ProxyWsStream> ws_;
  rt::Clock* clock_;
  std::optional<std::uint64_t> server_timing_;
  std::optional<CorrectionTexts> correction_texts_;
  std::optional<std::string> session_id_;
};

void close_websocket(std::unique_ptr<QuenlarkMemberAsrStream> stream);

// --- Whole recordings ---

inline constexpr std::size_t kUploadFrameBytes = 61440;
inline constexpr auto kBufferingReadinessTimeout = std::chrono::seconds(20);
inline constexpr auto kResultTimeout = std::chrono::seconds(60);

struct MemberTranscriptionResult {
  std::uint64_t result_wait_ms = 0;
  std::optional<std::uint64_t> server_model_ms;
  std::string text;
  std::optional<CorrectionTexts> ai_correction_texts;
  std::optional<std::string> session_id;
};

class QuenlarkMemberAsrAdapter {
 public:
  // `audio`: 16 kHz mono 16-bit little-endian PCM bytes.
  static SpeechResult<MemberTranscriptionResult> transcribe_with_model_session_options_and_timings(
      const CloudServices& cloud, std::string_view session_token, std::string_view audio, std::string_view model,
      const std::optional<std::string>& hotwords, const std::optional<std::string>& language,
      const std::optional<MemberCorrectionSessionOptions>& correction);
};

// The streaming session with the session token of `token`.
SpeechResult<AsrStreamPtr> connect_from_config(const CloudServices& cloud, const SessionTokenSource& token,
                                         std::string_view model,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& hotwords,
                                         const std::optional<MemberCorrectionSessionOptions>& correction);

}  // namespace asr::cloud::quenlark_member_asr
