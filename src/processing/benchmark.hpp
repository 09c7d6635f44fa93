#pragma once
// The provider benchmark: a short speech clip built into the program is
// recognised by one speech service, with the settings the page passes in
// (not the stored ones), and the time it took is reported against the clip's
// length. It changes nothing in the running program (recording state, history,
// configuration, audio device) and emits nothing, except the sign-in prompt
// when the member service is tested while signed out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "processing/service_runners.hpp"
#include "rt/clock.hpp"

namespace processing {

// The clip's WAV bytes, packed into the program at build time.
std::span<const std::uint8_t> benchmark_audio_wav();

// The clip as the runners take it.
struct BenchmarkAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::vector<std::int16_t> samples;  // interleaved as stored
  std::uint64_t duration_ms = 0;
  double duration_secs = 0;
  std::vector<std::int16_t> mono;  // at sample_rate
};
// Fails with "Failed to parse benchmark audio: {}" or "Failed to read audio
// samples: {}".
Result<BenchmarkAudio> prepare_benchmark_audio(std::span<const std::uint8_t> wav);

// One value per frame, the average of its channels truncated toward zero; a
// short last frame counts its missing samples as silence.
std::vector<std::int16_t> fold_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);

// How long the final text is awaited: twice the clip's whole seconds, at least 30 s.
std::chrono::seconds benchmark_final_wait(double duration_secs);

// What the page receives when a service succeeded.
struct AsrPerformanceResult {
  bool success = true;
  std::string transcription_text;
  double audio_duration_secs = 0;
  double transcription_time_secs = 0;
  double speed_multiplier = 0;  // audio length / recognition time; 0 for a zero time
};
AsrPerformanceResult make_performance_result(std::string text, std::uint64_t audio_ms, std::uint64_t measured_ms);
// Compact JSON, keys in the record's order; numbers that are not finite are null.
Result<std::string> write_asr_benchmark_result(const AsrPerformanceResult& result);

// Who recognises the clip for a configuration: the row of the selected
// service; the local models for an id no service answers to.
BenchmarkRunner benchmark_runner_for(const config::AsrConfig& asr);

// A realtime session's settings, trimmed; blank endpoint or model: the service's own.
struct BenchmarkStreamSettings {
  std::string api_key;  // the member service: the session token
  std::string endpoint;
  std::string model;
  std::optional<std::string> language;
  std::vector<std::string> terms;
};

// What a benchmark run reaches: the services themselves, the local models
// and the signed-in session, unless a test stands in for one. Thread-safe.
class BenchmarkServices {
 public:
  virtual ~BenchmarkServices() = default;
  rt::Clock* clock = nullptr;  // null: the default clock
  // The network and the addresses the cloud services are reached through;
  // the program's, unless a test points them at its own servers.
  asr::cloud::CloudServices cloud;
  // The local models; null: local recognition cannot start.
  std::shared_ptr<asr::AsrAdapter> local;

  // The signed-in session's token; none by default (the member service then
  // asks for a sign-in).
  virtual Result<std::string> member_token() const;
  // Tells the front end that the member service needs a sign-in; nobody by default.
  virtual void member_sign_in_required() const {}
  // The user dictionary's hotwords, read from the dictionary file.
  virtual std::vector<std::string> dictionary_terms() const;
  // A realtime service's session, and the clip sent to it at its pace.
  virtual Result<asr::AsrStreamPtr> open_stream(BenchmarkRunner runner, const BenchmarkStreamSettings& settings,
                                                std::stop_token stop) const;
  virtual Result<std::size_t> send(BenchmarkRunner runner, asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                   std::uint32_t rate, rt::Clock& clock, std::stop_token stop) const;
  // A stand-in's answer once a request runner has its inputs; none: the
  // service itself is asked.
  virtual std::optional<Result<std::string>> request(BenchmarkRunner runner, std::span<const std::int16_t> samples,
                                                     std::stop_token stop) const;
};

// "test_asr_performance": the JSON of the result, or the message to show.
Result<std::string> test_asr_performance(const config::AppConfig& config, const BenchmarkServices& services,
                                         std::span<const std::uint8_t> wav, std::stop_token stop = {});
Result<std::string> test_asr_performance(const config::AppConfig& config, const BenchmarkServices& services,
                                         std::stop_token stop = {});

}  // namespace processing
