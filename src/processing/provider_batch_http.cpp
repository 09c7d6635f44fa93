#include "processing/provider_batch.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "asr/cloud/aliyun_errors.hpp"
#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/aliyun_fun_asr_flash.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "asr/cloud/client_common.hpp"
#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/stepfun_asr.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "processing/streaming.hpp"
#include "recording/recording_helpers.hpp"

using config::aliyun_asr_model_is_realtime;
using config::aliyun_endpoint_for_model;
using recording::aliyun_realtime_retry_session_ranges;

// Services answering one request, and Aliyun, whose realtime models are fed a
// finished recording faster than speech.

namespace processing {

namespace {

using namespace std::chrono_literals;
namespace openai_audio = asr::cloud::openai_audio_asr;
namespace stepfun = asr::cloud::stepfun_asr;
namespace flash = asr::cloud::aliyun_fun_asr_flash;
namespace qwen = asr::cloud::aliyun_qwen_asr;

constexpr std::uint32_t kServiceRate = 16000;
constexpr std::uint32_t kCaptureRate = 48000;

std::string_view aliyun_id() { return config::asr_catalog::id_of(config::asr_catalog::Service::Aliyun); }

constexpr std::string_view kMimoKeyMissing =
    edition::text("请先配置小米 MiMo API Key", "Please configure Xiaomi MiMo API key first");
constexpr std::string_view kMimoTokenPlanKeyMissing =
    edition::text("请先配置小米 MiMo Token Plan API Key", "Please configure Xiaomi MiMo Token Plan API key first");
constexpr std::string_view kCustomKeyMissing =
    edition::text("请在「语音识别」页面填写自定义语音识别服务的 API Key",
                  "Please configure the custom speech recognition provider API key");
constexpr std::string_view kCustomEndpointMissing =
    edition::text("请在「语音识别」页面填写自定义语音识别服务的接口地址",
                  "Please configure the custom speech recognition provider endpoint");
constexpr std::string_view kCustomModelMissing =
    edition::text("请在「语音识别」页面填写自定义语音识别服务的模型名称", "Please add a custom speech recognition model");

// The replay of a finished recording into Aliyun's realtime sessions: one
// speed per attempt, slower after each rate error, and an upload cap that
// keeps the base64 audio under the service's input limit.
constexpr double kReplaySpeeds[] = {35.0, 25.0, 12.0, 6.0};
constexpr double kUploadBytesPerSec = 1'310'720.0;
constexpr std::size_t kFunAsrChunkSamples = 1600;  // 100 ms
constexpr std::size_t kQwenChunkSamples = 6400;    // 400 ms
constexpr auto kPauseBeforeFlush = 20ms;

// A setting missing before anything is sent: the service never answered.
std::unexpected<asr::SpeechFailure> unset(std::string_view text) {
  return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::string(text));
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(unicode_text::trim(*text)) : std::string();
}

double seconds_of(std::size_t samples_16k) { return static_cast<double>(samples_16k) / kServiceRate; }

// The samples at 16 kHz; the conversion is logged under the service's tag.
audio_utils::Samples at_service_rate(std::span<const std::int16_t> samples, std::uint32_t rate, std::string_view tag) {
  if (rate == kServiceRate) return {samples.begin(), samples.end()};
  logging::debug("{} Resampling from {}Hz to 16000Hz", tag, rate);
  return audio_utils::resample_audio(samples, rate, kServiceRate);
}

// The recording as a 16 kHz WAV file for a single-request service.
Result<std::string> wav_at_service_rate(std::span<const std::int16_t> samples, std::uint32_t rate,
                                        std::string_view tag) {
  auto wav = audio_utils::pcm16_to_wav(at_service_rate(samples, rate, tag), kServiceRate);
  if (!wav) return fail(wav.error());
  return std::string(wav->begin(), wav->end());
}

// --- Aliyun realtime replay ---

struct AliyunReplay {
  const asr::cloud::CloudServices& cloud;
  std::string api_key;
  std::string model;  // trimmed
  std::string endpoint;
  const std::optional<std::string>& language;
  std::span<const std::string> terms;
  bool fun_asr = false;
  rt::Clock& clock;
  std::stop_token stop;
};

using AliyunSession = std::unique_ptr<asr::TypedAsrStream>;

asr::SpeechResult<AliyunSession> connect_aliyun_segment(const AliyunReplay& replay, bool session_vad) {
  if (replay.fun_asr) {
    auto stream = asr::cloud::aliyun_fun_asr::AliyunFunAsrRealtimeStream::connect(
        replay.cloud, replay.api_key, replay.endpoint, replay.model, std::vector<std::string>(replay.terms.begin(), replay.terms.end()));
    if (!stream) return std::unexpected(std::move(stream.error()));
    return AliyunSession(std::move(*stream));
  }
  // Qwen sessions take no dictionary context in a replay.
  auto stream = qwen::AliyunQwenAsrStream::connect_for_model(replay.cloud, replay.language, std::nullopt, replay.api_key,
                                                            replay.endpoint, replay.model, session_vad);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return AliyunSession(std::move(*stream));
}

std::unexpected<asr::SpeechFailure> segment_stopped() {
  return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::string(asr::kStoppedMessage));
}

