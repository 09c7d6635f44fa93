#include "processing/provider_batch.hpp"

#include <algorithm>
#include <string_view>

#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "processing/final_wait.hpp"
#include "processing/streaming.hpp"

using localized::format_localized;

// Services recognised over a realtime session: the recording is played into
// the session at the pace it was spoken, then flushed, then the final text is
// awaited.

namespace processing {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kServiceRate = 16000;
constexpr auto kPiece = 200ms;
constexpr auto kTailDrain = 10ms;

// The Soniox replay serves the benchmark as well, hence its own early-end text.
constexpr std::string_view kSonioxEndedEarly = "Soniox ASR ended before the benchmark audio finished sending";

const DrainMessages& soniox_replay_messages() {
  static const DrainMessages kMessages = [] {
    DrainMessages m = drain_messages(DrainKind::Soniox);
    m.ended_zh = kSonioxEndedEarly;
    m.ended_en = kSonioxEndedEarly;
    return m;
  }();
  return kMessages;
}

std::size_t piece_samples(std::uint32_t sample_rate) { return std::max<std::size_t>(1, sample_rate / 5); }

// Calls `each` with every piece of 200 ms of `samples`, resampled to 16 kHz,
// and whether another piece follows; stops at the first failure.
template <class Error, class Each>
std::expected<std::size_t, Error> for_each_piece(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                 Each each) {
  const std::size_t piece = piece_samples(sample_rate);
  std::size_t sent = 0;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    const auto part = samples.subspan(at, std::min(piece, samples.size() - at));
    auto converted = audio_utils::resample_audio(part, sample_rate, kServiceRate);
    if (auto done = each(std::span<const std::int16_t>(converted), at + piece < samples.size()); !done) {
      return std::unexpected(std::move(done.error()));
    }
    sent += converted.size();
  }
  return sent;
}

asr::SpeechResult<std::size_t> send_in_realtime_pace(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                     std::uint32_t sample_rate, rt::Clock& clock, std::stop_token stop,
                                                     const DrainMessages& messages) {
  // Resampling counts towards a piece's 200 ms: each piece starts where the
  // previous one's drain ended.
  auto started = clock.now();
  const auto stopped = [] { return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::string(asr::kStoppedMessage)); };
  return for_each_piece<asr::SpeechFailure>(
      samples, sample_rate, [&](std::span<const std::int16_t> piece, bool more) -> asr::SpeechResult<void> {
    if (stop.stop_requested()) return stopped();
    if (!piece.empty()) {
      if (auto sent = send_audio_with_timeout(stream, piece, clock); !sent) return sent;
    }
    const auto spent = clock.now() - started;
    const rt::Duration rest = more ? std::max<rt::Duration>(rt::Duration::zero(), kPiece - spent) : kTailDrain;
    if (auto drained = drain_asr_events(stream, messages, clock, rest, stop); !drained) return drained;
    if (stop.stop_requested()) return stopped();
    started = clock.now();
    return {};
  });
}

std::optional<std::string> trimmed_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto trimmed = unicode_text::trim(*key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? std::string(unicode_text::trim(*text)) : std::string();
}

std::vector<std::int16_t> to_service_rate(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                          std::string_view tag) {
  if (sample_rate != kServiceRate) logging::debug("{} Resampling from {}Hz to 16000Hz", tag, sample_rate);
  return audio_utils::resample_audio(samples, sample_rate, kServiceRate);
}

// Replay, flush and the final wait, shared by the three realtime services.
// The recording is converted once, so that piece edges do not each pass
// through the resampler's filter.
asr::SpeechResult<std::string> replay_and_wait(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                               std::uint32_t sample_rate, const DrainMessages& messages,
                                               const FinalWaitTexts& texts, rt::Clock& clock, std::stop_token stop) {
  auto audio = to_service_rate(samples, sample_rate, texts.log_tag);
  auto sent = send_in_realtime_pace(stream, audio, kServiceRate, clock, stop, messages);
  if (!sent) return std::unexpected(std::move(sent.error()));
  logging::debug("{} Sent recorded audio in realtime pace: {} samples at 16kHz", texts.log_tag, *sent);
  // The flush is the last audio sent: failing, the connection did not take it.
  if (auto flushed = stream.flush(); !flushed) {
    return asr::speech_failed(asr::SpeechFailure::Kind::Network, std::move(flushed.error()));
  }
  return wait_for_final_text(stream, texts, kFinalWait, clock, stop);
}

// A setting missing before anything was sent.
std::unexpected<asr::SpeechFailure> unset(std::string_view text) { return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::string(text)); }

const FinalWaitTexts kSonioxWait{"[SonioxASR]", "Soniox ASR timed out", "Soniox ASR error: {}",
                                 "Soniox ASR failed: {}", false, {}, {}};
const FinalWaitTexts kElevenLabsWait{"[ElevenLabsASR]", "ElevenLabs ASR timed out", "ElevenLabs ASR error: {}", "{}",
                                     false, {}, {}};
const FinalWaitTexts kOpenAiWait{"[OpenAIRealtimeASR]", "OpenAI Realtime ASR timed out",
                                 "OpenAI Realtime ASR error: {}", "{}", false, {}, {}};

}  // namespace

