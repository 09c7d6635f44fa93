#include "processing/provider_batch.hpp"

#include <string_view>

// Services recognised over a realtime session.
#pragma GCC diagnostic ignored "-Wunused-parameter"  // placeholders until the services land

namespace processing {

namespace {
constexpr std::string_view kNotBuiltYet = "This speech service cannot recognise a finished recording yet";
}  // namespace

Result<std::string> process_audio_with_soniox_asr(const std::optional<std::string>& language,
                                                  std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                  const config::SonioxAsrConfig& soniox,
                                                  std::span<const std::string> terms, rt::Clock& clock,
                                                  std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::string> process_audio_with_elevenlabs_realtime_asr(std::span<const std::int16_t> samples,
                                                               std::uint32_t sample_rate,
                                                               const config::ElevenLabsAsrConfig& elevenlabs,
                                                               const std::optional<std::string>& language,
                                                               std::span<const std::string> terms, rt::Clock& clock,
                                                               std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::string> process_audio_with_openai_realtime_asr(const std::optional<std::string>& language,
                                                           std::span<const std::int16_t> samples,
                                                           std::uint32_t sample_rate,
                                                           const config::OpenAiRealtimeAsrConfig& openai,
                                                           rt::Clock& clock, std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::size_t> send_soniox_audio_in_realtime_pace(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                       std::uint32_t sample_rate, rt::Clock& clock,
                                                       std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::size_t> send_elevenlabs_audio_in_realtime_pace(asr::AsrStream& stream,
                                                           std::span<const std::int16_t> samples,
                                                           std::uint32_t sample_rate, rt::Clock& clock,
                                                           std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::size_t> send_openai_realtime_audio_in_realtime_pace(asr::AsrStream& stream,
                                                                std::span<const std::int16_t> samples,
                                                                std::uint32_t sample_rate, rt::Clock& clock,
                                                                std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::size_t> send_benchmark_audio_to_stream(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                   std::uint32_t sample_rate) {
  return fail(std::string(kNotBuiltYet));
}

}  // namespace processing
