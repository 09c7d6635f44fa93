#include "processing/batch_cloud.hpp"

#include <fmt/format.h>

#include "base/unicode_text.hpp"
#include "config/store/asr_accessors.hpp"
#include "processing/provider_batch.hpp"

using config::find_custom_asr_provider;
using config::volcengine_auth_from_config;

namespace processing {

namespace {

constexpr std::string_view kUnsupported = "Current speech recognition provider is not supported: {}";

std::vector<std::string> terms_of(const CloudRequest& r) {
  return r.hotword_terms ? r.hotword_terms() : std::vector<std::string>{};
}

Result<std::string> recognise_text(const CloudRequest& r) {
  const auto& asr = r.config.asr;
  const auto& language = r.config.language;
  const auto& id = r.provider;
  if (id == "mimo") return process_audio_with_mimo_asr(language, r.samples, kRecordingRate, asr.mimo, r.clock, r.stop);
  if (id == "soniox") {
    auto terms = terms_of(r);
    return process_audio_with_soniox_asr(language, r.samples, kRecordingRate, asr.soniox, terms, r.clock, r.stop);
  }
  if (id == "stepfun") {
    auto terms = terms_of(r);
    return process_audio_with_stepfun_asr(language, r.samples, kRecordingRate, asr.stepfun, terms, r.clock, r.stop);
  }
  if (id == "elevenlabs") {
    auto terms = terms_of(r);
    return process_audio_with_elevenlabs_realtime_asr(r.samples, kRecordingRate, asr.elevenlabs, language, terms,
                                                      r.clock, r.stop);
  }
  if (id == "openai_realtime") {
    return process_audio_with_openai_realtime_asr(language, r.samples, kRecordingRate, asr.openai_realtime, r.clock,
                                                  r.stop);
  }
  if (id == "volcengine") {
    auto auth = volcengine_auth_from_config(asr.volcengine);
    if (!auth) return fail(auth.error());
    return process_audio_with_volcengine_asr(*auth, r.samples, r.dictionary, asr.volcengine.model, r.clock, r.stop);
  }
  if (id == "aliyun_qwen") {
    const std::string key(unicode_text::trim(asr.aliyun.api_key.value_or("")));
    auto terms = terms_of(r);
    return process_audio_with_aliyun_asr(language, r.samples, key, asr.aliyun.model, asr.aliyun.endpoint,
                                         r.dictionary, terms, true, r.clock, r.stop);
  }
  if (id.starts_with("custom_asr_provider_")) {
    if (const auto* custom = find_custom_asr_provider(r.config, id)) {
      return process_audio_with_custom_openai_asr(language, r.samples, *custom, kRecordingRate, r.clock, r.stop);
    }
  }
  return fail(fmt::format(fmt::runtime(kUnsupported), id));
}

}  // namespace

Result<CloudText> recognise_with_cloud_provider(const CloudRequest& request) {
  auto text = recognise_text(request);
  if (!text) return fail(text.error());
  return CloudText{std::move(*text), {}, {}, {}};
}

}  // namespace processing
