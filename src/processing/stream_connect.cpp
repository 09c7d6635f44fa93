#include "processing/stream_connect.hpp"

#include <fmt/format.h>

#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/member_correction_record.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/record.hpp"
#include "config/store/asr_accessors.hpp"
#include "processing/member_failure.hpp"
#include "processing/retry_asr.hpp"
#include "recording/recording_helpers.hpp"

using config::aliyun_asr_model_is_realtime;
using config::aliyun_endpoint_for_model;
using config::load_dictionary_hotword_terms;
using localized::fill_placeholder;
using localized::format_localized;
using localized::simplify_asr_error;
using recording::StreamingAsrConfig;
using recording::format_volcengine_asr_error;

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


Result<OpenedStream> connect_volcengine(const StreamingAsrConfig& config) {
  namespace volc = asr::cloud::volcengine_asr;
  if (!config.volcengine_auth) return fail(std::string("Please configure Volcengine API Key or App ID + Access Token"));
  const volc::VolcengineEndpoint endpoint = volc::endpoint_for_model(config.model);
  auto connected =
      volc::VolcengineAsrStream::connect_with_auth(*config.volcengine_auth, endpoint.url, config.hotwords_json,
                                                   endpoint.streaming);
  if (!connected)
    return fail(format_volcengine_asr_error(connected.error(),
                                            [](std::string_view raw) { return simplify_asr_error(raw); }));
  return OpenedStream{std::move(*connected), DrainKind::None, 9600};
}

Result<OpenedStream> connect_aliyun(const StreamingAsrConfig& config) {
  namespace qwen = asr::cloud::aliyun_qwen_asr;
  if (!config.api_key) return fail(std::string("Alibaba Cloud API Key is not configured"));
  std::string model(unicode_text::trim(config.model));
  if (model.empty()) model = "qwen3-asr-flash";
  if (!aliyun_asr_model_is_realtime(model))
    return fail(std::string(
        "Aliyun Fun-ASR Flash uses post-recording synchronous transcription and does not support realtime streaming"));
  const std::string endpoint = aliyun_endpoint_for_model(config.endpoint, model);
  auto failed = [](const std::string& error) {
    std::string simple = simplify_asr_error(error);
    if (simple.starts_with("阿里云")) return simple;
    return format_localized("阿里云连接失败: {}", "Alibaba Cloud connection failed: {}", simple);
  };
  if (qwen::aliyun_realtime_kind_for_model(model) == qwen::AliyunRealtimeKind::FunAsr) {
    auto connected = asr::cloud::aliyun_fun_asr::AliyunFunAsrRealtimeStream::connect(*config.api_key, endpoint, model,
                                                                                      config.dictionary_terms);
    if (!connected) return fail(failed(connected.error()));
    return OpenedStream{std::move(*connected), DrainKind::FunAsr, 4800};
  }
  auto connected = qwen::AliyunQwenAsrStream::connect_for_model(config.language, std::nullopt, *config.api_key,
                                                                endpoint, model, true);
  if (!connected) return fail(failed(connected.error()));
  return OpenedStream{std::move(*connected), DrainKind::None, 9600};
}

Result<OpenedStream> connect_member(const StreamingAsrConfig& config, const SessionTokenSource& member_token) {
  namespace member = asr::cloud::quenlark_member_asr;
  SessionTokenSource token = member_token;
  if (!token) {
    token = [captured = config.session_token]() -> Result<std::string> {
      if (!captured) return fail(std::string(kSignInMessage));
      return *captured;
    };
  }
  if (!token()) return fail(std::string(kSignInMessage));
  std::optional<member::MemberCorrectionSessionOptions> options;
  if (config.member_correction_options_json) {
    auto parsed = config::record::from_text<member::MemberCorrectionSessionOptions>(*config.member_correction_options_json);
    if (parsed) options = std::move(*parsed);
  }
  const std::string model = config.member_model.value_or(std::string(unicode_text::trim(config.model)));
  auto connected = member::connect_from_config(token, model, config.language, config.hotwords_json, options);
  if (!connected) {
    if (retry_asr::is_structured_member_asr_error(connected.error())) return fail(connected.error());
    return fail(format_localized("朗笺云端 ASR 连接失败: {}", "Plinva member ASR connection failed: {}",
                                 connected.error()));
  }
  return OpenedStream{std::move(*connected), DrainKind::Member, 9600};
}

}  // namespace

StreamConnector cloud_stream_connector(SessionTokenSource member_token) {
  return [member_token = std::move(member_token)](const StreamingAsrConfig& config, std::stop_token stop) {
    return connect_cloud_stream(config, stop, member_token);
  };
}

Result<OpenedStream> connect_cloud_stream(const StreamingAsrConfig& config, std::stop_token stop) {
  return connect_cloud_stream(config, stop, SessionTokenSource());
}

Result<OpenedStream> connect_cloud_stream(const StreamingAsrConfig& config, std::stop_token stop,
                                          const SessionTokenSource& member_token) {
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
  if (config.provider == "volcengine") return connect_volcengine(config);
  if (config.provider == "aliyun_qwen") return connect_aliyun(config);
  if (config.provider == kMemberProviderId) return connect_member(config, member_token);
  return fail(fmt::format("Unsupported cloud ASR provider: {}", config.provider));
}

}  // namespace processing
