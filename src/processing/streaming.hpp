#pragma once
// The live recognition of a streaming recording: the selected service's
// stream is opened, the captured 48 kHz audio goes out as 16 kHz chunks at a
// steady pace while the service's events are read, and after the stop signal
// the rest is sent, flushed and the final text awaited. Every wait runs on the
// given clock; every failure carries the audio read so far for a retry.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/recognition_session.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "config/store/app_state.hpp"
#include "recording/recording_context.hpp"
#include "rt/clock.hpp"

namespace processing {

struct CloudStreamingResult {
  std::string text;
  std::string trigger_source;
  std::vector<std::int16_t> samples;  // 48 kHz
  std::uint64_t final_wait_ms = 0;
  std::optional<std::uint64_t> server_timing;
  std::optional<std::pair<std::string, std::string>> ai_correction_texts;
  std::optional<std::string> session_id;
};

// What a failed streaming recognition leaves the recording flow to act on; it
// branches on the kind, never on the message's wording.
enum class StreamFailureKind : std::uint8_t {
  Failed,        // the message is shown (as a member card when it is one of the member service's)
  SignInNeeded,  // the member service had no signed-in session to connect with
};

struct CloudStreamingFailure {
  std::string message;  // ready to show
  std::vector<std::int16_t> samples;
  StreamFailureKind kind = StreamFailureKind::Failed;
  // What the service's client read of a failed connect (a refused
  // membership shows its card); the session's later failures are Provider.
  asr::SpeechFailure::Kind speech = asr::SpeechFailure::Kind::Provider;
};

using StreamingOutcome = std::expected<CloudStreamingResult, CloudStreamingFailure>;

// Which service's events are read while recording, and with which texts.
enum class DrainKind { None, Soniox, ElevenLabs, OpenAiRealtime, FunAsr, Member };

struct DrainMessages {
  std::string_view keepalive_zh, keepalive_en;
  std::string_view read_zh, read_en;
  std::string_view ended_zh, ended_en;
  std::string_view error_zh, error_en;
};
const DrainMessages& drain_messages(DrainKind kind);

// Reads the service's events for `duration`: keepalives, partial texts
// consumed (the latest non-blank one kept in `latest` when given); a final
// text or an error ends the session with its message. The failure's kind is
// what was read: a broken read or keepalive the network, an error event its own.
asr::SpeechResult<void> drain_asr_events(asr::AsrStream& stream, const DrainMessages& messages, rt::Clock& clock,
                        rt::Duration duration, std::stop_token stop, std::string* latest = nullptr);
asr::SpeechResult<void> drain_asr_events_for_kind(asr::AsrStream& stream, DrainKind kind, rt::Clock& clock, rt::Duration duration,
                                 std::stop_token stop);

// Every cloud stream gives up a blocked write after its own limit (10 s, the
// websocket streams' write limit; Volcengine only queues), which is how a
// send stays within the 15 s the path allows; a send that failed after that
// long is reported as timed out.
inline constexpr auto kStreamWriteLimit = std::chrono::seconds(10);
inline constexpr std::string_view kSendAudioTimedOut = "Sending audio timed out. Check your network connection";
asr::SpeechResult<void> send_audio_with_timeout(asr::AsrStream& stream, std::span<const std::int16_t> samples, rt::Clock& clock);

struct OpenedStream {
  asr::AsrStreamPtr stream;
  DrainKind drain = DrainKind::None;
  std::size_t chunk_samples = 9600;  // 200 ms at 48 kHz
};
// Why a stream could not be opened.
struct ConnectFailure {
  StreamFailureKind kind = StreamFailureKind::Failed;
  std::string message;  // ready to show
  asr::SpeechFailure::Kind speech = asr::SpeechFailure::Kind::Provider;
};
using ConnectResult = std::expected<OpenedStream, ConnectFailure>;
inline std::unexpected<ConnectFailure> connect_failed(std::string message,
                                                      StreamFailureKind kind = StreamFailureKind::Failed,
                                                      asr::SpeechFailure::Kind speech = asr::SpeechFailure::Kind::Provider) {
  return std::unexpected(ConnectFailure{kind, std::move(message), speech});
}

// Opens the provider's stream.
using StreamConnector = std::function<ConnectResult(const recording::StreamingAsrConfig&, std::stop_token)>;

struct StreamingLoopInputs {
  recording::StreamingAsrConfig config;
  audio_thread::ChunkReceiver chunks;
  std::shared_ptr<recording::StopSignal> stop_signal;
  config::Cell<std::vector<std::int16_t>> last_samples;
};

inline constexpr auto kFinalWait = std::chrono::seconds(30);
inline constexpr std::string_view kCloudTimedOut = "Cloud transcription timed out";

// After the flush: the session's final text within kFinalWait, partial texts
// skipped. The error is the message to show (time-out, failed read, error
// event). The stream stays open either way.
asr::SpeechResult<std::string> await_final_text(asr::AsrStream& stream, rt::Clock& clock, std::stop_token stop);
// The same, with each failed read's kind as the session read it.
asr::SpeechResult<std::string> await_final_text(asr::TypedAsrStream& stream, rt::Clock& clock, std::stop_token stop);

// At least 1 s of 48 kHz audio whose peak stays below 10.
bool is_near_silent(std::span<const std::int16_t> samples);
// Aliyun guesses words into a near-silent recording; such a text is dropped.
std::string aliyun_result_text_for_audio(std::string_view provider, std::string text, bool near_silent);

StreamingOutcome process_cloud_asr_streaming(rt::Clock& clock, const StreamConnector& connect, StreamingLoopInputs in,
                                             std::stop_token stop = {});

// Every chunk still queued, concatenated.
std::vector<std::int16_t> drain_audio_rx(const audio_thread::ChunkReceiver& chunks);

}  // namespace processing