asr::SpeechResult<std::string> process_audio_with_soniox_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                  std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                  const config::SonioxAsrConfig& soniox,
                                                  std::span<const std::string> terms, rt::Clock& clock,
                                                  std::stop_token stop) {
  logging::debug("[SonioxASR] Starting ASR transcription");
  auto key = trimmed_key(soniox.api_key);
  if (!key) return unset(config::asr_catalog::kConfigureSonioxKey);
  auto stream = asr::cloud::soniox_asr::SonioxAsrStream::connect_with_terms(
      cloud, *key, trimmed_or_empty(soniox.endpoint), unicode_text::trim(soniox.model), language, terms, stop);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return replay_and_wait(**stream, samples, sample_rate, soniox_replay_messages(), kSonioxWait, clock, stop);
}

asr::SpeechResult<std::string> process_audio_with_elevenlabs_realtime_asr(const asr::cloud::CloudServices& cloud, std::span<const std::int16_t> samples,
                                                               std::uint32_t sample_rate,
                                                               const config::ElevenLabsAsrConfig& elevenlabs,
                                                               const std::optional<std::string>& language,
                                                               std::span<const std::string> terms, rt::Clock& clock,
                                                               std::stop_token stop) {
  namespace el = asr::cloud::elevenlabs_asr;
  const auto model = unicode_text::trim(elevenlabs.model);
  if (model == el::kBatchModel) {
    return el::process_audio_with_elevenlabs_batch_asr(cloud, samples, sample_rate, elevenlabs, language, terms, stop,
                                                       &clock);
  }
  logging::debug("[ElevenLabsASR] Starting ASR transcription");
  auto key = trimmed_key(elevenlabs.api_key);
  if (!key) return unset(el::kMissingApiKey);
  auto stream = el::ElevenLabsAsrStream::connect_with_keyterms(cloud, *key, trimmed_or_empty(elevenlabs.endpoint), model,
                                                               language, terms, stop);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return replay_and_wait(**stream, samples, sample_rate, drain_messages(DrainKind::ElevenLabs), kElevenLabsWait, clock,
                         stop);
}

asr::SpeechResult<std::string> process_audio_with_openai_realtime_asr(const asr::cloud::CloudServices& cloud, const std::optional<std::string>& language,
                                                           std::span<const std::int16_t> samples,
                                                           std::uint32_t sample_rate,
                                                           const config::OpenAiRealtimeAsrConfig& openai,
                                                           rt::Clock& clock, std::stop_token stop) {
  logging::debug("[OpenAIRealtimeASR] Starting ASR transcription");
  auto key = trimmed_key(openai.api_key);
  if (!key) return unset(config::asr_catalog::kConfigureOpenAiKey);
  auto stream = asr::cloud::openai_realtime_asr::OpenAiRealtimeAsrStream::connect(
      cloud, *key, trimmed_or_empty(openai.endpoint), unicode_text::trim(openai.model), language, stop);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return replay_and_wait(**stream, samples, sample_rate, drain_messages(DrainKind::OpenAiRealtime), kOpenAiWait,
                         clock, stop);
}

namespace {

// The benchmark's and the tests' replays pass on the text alone.
Result<std::size_t> as_text(asr::SpeechResult<std::size_t> sent) {
  if (!sent) return fail(std::move(sent.error().message));
  return *sent;
}

}  // namespace

Result<std::size_t> send_soniox_audio_in_realtime_pace(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                       std::uint32_t sample_rate, rt::Clock& clock,
                                                       std::stop_token stop) {
  return as_text(send_in_realtime_pace(stream, samples, sample_rate, clock, std::move(stop), soniox_replay_messages()));
}

Result<std::size_t> send_elevenlabs_audio_in_realtime_pace(asr::AsrStream& stream,
                                                           std::span<const std::int16_t> samples,
                                                           std::uint32_t sample_rate, rt::Clock& clock,
                                                           std::stop_token stop) {
  return as_text(send_in_realtime_pace(stream, samples, sample_rate, clock, std::move(stop),
                               drain_messages(DrainKind::ElevenLabs)));
}

Result<std::size_t> send_openai_realtime_audio_in_realtime_pace(asr::AsrStream& stream,
                                                                std::span<const std::int16_t> samples,
                                                                std::uint32_t sample_rate, rt::Clock& clock,
                                                                std::stop_token stop) {
  return as_text(send_in_realtime_pace(stream, samples, sample_rate, clock, std::move(stop),
                               drain_messages(DrainKind::OpenAiRealtime)));
}

Result<std::size_t> send_benchmark_audio_to_stream(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                   std::uint32_t sample_rate) {
  auto sent = for_each_piece<asr::SpeechFailure>(samples, sample_rate, [&](std::span<const std::int16_t> piece, bool) {
    if (piece.empty()) return asr::SpeechResult<void>{};
    return send_audio_with_timeout(stream, piece, rt::default_clock());
  });
  if (!sent) return fail(std::move(sent.error().message));
  if (auto flushed = stream.flush(); !flushed) {
    return fail(format_localized("结束音频流失败: {}", "Failed to finish audio stream: {}", flushed.error()));
  }
  return *sent;
}

}  // namespace processing
