#pragma once
// Recognition of a finished recording by one cloud service, for the batch
// path, the retry of a stored recording and the benchmark. Each function
// converts the audio to what its service takes, talks to the service and
// returns the text or a message ready to show. Every wait runs on the given
// clock and ends early when `stop` is requested.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/recognition_session.hpp"
#include "asr/speech_failure.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/companion_records.hpp"
#include "config/store/asr_accessors.hpp"
#include "rt/clock.hpp"

namespace processing {

// --- services driven over a realtime websocket session ---

// The realtime services' failures carry the kind their connection, sends and
// events were read as.
asr::SpeechResult<std::string> process_audio_with_soniox_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                  std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                  const config::SonioxAsrConfig& soniox,
                                                  std::span<const std::string> terms, rt::Clock& clock,
                                                  std::stop_token stop = {});

// The model "scribe_v2" goes to the single-request service instead.
asr::SpeechResult<std::string> process_audio_with_elevenlabs_realtime_asr(const asr::cloud::CloudServices& cloud, std::span<const std::int16_t> samples,
                                                               std::uint32_t sample_rate,
                                                               const config::ElevenLabsAsrConfig& elevenlabs,
                                                               const std::optional<std::string>& language,
                                                               std::span<const std::string> terms, rt::Clock& clock,
                                                               std::stop_token stop = {});

asr::SpeechResult<std::string> process_audio_with_openai_realtime_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                           std::span<const std::int16_t> samples,
                                                           std::uint32_t sample_rate,
                                                           const config::OpenAiRealtimeAsrConfig& openai,
                                                           rt::Clock& clock, std::stop_token stop = {});

// Paced replays: pieces of 200 ms resampled to 16 kHz, each followed by the
// rest of its 200 ms spent reading the service's events. They return the
// number of 16 kHz samples sent; the stream stays open.
Result<std::size_t> send_soniox_audio_in_realtime_pace(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                       std::uint32_t sample_rate, rt::Clock& clock,
                                                       std::stop_token stop = {});
Result<std::size_t> send_elevenlabs_audio_in_realtime_pace(asr::AsrStream& stream,
                                                           std::span<const std::int16_t> samples,
                                                           std::uint32_t sample_rate, rt::Clock& clock,
                                                           std::stop_token stop = {});
Result<std::size_t> send_openai_realtime_audio_in_realtime_pace(asr::AsrStream& stream,
                                                                std::span<const std::int16_t> samples,
                                                                std::uint32_t sample_rate, rt::Clock& clock,
                                                                std::stop_token stop = {});
// The benchmark's send: every piece back to back, then flush.
Result<std::size_t> send_benchmark_audio_to_stream(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                   std::uint32_t sample_rate);

// --- services answering one request ---
// Their failures carry the kind their client read.

asr::SpeechResult<std::string> process_audio_with_mimo_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                const config::MimoAsrConfig& mimo, rt::Clock& clock,
                                                std::stop_token stop = {});

asr::SpeechResult<std::string> process_audio_with_stepfun_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                   std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                   const config::StepFunAsrConfig& stepfun,
                                                   std::span<const std::string> terms, rt::Clock& clock,
                                                   std::stop_token stop = {});

// `samples` at 48 kHz; `terms` the dictionary's hotword terms (the target of
// a correction rule, not the misheard text). A failure has the kind its
// session read.
asr::SpeechResult<std::string> process_audio_with_volcengine_asr(const asr::cloud::CloudServices& cloud, const config::VolcengineAuth& auth,
                                                      std::span<const std::int16_t> samples,
                                                      std::span<const std::string> terms,
                                                      std::string_view model, rt::Clock& clock,
                                                      std::stop_token stop = {});
// How long it waits for Volcengine's final text after sending this many
// 16 kHz samples.
rt::Duration volcengine_final_wait(std::size_t samples_16k);

// `samples` at 48 kHz; `vad` selects server-side voice-activity detection for
// the realtime models, whose failures have the kind their sessions read. A
// Flash model answers one request, its failures the service's.
asr::SpeechResult<std::string> process_audio_with_aliyun_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                  std::span<const std::int16_t> samples, std::string_view api_key,
                                                  std::string_view model, const std::optional<std::string>& endpoint,
                                                  std::span<const config::DictionaryEntry> dictionary,
                                                  std::span<const std::string> terms, bool vad, rt::Clock& clock,
                                                  std::stop_token stop = {});

// The pause after a chunk of `samples` (16 kHz) replayed into an Aliyun
// realtime session: the chunk's audio time at `replay_speed`, or the time its
// base64 text takes at the upload cap, whichever is longer, at least 1 ms.
rt::Duration aliyun_realtime_retry_chunk_delay(std::size_t samples, double replay_speed, double upload_bytes_per_sec);

asr::SpeechResult<std::string> process_audio_with_custom_openai_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                         std::span<const std::int16_t> samples,
                                                         const config::CustomAsrProviderConfig& provider,
                                                         std::uint32_t sample_rate, rt::Clock& clock,
                                                         std::stop_token stop = {});

}  // namespace processing
