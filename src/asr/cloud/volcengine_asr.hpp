#pragma once
// Volcengine streaming speech recognition: the credentials, the binary frame
// protocol (gzip-compressed JSON and audio in 12-byte-headed frames), the
// error texts, and the session, whose IO threads alone own the websocket and
// talk to it through two queues.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "base/result.hpp"
#include "config/asr_config.hpp"
#include "config/json_node.hpp"
#include "net/http_client.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::volcengine_asr {

// --- Credentials ---

// An API key, or an App ID with an access token, as the settings name them.
using VolcengineAuth = config::VolcengineAuth;
// "X-Api-Key", or "X-Api-App-Key" and "X-Api-Access-Key".
net::HttpHeaders auth_headers(const VolcengineAuth& auth);

// --- Frames ---

inline constexpr std::uint8_t kConfigRequestType = 1;
inline constexpr std::uint8_t kAudioType = 2;
inline constexpr std::uint8_t kServerErrorType = 15;

// Level-6 gzip of `bytes` in one pass.
std::string gzip_compress(std::string_view bytes);
// Fails with "gzip decompression failed: {}".
Result<std::string> gzip_decompress(std::string_view bytes);

// One client frame: the 4 header bytes, the sequence (negated on the last
// frame), the compressed length and the gzip of `payload`.
std::string build_message(std::uint8_t message_type, std::string_view payload, bool last, std::int32_t sequence);
std::string build_audio_message(std::string_view audio, bool last, std::int32_t sequence);
// The configuration request's JSON body.
std::string build_config_request(bool streaming, const std::optional<std::string>& hotwords);

struct Utterance {
  std::string text;
  std::int32_t start_time = 0;
  std::int32_t end_time = 0;
  bool definite = false;
};
struct AsrResult {
  std::string text;
  std::optional<std::vector<Utterance>> utterances;
};
// Read, not used: the duration comes as a string or as a number.
struct Addition {
  config::json::Node duration;
};
struct ServerResponse {
  std::string reqid;
  std::int32_t code = 0;
  std::string message;
  std::int32_t sequence = 0;
  std::optional<AsrResult> result;
  std::optional<Addition> addition;
  // From the frame header, never from the JSON.
  std::optional<std::int32_t> protocol_sequence;
  bool last_package = false;
};

// One server frame: a response (an acknowledgement for frames too short to
// hold one), or an error text (every error frame, a corrupt payload, bad JSON).
Result<ServerResponse> parse_binary_response(std::string_view bytes);

// --- Error texts ---

inline constexpr std::int32_t kSuccessCode = 20000000;
bool is_success_code(std::int32_t code);

// Whether `text` contains any pattern, ASCII letters in any case.
bool contains_any_ignore_case(std::string_view text, std::span<const std::string_view> patterns);
// A rejected handshake by its status, service headers and body; any other
// failure by what the connect read (a proxy's refusal, a time-out, a failed
// lookup, a reset), never by its words.
std::string format_volcengine_connect_error(const ws_proxy::ConnectError& error);

// Why a session could not be opened: the user's sentence, whether the
// service (or a proxy on the way) refused access with 403, which the
// recording flow says in its own words, and the kind of failure with the
// status of a refused handshake.
struct ConnectFailure {
  std::string message;
  bool access_denied = false;
  SpeechFailure::Kind kind = SpeechFailure::Kind::Provider;
  std::optional<std::uint16_t> status;

  SpeechFailure speech() const { return {kind, status, {}, message}; }
};
ConnectFailure volcengine_connect_failure(const ws_proxy::ConnectError& error);
std::string format_volcengine_business_error_for_user(std::int32_t code, std::string_view message);
std::string volcengine_error_frame_message(std::int32_t code, std::string_view text);

// --- Endpoint ---

inline constexpr std::string_view kNostreamModel = "bigmodel_nostream";
struct VolcengineEndpoint {
  std::string url;
  bool streaming = true;
};
// Exactly "bigmodel_nostream" selects the non-streaming path; every other
// model the streaming one (bigmodel_async).
VolcengineEndpoint endpoint_for_model(const ServiceEndpoints& endpoints, std::string_view model);

// --- The session ---

inline constexpr std::string_view kServiceName = "Volcengine ASR";
inline constexpr auto kReadTimeout = std::chrono::seconds(10);
inline constexpr auto kConfigAckTimeout = std::chrono::seconds(5);
inline constexpr auto kWriteTimeout = std::chrono::seconds(5);
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);
inline constexpr auto kCloseGrace = std::chrono::milliseconds(100);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(15);

class VolcengineAsrStream final : public TypedAsrStream {
 public:
  // Opens the websocket (two attempts within 30 s), starts the IO threads,
  // sends the configuration request and, on the non-streaming endpoint,
  // waits up to 5 s for its acknowledgement. Times run on the default clock.
  static std::expected<std::unique_ptr<VolcengineAsrStream>, ConnectFailure> connect_with_auth(
      const CloudServices& cloud, const VolcengineAuth& auth, const std::string& url,
      std::optional<std::string> hotwords, bool streaming);
  ~VolcengineAsrStream() override;

  SpeechResult<void> send_audio_typed(std::span<const std::int16_t> samples) override;
  SpeechResult<void> flush_typed() override;
  SpeechResult<AsrEvent> next_event_typed(std::stop_token stop = {}) override;
  Status close() override;

  struct Io;

 private:
  VolcengineAsrStream(std::shared_ptr<Io> io, std::string request_id, bool streaming);
  SpeechResult<void> send_frame(std::string_view audio, bool last);
  SpeechResult<void> send_config(const std::optional<std::string>& hotwords);
  SpeechResult<void> wait_for_config_ack();
  void stop_io();

  std::shared_ptr<Io> io_;
  std::string request_id_;
  std::string accumulated_;
  std::int32_t sequence_ = 1;
  bool closed_ = false;
  bool streaming_ = true;
};

// The session for the configured section: credentials, endpoint by model,
// and the hotword document (nothing or empty: none).
Result<AsrStreamPtr> connect_from_config(const CloudServices& cloud, const config::VolcengineAsrConfig& section,
                                         const std::optional<std::string>& hotwords_json);

}  // namespace asr::cloud::volcengine_asr
