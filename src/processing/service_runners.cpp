#include "processing/service_runners.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/member_correction_record.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/quenlark_member_asr.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "asr/model_manager.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "config/record.hpp"
#include "config/store/asr_accessors.hpp"
#include "processing/member_failure.hpp"
#include "processing/provider_batch.hpp"
#include "recording/recording_helpers.hpp"

using config::aliyun_asr_model_is_realtime;
using config::aliyun_endpoint_for_model;
using config::elevenlabs_asr_model_is_realtime;
using config::load_dictionary_hotword_terms;
using localized::fill_placeholder;
using localized::format_localized;
using localized::simplify_asr_error;
using recording::StreamingAsrConfig;
using recording::format_volcengine_asr_error;

namespace processing {

namespace {

using config::asr_catalog::Service;
namespace plan = retry_asr::plan;

constexpr std::uint32_t kCaptureRate = 48000;

std::string trimmed_setting(const std::optional<std::string>& text) {
  return text ? std::string(unicode_text::trim(*text)) : std::string();
}

// --- streaming connects ---

// The settings every websocket service shares, trimmed; blank endpoint or
// model: the service's own.
struct Keyed {
  std::string key, endpoint, model;
};
Keyed keyed(const StreamingAsrConfig& c) {
  return {trimmed_setting(c.api_key), trimmed_setting(c.endpoint), std::string(unicode_text::trim(c.model))};
}

template <class Connected>
ConnectResult opened(Connected connected, std::string_view failure_en, DrainKind drain) {
  if (!connected) {
    return connect_failed(fill_placeholder(failure_en, connected.error().message), StreamFailureKind::Failed,
                          connected.error().kind);
  }
  return OpenedStream{std::move(*connected), drain, 9600};
}

ConnectResult connect_soniox(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config, std::stop_token stop, const MemberTokenSource&) {
  const Keyed s = keyed(config);
  if (s.key.empty()) return connect_failed(std::string(config::asr_catalog::kConfigureSonioxKey));
  return opened(asr::cloud::soniox_asr::SonioxAsrStream::connect_with_terms(cloud, s.key, s.endpoint, s.model,
                                                                             config.language, config.dictionary_terms,
                                                                             stop),
                "Soniox ASR connection failed: {}", DrainKind::Soniox);
}

ConnectResult connect_elevenlabs(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config, std::stop_token stop, const MemberTokenSource&) {
  const Keyed s = keyed(config);
  if (s.key.empty()) return connect_failed(std::string(config::asr_catalog::kConfigureElevenLabsKey));
  auto terms = load_dictionary_hotword_terms();
  return opened(asr::cloud::elevenlabs_asr::ElevenLabsAsrStream::connect_with_keyterms(cloud, s.key, s.endpoint, s.model,
                                                                                       config.language, terms, stop),
                "ElevenLabs ASR connection failed: {}", DrainKind::ElevenLabs);
}

ConnectResult connect_openai_realtime(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config, std::stop_token stop,
                                      const MemberTokenSource&) {
  const Keyed s = keyed(config);
  if (s.key.empty()) return connect_failed(std::string(config::asr_catalog::kConfigureOpenAiKey));
  return opened(asr::cloud::openai_realtime_asr::OpenAiRealtimeAsrStream::connect(cloud, s.key, s.endpoint, s.model,
                                                                                  config.language, stop),
                "OpenAI Realtime ASR connection failed: {}", DrainKind::OpenAiRealtime);
}

ConnectResult connect_volcengine(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config, std::stop_token, const MemberTokenSource&) {
  namespace volc = asr::cloud::volcengine_asr;
  if (!config.volcengine_auth)
    return connect_failed(std::string(config::asr_catalog::kVolcengineAuthMissing));
  const volc::VolcengineEndpoint endpoint = volc::endpoint_for_model(cloud.endpoints, config.model);
  auto connected =
      volc::VolcengineAsrStream::connect_with_auth(cloud, *config.volcengine_auth, endpoint.url, config.hotwords_json,
                                                   endpoint.streaming);
  if (!connected) {
    return connect_failed(format_volcengine_asr_error(connected.error().message, connected.error().access_denied,
                                                      [](std::string_view raw) { return simplify_asr_error(raw); }),
                          StreamFailureKind::Failed, connected.error().kind);
  }
  return OpenedStream{std::move(*connected), DrainKind::None, 9600};
}

ConnectResult connect_aliyun(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config, std::stop_token, const MemberTokenSource&) {
  namespace qwen = asr::cloud::aliyun_qwen_asr;
  if (!config.api_key) return connect_failed(std::string(config::asr_catalog::kAliyunKeyMissing));
  std::string model(unicode_text::trim(config.model));
  if (model.empty()) model = "qwen3-asr-flash";
  if (!aliyun_asr_model_is_realtime(model))
    return connect_failed(std::string(
        "Aliyun Fun-ASR Flash uses post-recording synchronous transcription and does not support realtime streaming"));
  const std::string endpoint = aliyun_endpoint_for_model(config.endpoint, model);
  auto failed = [](const asr::SpeechFailure& failure) {
    std::string simple = simplify_asr_error(failure.message);
    if (!simple.starts_with("阿里云")) {
      simple = format_localized("阿里云连接失败: {}", "Alibaba Cloud connection failed: {}", simple);
    }
    return connect_failed(std::move(simple), StreamFailureKind::Failed, failure.kind);
  };
  if (qwen::aliyun_realtime_kind_for_model(model) == qwen::AliyunRealtimeKind::FunAsr) {
    auto connected = asr::cloud::aliyun_fun_asr::AliyunFunAsrRealtimeStream::connect(cloud, *config.api_key, endpoint, model,
                                                                                      config.dictionary_terms);
    if (!connected) return failed(connected.error());
    return OpenedStream{std::move(*connected), DrainKind::FunAsr, 4800};
  }
  auto connected = qwen::AliyunQwenAsrStream::connect_for_model(cloud, config.language, std::nullopt, *config.api_key,
                                                                endpoint, model, true);
  if (!connected) return failed(connected.error());
  return OpenedStream{std::move(*connected), DrainKind::None, 9600};
}

ConnectResult connect_member(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config, std::stop_token, const MemberTokenSource& member_token) {
  namespace member = asr::cloud::quenlark_member_asr;
  MemberTokenSource token = member_token;
  if (!token) {
    token = [captured = config.session_token]() -> Result<std::string> {
      if (!captured) return fail(std::string(kSignInMessage));
      return *captured;
    };
  }
  if (!token()) return connect_failed(std::string(kSignInMessage), StreamFailureKind::SignInNeeded);
  std::optional<member::MemberCorrectionSessionOptions> options;
  if (config.member_correction_options_json) {
    auto parsed = config::record::from_text<member::MemberCorrectionSessionOptions>(*config.member_correction_options_json);
    if (parsed) options = std::move(*parsed);
  }
  const std::string model = config.member_model.value_or(std::string(unicode_text::trim(config.model)));
  auto connected = member::connect_from_config(cloud, token, model, config.language, config.hotwords_json, options);
  if (!connected) {
    const asr::SpeechFailure& failure = connected.error();
    // A refused membership goes on with its code word, for its card.
    if (asr::is_member_refusal(failure.kind)) {
      return connect_failed(member::coded_text(failure), StreamFailureKind::Failed, failure.kind);
    }
    return connect_failed(
        format_localized("朗笺云端 ASR 连接失败: {}", "Plinva member ASR connection failed: {}", failure.message),
        StreamFailureKind::Failed, failure.kind);
  }
  return OpenedStream{std::move(*connected), DrainKind::Member, 9600};
}

// --- recognition of a finished recording ---

std::vector<std::string> terms_of(const FinishedRecording& r) { return r.terms ? r.terms() : std::vector<std::string>{}; }

// Volcengine and Aliyun take the recording at the capture rate.
std::vector<std::int16_t> at_capture_rate(const FinishedRecording& r) {
  if (r.sample_rate == kCaptureRate) return {r.samples.begin(), r.samples.end()};
  return audio_utils::resample_audio(r.samples, r.sample_rate, kCaptureRate);
}

asr::SpeechResult<std::string> recognise_mimo(const FinishedRecording& r) {
  return process_audio_with_mimo_asr(r.cloud, r.config.language, r.samples, r.sample_rate, r.config.asr.mimo, r.clock,
                                     r.stop);
}

asr::SpeechResult<std::string> recognise_soniox(const FinishedRecording& r) {
  auto terms = terms_of(r);
  return process_audio_with_soniox_asr(r.cloud, r.config.language, r.samples, r.sample_rate, r.config.asr.soniox, terms,
                                       r.clock, r.stop);
}

asr::SpeechResult<std::string> recognise_stepfun(const FinishedRecording& r) {
  auto terms = terms_of(r);
  return process_audio_with_stepfun_asr(r.cloud, r.config.language, r.samples, r.sample_rate, r.config.asr.stepfun,
                                        terms, r.clock, r.stop);
}

asr::SpeechResult<std::string> recognise_elevenlabs(const FinishedRecording& r) {
  auto terms = terms_of(r);
  return process_audio_with_elevenlabs_realtime_asr(r.cloud, r.samples, r.sample_rate, r.config.asr.elevenlabs,
                                                    r.config.language, terms, r.clock, r.stop);
}

asr::SpeechResult<std::string> recognise_openai_realtime(const FinishedRecording& r) {
  return process_audio_with_openai_realtime_asr(r.cloud, r.config.language, r.samples, r.sample_rate,
                                                r.config.asr.openai_realtime, r.clock, r.stop);
}

asr::SpeechResult<std::string> recognise_volcengine(const FinishedRecording& r) {
  const auto& section = r.config.asr.volcengine;
  auto auth = volcengine_auth_from_config(section);
  if (!auth) return asr::speech_failed(asr::SpeechFailure::Kind::Provider, std::move(auth.error()));
  auto samples = at_capture_rate(r);
  auto terms = terms_of(r);
  return process_audio_with_volcengine_asr(r.cloud, *auth, samples, terms, section.model, r.clock, r.stop);
}

asr::SpeechResult<std::string> recognise_aliyun(const FinishedRecording& r) {
  const auto& section = r.config.asr.aliyun;
  const std::string key(unicode_text::trim(section.api_key.value_or("")));
  auto terms = terms_of(r);
  auto samples = at_capture_rate(r);
  return process_audio_with_aliyun_asr(r.cloud, r.config.language, samples, key, section.model, section.endpoint,
                                       r.dictionary, terms, true, r.clock, r.stop);
}

asr::SpeechResult<std::string> recognise_custom(const FinishedRecording& r) {
  // A service removed since it was chosen answers as an unknown id.
  const auto* custom = find_custom_asr_provider(r.config, r.provider);
  if (!custom) {
    return asr::speech_failed(asr::SpeechFailure::Kind::Provider, fmt::format(fmt::runtime(kUnsupportedProvider), r.provider));
  }
  return process_audio_with_custom_openai_asr(r.cloud, r.config.language, r.samples, *custom, r.sample_rate, r.clock,
                                              r.stop);
}

// --- retry plans ---

template <class Plan>
retry_asr::RetryAsrPlan plain_plan(const config::AppConfig&, std::string) {
  return Plan{};
}

retry_asr::RetryAsrPlan local_plan(const config::AppConfig& c, std::string) {
  return plan::Local{asr::create_asr_config(
      c.language, asr::onnx_adapter::resolve_local_onnx_model_dir({c.asr.provider, c.asr.parakeet_model}))};
}

// --- benchmark runners ---

template <BenchmarkRunner Runner>
BenchmarkRunner runs(const config::AsrConfig&) {
  return Runner;
}

BenchmarkRunner elevenlabs_benchmark(const config::AsrConfig& asr) {
  return elevenlabs_asr_model_is_realtime(asr.elevenlabs.model) ? BenchmarkRunner::ElevenLabsRealtime
                                                                : BenchmarkRunner::ElevenLabsBatch;
}

constexpr std::array<ServiceRunners, 11> kRunners{{
    {.service = Service::Member,
     .drain = DrainKind::Member,
     .connect = connect_member,
     .retry_plan = [](const config::AppConfig& c, std::string options) -> retry_asr::RetryAsrPlan {
       return plan::Member{config::current_member_asr_model(c), std::move(options)};
     },
     .benchmark = runs<BenchmarkRunner::Member>},
    {.service = Service::LocalParakeet, .retry_plan = local_plan, .benchmark = runs<BenchmarkRunner::Local>},
    {.service = Service::LocalSenseVoice, .retry_plan = local_plan, .benchmark = runs<BenchmarkRunner::Local>},
    {.service = Service::OpenAiRealtime,
     .drain = DrainKind::OpenAiRealtime,
     .connect = connect_openai_realtime,
     .recognise = recognise_openai_realtime,
     .retry_plan = plain_plan<plan::OpenAiRealtime>,
     .benchmark = runs<BenchmarkRunner::OpenAiRealtime>},
    {.service = Service::ElevenLabs,
     .drain = DrainKind::ElevenLabs,
     .connect = connect_elevenlabs,
     .recognise = recognise_elevenlabs,
     .retry_plan = plain_plan<plan::ElevenLabs>,
     .benchmark = elevenlabs_benchmark},
    {.service = Service::Soniox,
     .drain = DrainKind::Soniox,
     .connect = connect_soniox,
     .recognise = recognise_soniox,
     .retry_plan = plain_plan<plan::Soniox>,
     .benchmark = runs<BenchmarkRunner::Soniox>},
    {.service = Service::Volcengine,
     .connect = connect_volcengine,
     .recognise = recognise_volcengine,
     .retry_plan = [](const config::AppConfig& c, std::string) -> retry_asr::RetryAsrPlan {
       return plan::Volcengine{c.asr.volcengine.model};
     },
     .benchmark = runs<BenchmarkRunner::Volcengine>},
    {.service = Service::Aliyun,
     .connect = connect_aliyun,
     .recognise = recognise_aliyun,
     .retry_plan = [](const config::AppConfig& c, std::string) -> retry_asr::RetryAsrPlan {
       return plan::AliyunQwen{c.asr.aliyun.model};
     },
     .benchmark = runs<BenchmarkRunner::Aliyun>},
    {.service = Service::Mimo,
     .recognise = recognise_mimo,
     .retry_plan = plain_plan<plan::Mimo>,
     .benchmark = runs<BenchmarkRunner::Mimo>},
    {.service = Service::StepFun,
     .recognise = recognise_stepfun,
     .retry_plan = plain_plan<plan::StepFun>,
     .benchmark = runs<BenchmarkRunner::StepFun>},
    {.service = Service::Custom,
     .recognise = recognise_custom,
     .retry_plan = [](const config::AppConfig& c, std::string) -> retry_asr::RetryAsrPlan {
       return plan::Custom{c.asr.provider};
     },
     .benchmark = runs<BenchmarkRunner::Custom>},
}};

}  // namespace

const ServiceRunners* runners_of(Service service) {
  auto it = std::ranges::find(kRunners, service, &ServiceRunners::service);
  return it == kRunners.end() ? nullptr : &*it;
}

const ServiceRunners* runners_for(std::string_view provider) {
  const auto* row = config::asr_catalog::find(provider);
  return row ? runners_of(row->service) : nullptr;
}

DrainKind realtime_drain_kind_for_provider(std::string_view provider) {
  const auto* runners = runners_for(provider);
  return runners ? runners->drain : DrainKind::None;
}

}  // namespace processing