// The segment's text, or its failure with the kind its session read (a rate
// limit is replayed slower).
asr::SpeechResult<std::string> transcribe_aliyun_realtime_segment(const AliyunReplay& replay, std::span<const std::int16_t> segment,
                                                       std::size_t number, std::size_t count, bool session_vad,
                                                       double speed) {
  auto stream = connect_aliyun_segment(replay, session_vad);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::size_t chunk = replay.fun_asr ? kFunAsrChunkSamples : kQwenChunkSamples;
  logging::info("[CloudASR] Sending Aliyun realtime segment {}/{}: {} samples ({:.2f}s), {} chunks, replay_speed={:.1f}x",
                number, count, segment.size(), seconds_of(segment.size()), (segment.size() + chunk - 1) / chunk, speed);
  auto& clock = replay.clock;
  const auto started = clock.now();
  for (std::size_t at = 0; at < segment.size(); at += chunk) {
    auto piece = segment.subspan(at, std::min(chunk, segment.size() - at));
    // A failed send or flush drops the stream; its destructor ends the connection.
    if (auto sent = (*stream)->send_audio_typed(piece); !sent) return std::unexpected(std::move(sent.error()));
    auto pause = aliyun_realtime_retry_chunk_delay(piece.size(), speed, kUploadBytesPerSec);
    if (pause > rt::Duration::zero() && !clock.sleep_until(clock.now() + pause, replay.stop)) return segment_stopped();
  }
  logging::debug("[CloudASR] Aliyun realtime segment {}/{} audio sent in {:.2f}s", number, count,
                 std::chrono::duration<double>(clock.now() - started).count());
  if (!clock.sleep_until(clock.now() + kPauseBeforeFlush, replay.stop)) return segment_stopped();
  if (auto flushed = (*stream)->flush_typed(); !flushed) return std::unexpected(std::move(flushed.error()));
  logging::info("[CloudASR] Aliyun realtime segment {}/{} sent, waiting for final result", number, count);
  const auto waiting = clock.now();
  auto text = await_final_text(**stream, clock, replay.stop);
  auto closed = (*stream)->close();
  if (!closed) {
    // An answer in hand outweighs a failed goodbye.
    logging::warn("[CloudASR] Closing Aliyun realtime segment {}/{} failed: {}", number, count, closed.error());
  }
  if (text) {
    logging::info("[CloudASR] Aliyun realtime segment {}/{} completed in {:.2f}s: {} chars", number, count,
                  std::chrono::duration<double>(clock.now() - waiting).count(), unicode_text::count_chars(*text));
  }
  return text;
}

asr::SpeechResult<std::string> process_audio_with_aliyun_realtime_sessions(const AliyunReplay& replay,
                                                                std::span<const std::int16_t> audio,
                                                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                                                                bool session_vad) {
  std::string merged;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto [start, end] = ranges[i];
    auto segment = audio.subspan(start, end - start);
    for (std::size_t attempt = 0;; ++attempt) {
      const double speed = kReplaySpeeds[attempt];
      auto text = transcribe_aliyun_realtime_segment(replay, segment, i + 1, ranges.size(), session_vad, speed);
      if (text) {
        merged += *text;
        break;
      }
      const bool slower_left = attempt + 1 < std::size(kReplaySpeeds);
      // Only the session's complaint about the pace is helped by a slower
      // replay; a connect refused with 429 carries its HTTP status.
      const bool pace_complaint =
          text.error().kind == asr::SpeechFailure::Kind::RateLimited && !text.error().status.has_value();
      if (!slower_left || replay.stop.stop_requested() || !pace_complaint) {
        return std::unexpected(std::move(text.error()));
      }
      logging::warn("[CloudASR] Aliyun realtime segment {}/{} hit rate limit at {:.1f}x, retrying at {:.1f}x", i + 1,
                    ranges.size(), speed, kReplaySpeeds[attempt + 1]);
    }
  }
  return merged;
}

