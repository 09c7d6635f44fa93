#include "processing/provider_batch.hpp"

#include <string_view>

// Volcengine recognises a finished recording over its non-streaming session.
#pragma GCC diagnostic ignored "-Wunused-parameter"  // placeholders until the services land

namespace processing {

namespace {
constexpr std::string_view kNotBuiltYet = "This speech service cannot recognise a finished recording yet";
}  // namespace

Result<std::string> process_audio_with_volcengine_asr(const VolcengineAuth& auth,
                                                      std::span<const std::int16_t> samples,
                                                      std::span<const config::DictionaryEntry> dictionary,
                                                      std::string_view model, rt::Clock& clock,
                                                      std::stop_token stop) {
  return fail(std::string(kNotBuiltYet));
}

}  // namespace processing
