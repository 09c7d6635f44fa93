#pragma once
// Recognising a stored recording again with the speech service configured
// now ("retry_transcription"): the record and its audio, the plan, the
// recognition by each kind of service (the local models included), then
// either the record's new texts (correction, normalisation) or the
// classified failure with its notification and, unless the record already
// holds a successful transcription, its error state. It touches neither the
// recording state nor the overlay, so it may run while the user records, and
// several retries may run at once.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/corrector.hpp"
#include "asr/cloud/member_correction_options.hpp"
#include "asr/recognition_session.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/history_records.hpp"
#include "post/post_context.hpp"
#include "processing/batch.hpp"
#include "processing/retry_asr.hpp"
#include "recording/recording_context.hpp"
#include "rt/clock.hpp"

namespace processing {

inline constexpr std::string_view kRetryTriggerSource = "retry_voice_input";
inline constexpr std::string_view kTranscriptionsFileNotFound = "Transcriptions file not found";
inline constexpr std::string_view kFailedToReadTranscriptions = "Failed to read transcriptions: {}";
inline constexpr std::string_view kFailedToParseTranscriptions = "Failed to parse transcriptions: {}";
inline constexpr std::string_view kRecordNotFound = "Record not found: {}";
inline constexpr std::string_view kFailedToParseWav = "Failed to parse WAV: {}";
inline constexpr std::string_view kFailedToResample = "Failed to resample: {}";
// Shown in the notification's payload; the front end carries no English twin.
inline constexpr std::string_view kMemberLoginCardMessage = "请先登录后继续使用会员专属模型。";
inline constexpr std::string_view kQuotaCardMessage = "本月语音识别额度已用完，可查看用量详情。";

// A successful recognition of the retry.
struct RetryAsrOutcome {
  std::string text;
  std::optional<std::uint64_t> server_asr_duration_ms;  // member service only
  std::optional<std::uint64_t> server_ai_duration_ms;   // member service only
  std::optional<std::pair<std::string, std::string>> ai_correction_texts;  // (original, corrected)
};
using RetryRecognition = std::expected<RetryAsrOutcome, retry_asr::RetryAsrFailure>;

// The stored recording as its file holds it: mono, any rate.
struct RetryAudio {
  std::span<const std::int16_t> samples;
  std::uint32_t sample_rate = 0;
};

// A cloud recognition other than the member service's.
struct CloudRetryRequest {
  const retry_asr::RetryAsrPlan& plan;
  const config::AppConfig& config;
  std::span<const config::DictionaryEntry> dictionary;
  std::span<const std::string> terms;  // the dictionary's hotword terms
  RetryAudio audio;
  rt::Clock& clock;
  std::stop_token stop;
};

// The member service's recognition of a whole recording.
struct MemberRetryRequest {
  std::string session_token;
  std::string pcm16le;  // 16 kHz, mono, 16-bit little-endian
  std::string model;
  std::optional<std::string> hotwords_json;
  std::optional<std::string> language;
  std::optional<asr::cloud::quenlark_member_asr::MemberCorrectionSessionOptions> correction;
};

using MemberRefinement =
    std::function<Result<ai::corrector::CorrectionAnswer>(const post::MemberRefinementRequest&, std::stop_token)>;

// What the retry talks to. Every member left empty is the real one.
struct RetryHooks {
  // The raw error text on failure; empty: recognise_cloud_retry_plan.
  std::function<Result<std::string>(const CloudRetryRequest&)> recognise_cloud;
  // The raw error text (perhaps "AUTH_EXPIRED:..."); empty: the member adapter.
  std::function<Result<CloudText>(const MemberRetryRequest&)> transcribe_member;
  // The local models; empty: the recording application's recogniser.
  std::shared_ptr<asr::AsrAdapter> local;
  // The member service's text correction; empty: through the correction core.
  MemberRefinement refine_with_member_service;
  // The program's correction core; none: no provider corrects the new text.
  std::shared_ptr<const ai::corrector::Corrector> corrector;
  // The dictionary's hotword terms; empty: load_dictionary_hotword_terms.
  std::function<std::vector<std::string>()> hotword_terms;
};

// The whole command: ok once the record was updated (with the new text or
// the error state), else the error text for the front end.
Status retry_transcription(const recording::RecordingApp& app, const RetryHooks& hooks, const std::string& record_id,
                           std::stop_token stop = {});

// The recognition a plan names. `samples` mono at `sample_rate`.
struct RetryRecognitionInputs {
  const config::AppConfig& config;
  std::span<const config::DictionaryEntry> dictionary;
  std::optional<std::string> session_token;
  std::optional<asr::cloud::quenlark_member_asr::MemberCorrectionSessionOptions> member_options;
  RetryAudio audio;
};
// `local` is the application's local recogniser, used when the hooks bring none.
RetryRecognition recognise_retry_plan(const retry_asr::RetryAsrPlan& plan, const RetryRecognitionInputs& in,
                                      const RetryHooks& hooks, std::shared_ptr<asr::AsrAdapter> local,
                                      rt::Clock& clock, std::stop_token stop);

// The real cloud recognitions: each service's batch function with the audio
// converted to what it takes.
Result<std::string> recognise_cloud_retry_plan(const CloudRetryRequest& request);

// The notification of a failure: the card's type and its payload (JSON text).
struct RetryNotification {
  std::string_view type;
  std::optional<std::string> payload;
};
RetryNotification retry_failure_notification(const retry_asr::RetryAsrFailure& failure);

// Logs, shows the card and, unless `stored_status` is "success", writes the
// error state into the record; ok when the record was written.
Status finalize_retry_failure(const recording::RecordingApp& app, std::string_view stored_status,
                              const std::string& record_id, const retry_asr::RetryAsrFailure& failure);

}  // namespace processing
