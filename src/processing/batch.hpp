#pragma once
// Recognition of a finished recording (one that was not streamed while the
// user spoke): the local models in one piece or, from 61 s, in 60 s chunks
// three at a time; a cloud service through its recogniser. The text goes to
// the hand-off; a failure becomes an error record with the audio, the events
// the front end waits for, and the idle state unless a newer recording or an
// undo offer has taken over.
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
#include <vector>

#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "base/edition.hpp"
#include "base/result.hpp"
#include "config/store/app_state.hpp"
#include "recording/recording_context.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

namespace processing {

inline constexpr std::uint32_t kRecordingRate = 48000;
inline constexpr std::uint32_t kChunkSeconds = 60;
// Recordings of at least this many whole seconds are recognised in chunks.
inline constexpr std::uint32_t kChunkedFromSecs = 61;
inline constexpr std::size_t kMaxParallelChunks = 3;

inline constexpr std::string_view kTimedOutMessage = "Transcription timed out. Please try again.";
inline constexpr std::string_view kChunkTimedOut = "Chunk transcription timed out";
// The record's reason when the recording's service is not one the catalogue knows.
inline constexpr std::string_view kMissingCredentialsMessage =
    edition::text("语音识别尚未设置或凭据无效，请检查设置。",
                  "Speech recognition is not configured or credentials are invalid. Check settings.");
inline constexpr std::string_view kCloudFailedZh = "云端转写失败: {}";
inline constexpr std::string_view kCloudFailedEn = "Cloud transcription failed: {}";

// What goes with a recognised text to the handling after recognition. The
// samples are borrowed until the hand-off returns.
struct Handoff {
  rt::TimePoint processing_start;  // on the recording application's clock
  std::span<const std::int16_t> samples;  // the whole recording, mono, 48 kHz
  std::string trigger_source;
  std::string injection_mode;
  // Filled by the member service only.
  std::optional<std::uint64_t> server_timing_ms;
  std::optional<std::pair<std::string, std::string>> ai_correction_texts;
  std::optional<std::string> session_id;
  std::stop_token stop;
};
// Where the recognition paths hand every result of a recording: the handling
// after recognition (`processing::Recognizer`). Thread-safe.
class ResultHandoff {
 public:
  virtual ~ResultHandoff() = default;
  virtual void hand_off(const recording::RecordingApp& app, const asr::AsrEvent& event,
                        const Handoff& handoff) const = 0;
};

// A cloud recognition's text with what the member service adds.
struct CloudText {
  std::string text;
  std::optional<std::uint64_t> server_timing_ms;
  std::optional<std::pair<std::string, std::string>> ai_correction_texts;
  std::optional<std::string> session_id;
};
// What a cloud service's batch recognition is given.
struct CloudRequest {
  std::string_view provider;  // the configured provider id
  const config::AppConfig& config;
  std::span<const std::int16_t> samples;  // mono, 48 kHz
  std::span<const config::DictionaryEntry> dictionary;
  // The dictionary's hotwords, loaded only for a service that takes them.
  std::function<std::vector<std::string>()> hotword_terms;
  rt::Clock& clock;
  std::stop_token stop;
};
// One cloud provider's batch recognition; the error is the service's raw text.
using CloudRecogniser = std::function<Result<CloudText>(const CloudRequest&)>;

struct ProcessingHooks {
  // The handling after recognition; none: the text is logged by length and
  // the state returns to idle.
  const ResultHandoff* results = nullptr;
  // The cloud services' batch recognition (the member service excepted);
  // empty: every cloud provider fails as not available in this build.
  CloudRecogniser recognise_cloud;
  // Where the member service is reached; none: it is not available either.
  const asr::cloud::CloudServices* cloud = nullptr;
};

struct BatchInputs {
  config::AppConfig config;
  std::vector<std::int16_t> samples;  // mono, 48 kHz
  std::vector<config::DictionaryEntry> dictionary;
  std::string trigger_source;
  std::shared_ptr<asr::AsrAdapter> local;
};

// The whole batch path. Every outcome, missing settings included, is handled
// inside; the Status is the shape every processing run answers with.
// `app` may be handed to a notification that outlives the call.
Status process_audio_data(const recording::AppHandle& app, const ProcessingHooks& hooks, BatchInputs in,
                          std::stop_token stop = {});

// Whether the provider id selects the local models.
bool is_local_provider_id(std::string_view provider);

// The engine configuration of a local session for the configured model.
asr::AsrEngineConfig local_engine_config(const config::AppConfig& config);
// Waits for the session's next event under `limit`; `timed_out` tells
// whether the limit (not `stop`) ended the wait.
Result<asr::AsrEvent> next_event_within(asr::AsrStream& session, rt::Clock& clock, rt::Duration limit,
                                        std::stop_token stop, bool& timed_out);

// Time limit of the one-piece local recognition.
std::chrono::seconds single_piece_limit(std::uint32_t duration_secs);
// Time limit of one chunk: twice its whole seconds, at least 30 s.
std::chrono::seconds chunk_limit(std::size_t chunk_samples);

// One chunk recognised in its own local session, bounded by its limit.
Result<std::string> transcribe_chunk(asr::AsrAdapter& adapter, const config::AppConfig& config, std::uint64_t index,
                                     std::span<const std::int16_t> chunk, rt::Clock& clock, std::stop_token stop);

// Every chunk of a long recording, at most three at once as jobs of `runtime`
// (one after another here without one); the merged text, or the first failure
// (by chunk index) with the others stopped.
struct ChunkFailure {
  std::uint64_t index = 0;
  std::string message;
};
std::expected<std::string, ChunkFailure> recognise_in_chunks(asr::AsrAdapter& adapter, const config::AppConfig& config,
                                                             std::span<const std::int16_t> samples, rt::Clock& clock,
                                                             rt::Runtime* runtime, std::stop_token stop);

// The failure flow shared by every path: the record (the session's protected
// one marked failed, else a new error record with the audio), then idle
// unless a newer recording or an undo offer has taken over.
void record_failure_and_go_idle(const recording::RecordingApp& app, std::string_view message,
                                std::span<const std::int16_t> samples, const std::optional<std::string>& provider,
                                const std::optional<std::string>& model);

// Marks the session's protected voice-input record failed; false when there
// was none still processing.
bool finalize_voice_input_record_as_error(const recording::RecordingApp& app, std::string_view message,
                                          const std::optional<std::string>& provider,
                                          const std::optional<std::string>& model);

}  // namespace processing