asr::SpeechResult<std::string> process_audio_with_aliyun_realtime(const AliyunReplay& replay,
                                                                  std::span<const std::int16_t> samples, bool vad) {
  logging::info("[CloudASR] Resampling from {}Hz to 16000Hz", kCaptureRate);
  const audio_utils::Samples audio = audio_utils::resample_audio(samples, kCaptureRate, kServiceRate);
  // Fun-ASR's task protocol has no server-side detection to lean on.
  const bool vad_mode = vad && !replay.fun_asr;
  auto ranges = aliyun_realtime_retry_session_ranges(audio.size(), vad_mode);
  logging::info("[CloudASR] Sending {} samples ({:.2f}s audio) as {} Aliyun realtime session(s), mode={}", audio.size(),
                seconds_of(audio.size()), ranges.size(), vad_mode ? "vad" : "manual");
  auto text = process_audio_with_aliyun_realtime_sessions(replay, audio, ranges, vad_mode);
  const bool near_silent = is_near_silent(samples);
  if (!text && vad_mode && !replay.stop.stop_requested()) {
    logging::warn("[CloudASR] Aliyun VAD session failed, falling back to manual segmented retry: {}",
                  text.error().message);
    text = process_audio_with_aliyun_realtime_sessions(replay, audio,
                                                       aliyun_realtime_retry_session_ranges(audio.size(), false), false);
  }
  if (!text) return text;
  return aliyun_result_text_for_audio(aliyun_id(), std::move(*text), near_silent);
}

}  // namespace

rt::Duration aliyun_realtime_retry_chunk_delay(std::size_t samples, double replay_speed, double upload_bytes_per_sec) {
  if (samples == 0) return rt::Duration::zero();
  const double speed = std::isfinite(replay_speed) && replay_speed > 0 ? replay_speed : 1.0;
  const double audio_secs = static_cast<double>(samples) / kServiceRate / speed;
  // The base64 length of the chunk's bytes, with padding.
  const double base64_bytes = 4.0 * std::ceil(2.0 * static_cast<double>(samples) / 3.0);
  const double upload_secs = std::isfinite(upload_bytes_per_sec) && upload_bytes_per_sec > 0
                                 ? (base64_bytes + 192.0) / upload_bytes_per_sec
                                 : 0.0;
  double secs = std::isnan(audio_secs) ? upload_secs : std::max(audio_secs, upload_secs);
  secs = std::max(secs, 0.001);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
}

asr::SpeechResult<std::string> process_audio_with_mimo_asr(const asr::cloud::CloudServices& cloud,
                                                           const std::optional<std::string>& language,
                                                           std::span<const std::int16_t> samples,
                                                           std::uint32_t sample_rate, const config::MimoAsrConfig& mimo,
                                                           rt::Clock& clock, std::stop_token stop) {
  logging::debug("[MiMoASR] Starting batch ASR transcription");
  auto key = mimo_asr_api_key(mimo);
  if (!key) return unset(mimo_asr_uses_token_plan(mimo) ? kMimoTokenPlanKeyMissing : kMimoKeyMissing);
  auto wav = wav_at_service_rate(samples, sample_rate, "[MiMoASR]");
  if (!wav) return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::move(wav.error()));
  const std::string model = asr::cloud::trimmed_or(mimo.model, config::default_mimo_asr_model());
  const std::string lang = openai_audio::normalize_mimo_language(language);
  openai_audio::OpenAiAudioAsrClient client;
  client.max_base64_bytes = openai_audio::kMimoMaxBase64Bytes;
  client.audio = *wav;
  client.mime_type = "audio/wav";
  client.api_key = unicode_text::trim(*key);
  client.base_url = mimo_asr_endpoint(mimo);
  client.model = model;
  client.language = lang;
  client.provider = config::asr_catalog::id_of(config::asr_catalog::Service::Mimo);
  client.use_bearer = false;  // MiMo takes the key in an "api-key" header
  client.stop = std::move(stop);
  client.clock = &clock;
  return client.transcribe(cloud);
}

