#include "processing/provider_batch.hpp"

#include <string_view>

// Services answering one request.
#pragma GCC diagnostic ignored "-Wunused-parameter"  // placeholders until the services land

namespace processing {

namespace {
constexpr std::string_view kNotBuiltYet = "This speech service cannot recognise a finished recording yet";
}  // namespace

Result<std::string> process_audio_with_mimo_asr(const std::optional<std::string>& language,
                                                std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                const config::MimoAsrConfig& mimo, rt::Clock& clock,
                                                std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::string> process_audio_with_stepfun_asr(const std::optional<std::string>& language,
                                                   std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                   const config::StepFunAsrConfig& stepfun,
                                                   std::span<const std::string> terms, rt::Clock& clock,
                                                   std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::string> process_audio_with_aliyun_asr(const std::optional<std::string>& language,
                                                  std::span<const std::int16_t> samples, std::string_view api_key,
                                                  std::string_view model, const std::optional<std::string>& endpoint,
                                                  std::span<const config::DictionaryEntry> dictionary,
                                                  std::span<const std::string> terms, bool vad, rt::Clock& clock,
                                                  std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

Result<std::string> process_audio_with_custom_openai_asr(const std::optional<std::string>& language,
                                                         std::span<const std::int16_t> samples,
                                                         const config::CustomAsrProviderConfig& provider,
                                                         std::uint32_t sample_rate, rt::Clock& clock,
                                                         std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

}  // namespace processing
