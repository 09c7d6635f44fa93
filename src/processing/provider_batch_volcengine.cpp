#include "processing/provider_batch.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>
#include <vector>

#include "asr/cloud/hotwords.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/logging.hpp"
#include "processing/final_wait.hpp"

using config::VolcengineAuth;

// Volcengine recognises a finished recording over one session fed as fast as
// it accepts audio: no pacing, since the service takes audio faster than real
// time.

namespace processing {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunkSamples = 8000;  // 0.5 s at 16 kHz
constexpr auto kBeforeFinalPacket = 10ms;
constexpr auto kMinimumWait = 30s;

const FinalWaitTexts kVolcengineWait{"[VolcengineASR]",
                                     "Volcengine transcription timed out",
                                     "Volcengine transcription error: {}",
                                     "Volcengine transcription failed: {}",
                                     true,
                                     "火山引擎转写错误: {}",
                                     "火山引擎转写失败: {}"};

std::optional<std::string> hotwords_of(std::span<const std::string> terms) {
  auto hotwords = asr::cloud::terms_to_hotwords_json(std::vector<std::string>(terms.begin(), terms.end()));
  if (!hotwords) {
    logging::debug("[VolcengineASR] No hotwords (dictionary.md is empty or not found)");
  } else {
    logging::debug("[VolcengineASR] Using {} hotwords for enhanced recognition", terms.size());
  }
  return hotwords;
}

}  // namespace

// A long recording is recognised slower than it is sent: 1.5 times its
// length, at least 30 s.
rt::Duration volcengine_final_wait(std::size_t samples_16k) {
  const double seconds = std::ceil(static_cast<double>(samples_16k) / 16000.0 * 1.5);
  return std::max<rt::Duration>(kMinimumWait, std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

asr::SpeechResult<std::string> process_audio_with_volcengine_asr(const asr::cloud::CloudServices& cloud,
                                                                 const VolcengineAuth& auth,
                                                                 std::span<const std::int16_t> samples,
                                                                 std::span<const std::string> terms,
                                                                 std::string_view model, rt::Clock& clock,
                                                                 std::stop_token stop) {
  namespace volc = asr::cloud::volcengine_asr;
  const auto stopped = [] { return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::string(asr::kStoppedMessage)); };
  logging::debug("[VolcengineASR] Starting Volcengine BigModel ASR transcription with model: {}", model);
  auto hotwords = hotwords_of(terms);
  logging::debug("[VolcengineASR] Resampling from {}Hz to 16000Hz", 48000);
  const auto audio = audio_utils::resample_audio(samples, 48000, 16000);
  const auto endpoint = volc::endpoint_for_model(cloud.endpoints, model);
  auto stream =
      volc::VolcengineAsrStream::connect_with_auth(cloud, auth, endpoint.url, std::move(hotwords), endpoint.streaming);
  if (!stream) return std::unexpected(stream.error().speech());

  const std::size_t n = audio.size();
  logging::info("[VolcengineASR] Sending {} samples ({:.2f}s audio) in {} chunks", n, static_cast<double>(n) / 16000.0,
                (n + kChunkSamples - 1) / kChunkSamples);
  for (std::size_t at = 0; at < n; at += kChunkSamples) {
    if (stop.stop_requested()) return stopped();
    const auto chunk = std::span<const std::int16_t>(audio).subspan(at, std::min(kChunkSamples, n - at));
    if (auto sent = (*stream)->send_audio_typed(chunk); !sent) return std::unexpected(std::move(sent.error()));
    // The stream's writer runs on its own thread; let it take the chunk.
    std::this_thread::yield();
  }
  if (!clock.sleep_until(clock.now() + kBeforeFinalPacket, stop)) return stopped();
  if (auto flushed = (*stream)->flush_typed(); !flushed) return std::unexpected(std::move(flushed.error()));
  logging::info("[VolcengineASR] Audio sent, waiting for transcription result...");
  return wait_for_final_text(**stream, kVolcengineWait, volcengine_final_wait(n), clock, stop);
}

}  // namespace processing