asr::SpeechResult<std::string> process_audio_with_stepfun_asr(const asr::cloud::CloudServices& cloud,
                                                              const std::optional<std::string>& language,
                                                              std::span<const std::int16_t> samples,
                                                              std::uint32_t sample_rate,
                                                              const config::StepFunAsrConfig& stepfun,
                                                              std::span<const std::string> terms, rt::Clock& clock,
                                                              std::stop_token stop) {
  logging::debug("[StepFunASR] Starting batch ASR transcription");
  const std::string key = trimmed(stepfun.api_key);
  if (key.empty()) return unset(stepfun::kMissingApiKey);
  const std::string pcm = asr::cloud::pcm16_le_bytes(at_service_rate(samples, sample_rate, "[StepFunASR]"));
  const double audio_secs = static_cast<double>(pcm.size()) / 32000.0;
  logging::info("[StepFunASR] request_start pcm_bytes={} audio_secs={:.2f} hotwords={} timeout_secs={}", pcm.size(),
                audio_secs, terms.size(), asr::cloud::transcription_time_limit_secs(audio_secs));
  const std::string endpoint = trimmed(stepfun.endpoint);
  stepfun::StepFunAsrClient client;
  client.api_key = key;
  client.endpoint = endpoint;
  client.model = stepfun.model;
  client.language = language;
  client.pcm = pcm;
  client.hotwords = terms;
  client.stop = std::move(stop);
  client.clock = &clock;
  return client.transcribe(cloud);
}

asr::SpeechResult<std::string> process_audio_with_aliyun_asr(const asr::cloud::CloudServices& cloud,
                                                             const std::optional<std::string>& language,
                                                             std::span<const std::int16_t> samples,
                                                             std::string_view api_key, std::string_view model,
                                                             const std::optional<std::string>& endpoint,
                                                             std::span<const config::DictionaryEntry> dictionary,
                                                             std::span<const std::string> terms, bool vad,
                                                             rt::Clock& clock, std::stop_token stop) {
  // The dictionary reaches the services as its hotword terms.
  (void)dictionary;
  logging::info("[CloudASR] Starting Aliyun ASR transcription, model={}, mode={}", model, vad ? "vad" : "manual");
  const std::string key(unicode_text::trim(api_key));
  if (key.empty()) return unset(config::asr_catalog::kAliyunKeyMissing);
  const std::string trimmed_model(unicode_text::trim(model));
  if (!aliyun_asr_model_is_realtime(trimmed_model)) {
    logging::info("[CloudASR] Resampling from {}Hz to 16000Hz", kCaptureRate);
    auto text = flash::AliyunFunAsrFlashClient::transcribe(cloud, samples, kCaptureRate, key, trimmed_model, terms,
                                                           std::move(stop), &clock);
    if (!text) return text;
    return aliyun_result_text_for_audio(aliyun_id(), std::move(*text), is_near_silent(samples));
  }
  AliyunReplay replay{cloud,
                      key,
                      trimmed_model,
                      aliyun_endpoint_for_model(endpoint, trimmed_model),
                      language,
                      terms,
                      qwen::aliyun_realtime_kind_for_model(trimmed_model) == qwen::AliyunRealtimeKind::FunAsr,
                      clock,
                      std::move(stop)};
  return process_audio_with_aliyun_realtime(replay, samples, vad);
}

asr::SpeechResult<std::string> process_audio_with_custom_openai_asr(const asr::cloud::CloudServices& cloud,
                                                                    const std::optional<std::string>& language,
                                                                    std::span<const std::int16_t> samples,
                                                                    const config::CustomAsrProviderConfig& provider,
                                                                    std::uint32_t sample_rate, rt::Clock& clock,
                                                                    std::stop_token stop) {
  logging::debug("[CustomOpenAIASR] Starting batch ASR transcription");
  const std::string key = trimmed(provider.api_key);
  if (key.empty()) return unset(kCustomKeyMissing);
  const std::string endpoint = trimmed(provider.endpoint);
  if (endpoint.empty()) return unset(kCustomEndpointMissing);
  std::string model = trimmed(provider.model);
  for (auto it = provider.models.begin(); model.empty() && it != provider.models.end(); ++it) {
    model = unicode_text::trim(*it);
  }
  if (model.empty()) return unset(kCustomModelMissing);
  auto wav = wav_at_service_rate(samples, sample_rate, "[CustomOpenAIASR]");
  if (!wav) return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::move(wav.error()));
  const std::string lang = openai_audio::normalize_custom_openai_language(language);
  openai_audio::OpenAiAudioAsrClient client;
  client.audio = *wav;
  client.mime_type = "audio/wav";
  client.api_key = key;
  client.base_url = endpoint;
  client.model = model;
  client.language = lang;
  client.provider = openai_audio::kCustomProvider;
  client.use_bearer = true;
  client.stop = std::move(stop);
  client.clock = &clock;
  return client.transcribe(cloud);
}

}  // namespace processing
