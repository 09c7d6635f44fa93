#pragma once
// The recognition-session interface shared by the local models and every cloud
// speech service, and the engine configuration that local sessions start from.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "asr/speech_failure.hpp"
#include "base/result.hpp"

namespace asr {

// What `AsrStream::next_event` yields.
struct AsrEvent {
  // An interim hypothesis; `committed_chars` counts characters (not bytes) at the
  // start of `text` that the service has fixed, 0 when it does not say.
  struct Partial {
    std::string text;
    std::size_t committed_chars = 0;
    bool operator==(const Partial&) const = default;
  };
  // The session's final text (may be empty).
  struct Final {
    std::string text;
    bool operator==(const Final&) const = default;
  };
  // A failure the service reported, or a session that ended before its final
  // text; `message` is meant for the user, `kind` is what the client read of
  // the service's event (a rate limit, say).
  struct Error {
    std::string message;
    SpeechFailure::Kind kind = SpeechFailure::Kind::Provider;
    bool operator==(const Error&) const = default;
  };

  std::variant<Partial, Final, Error> value;

  static AsrEvent partial(std::string text, std::size_t committed_chars) {
    return {Partial{std::move(text), committed_chars}};
  }
  static AsrEvent final_text(std::string text) { return {Final{std::move(text)}}; }
  static AsrEvent error(std::string message, SpeechFailure::Kind kind = SpeechFailure::Kind::Provider) {
    return {Error{std::move(message), kind}};
  }

  bool is_final() const { return std::holds_alternative<Final>(value); }
  const Partial* as_partial() const { return std::get_if<Partial>(&value); }
  const Final* as_final() const { return std::get_if<Final>(&value); }
  const Error* as_error() const { return std::get_if<Error>(&value); }
  bool operator==(const AsrEvent&) const = default;
};

// One live recognition session. Owned by exactly one caller, driven by one
// thread at a time, and may move between threads between calls.
//
// Calling order: send_audio and keepalive_if_idle any number of times, flush,
// next_event until Final, Error or an error result, then (after a Final only)
// take_server_timing, take_ai_correction_texts, session_id, and finally close.
//
// Every blocking call takes a stop token: a stop request ends the wait early
// with an error, which is how a caller's time limit fires while a session waits
// on its service or on a running model.
class AsrStream {
 public:
  virtual ~AsrStream() = default;

  // Appends 16-bit mono samples (cloud sessions: 16 kHz; local sessions: the
  // rate of their engine configuration).
  virtual Status send_audio(std::span<const std::int16_t> samples) = 0;
  // No more audio follows.
  virtual Status flush() = 0;
  // Sends the service's keepalive if nothing was sent for `idle_for`.
  virtual Status keepalive_if_idle(std::chrono::nanoseconds idle_for) {
    (void)idle_for;
    return {};
  }
  // Waits for the next event; no time limit of its own.
  virtual Result<AsrEvent> next_event(std::stop_token stop = {}) = 0;
  // The service's model time in milliseconds sent with the final result, once.
  virtual std::optional<std::uint64_t> take_server_timing() { return std::nullopt; }
  // (text as recognised, text after the service's own correction), once.
  virtual std::optional<std::pair<std::string, std::string>> take_ai_correction_texts() {
    return std::nullopt;
  }
  virtual std::optional<std::string_view> session_id() const { return std::nullopt; }
  // Ends the session and releases its connection and buffers.
  virtual Status close() = 0;
};

using AsrStreamPtr = std::unique_ptr<AsrStream>;

// A session that says what kind of failure each send and read met (its
// connection lost, a time-out, the service's own answer), for the callers
// that decide by it; the interface's forms pass the text on.
class TypedAsrStream : public AsrStream {
 public:
  virtual SpeechResult<void> send_audio_typed(std::span<const std::int16_t> samples) = 0;
  virtual SpeechResult<void> flush_typed() = 0;
  virtual SpeechResult<AsrEvent> next_event_typed(std::stop_token stop = {}) = 0;

  Status send_audio(std::span<const std::int16_t> samples) final { return as_status(send_audio_typed(samples)); }
  Status flush() final { return as_status(flush_typed()); }
  Result<AsrEvent> next_event(std::stop_token stop = {}) final {
    auto event = next_event_typed(std::move(stop));
    if (!event) return std::unexpected(std::move(event.error().message));
    return std::move(*event);
  }

 private:
  static Status as_status(SpeechResult<void> done) {
    if (!done) return std::unexpected(std::move(done.error().message));
    return {};
  }
};

// The error text of a wait that a caller's stop request ended.
inline constexpr std::string_view kStoppedMessage = "Speech recognition was stopped";

// The engine configuration a local session starts from.
struct AsrEngineConfig {
  std::string provider;
  std::string engine;
  std::string model_path;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::uint32_t sample_rate = 16000;
  std::optional<std::uint32_t> intra_threads;
  std::optional<bool> use_coreml;
  std::optional<bool> keep_emotion_tags;
  std::optional<bool> keep_event_tags;
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint;
};

// The configuration of every local recognition: the recording's 48 kHz rate,
// four intra-operator threads, CoreML tried where it exists.
AsrEngineConfig create_asr_config(std::optional<std::string> language, const std::string& model_id);

// Opens local sessions.
class AsrAdapter {
 public:
  virtual ~AsrAdapter() = default;
  virtual Result<AsrStreamPtr> start_stream(const AsrEngineConfig& config) = 0;
};

}  // namespace asr
