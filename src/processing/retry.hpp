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

// What the retry talks to: the program's correction core, the real services
// and the recording application's local recogniser, unless a test stands in
// for one. Thread-safe.
class RetryServices {
 public:
  // `corrector`: the program's correction core; none: no provider corrects
  // the new text. `cloud`: where the cloud services are reached.
  explicit RetryServices(std::shared_ptr<const ai::corrector::Corrector> corrector = nullptr,
                         asr::cloud::CloudServices cloud = {})
      : corrector_(std::move(corrector)), cloud_(std::move(cloud)) {}
  virtual ~RetryServices() = default;
  // A cloud recognition other than the member service's; on failure the kind
  // its client read and the raw text (recognise_cloud_retry_plan).
  virtual asr::SpeechResult<std::string> recognise_cloud(const CloudRetryRequest& request) const;
  // The member service's; the raw error text (perhaps "AUTH_EXPIRED:...").
  virtual asr::SpeechResult<CloudText> transcribe_member(const MemberRetryRequest& request) const;
  // The local models; none: the recording application's recogniser.
  virtual std::shared_ptr<asr::AsrAdapter> local() const { return nullptr; }
  // The member service's text correction, through the correction core.
  virtual Result<ai::corrector::CorrectionAnswer> refine_with_member_service(
      const post::MemberRefinementRequest& request, std::stop_token stop) const;
  // The dictionary's hotword terms (load_dictionary_hotword_terms).
  virtual std::vector<std::string> hotword_terms() const;
  const std::shared_ptr<const ai::corrector::Corrector>& corrector() const { return corrector_; }
  const asr::cloud::CloudServices& cloud() const { return cloud_; }

 private:
  std::shared_ptr<const ai::corrector::Corrector> corrector_;
  asr::cloud::CloudServices cloud_;
};

// The whole command: ok once the record was updated (with the new text or
// the error state), else the error text for the front end.
Status retry_transcription(const recording::RecordingApp& app, const RetryServices& services,
                           const std::string& record_id, std::stop_token stop = {});

// The recognition a plan names. `samples` mono at `sample_rate`.
struct RetryRecognitionInputs {
  const config::AppConfig& config;
  std::span<const config::DictionaryEntry> dictionary;
  std::optional<std::string> session_token;
  std::optional<asr::cloud::quenlark_member_asr::MemberCorrectionSessionOptions> member_options;
  RetryAudio audio;
  // Where a long recording's pieces are recognised; none: one after another.
  rt::Runtime* runtime = nullptr;
};
// `local` is the application's local recogniser, used when the services bring none.
RetryRecognition recognise_retry_plan(const retry_asr::RetryAsrPlan& plan, const RetryRecognitionInputs& in,
                                      const RetryServices& services, std::shared_ptr<asr::AsrAdapter> local,
                                      rt::Clock& clock, std::stop_token stop);

// The real cloud recognitions: each service's batch function with the audio
// converted to what it takes.
asr::SpeechResult<std::string> recognise_cloud_retry_plan(const asr::cloud::CloudServices& cloud, const CloudRetryRequest& request);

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
