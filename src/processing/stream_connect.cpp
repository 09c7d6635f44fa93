#include "processing/stream_connect.hpp"

#include <fmt/format.h>

#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/store/asr_accessors.hpp"

namespace processing {

namespace {

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(unicode_text::trim(*text)) : std::string();
}

template <class Connected>
Result<OpenedStream> opened(Connected connected, std::string_view failure_en, DrainKind drain) {
  if (!connected) return fail(fill_placeholder(failure_en, connected.error()));
  return OpenedStream{std::move(*connected), drain, 9600};
}

}  // namespace

Result<OpenedStream> connect_cloud_stream(const StreamingAsrConfig& config, std::stop_token stop) {
  const std::string key = trimmed(config.api_key);
  const std::string endpoint = trimmed(config.endpoint);
  const std::string model(unicode_text::trim(config.model));
  if (config.provider == "soniox") {
    if (key.empty()) return fail(std::string("Please configure Soniox API Key"));
    return opened(asr::cloud::soniox_asr::SonioxAsrStream::connect_with_terms(key, endpoint, model, config.language,
                                                                               config.dictionary_terms, stop),
                  "Soniox ASR connection failed: {}", DrainKind::Soniox);
  }
  if (config.provider == "elevenlabs") {
    if (key.empty()) return fail(std::string("Please configure ElevenLabs API Key"));
    auto terms = load_dictionary_hotword_terms();
    return opened(asr::cloud::elevenlabs_asr::ElevenLabsAsrStream::connect_with_keyterms(key, endpoint, model,
                                                                                         config.language, terms, stop),
                  "ElevenLabs ASR connection failed: {}", DrainKind::ElevenLabs);
  }
  if (config.provider == "openai_realtime") {
    if (key.empty()) return fail(std::string("Please configure OpenAI API Key"));
    return opened(asr::cloud::openai_realtime_asr::OpenAiRealtimeAsrStream::connect(key, endpoint, model,
                                                                                    config.language, stop),
                  "OpenAI Realtime ASR connection failed: {}", DrainKind::OpenAiRealtime);
  }
  return fail(fmt::format("Unsupported cloud ASR provider: {}", config.provider));
}

}  // namespace processing
