#include "processing/benchmark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>

#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/quenlark_member_asr.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "asr/model_manager.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "config/store/asr_accessors.hpp"
#include "processing/batch.hpp"
#include "processing/deadline.hpp"
#include "processing/provider_batch.hpp"

using config::current_member_asr_model;
using config::find_custom_asr_provider;
using config::load_dictionary_hotword_terms;
using config::volcengine_auth_from_config;
using localized::fill_placeholder;
using localized::format_localized;
using localized::simplify_asr_error;

namespace processing {

namespace {

constexpr std::string_view kParseFailed = "Failed to parse benchmark audio: {}";
constexpr std::string_view kReadSamplesFailed = "Failed to read audio samples: {}";
constexpr std::string_view kSerializeFailed = "Failed to serialize result: {}";
constexpr std::string_view kTestFailedZh = "测试失败：{}";
constexpr std::string_view kTestFailedEn = "Test failed: {}";
// What the page shows: in the edition's language, in the user's words.
constexpr std::string_view kSignIn = edition::text("请先登录", "Please sign in");
constexpr std::string_view kCustomProviderMissing =
    edition::text("找不到自定义语音识别服务，请重新选择。", "Custom speech recognition provider not found. Please select it again.");
constexpr std::string_view kStartStreamFailed =
    edition::text("无法启动本地语音识别：{}", "Could not start local speech recognition: {}");
constexpr std::string_view kSendAudioFailed = edition::text("无法发送音频数据：{}", "Failed to send audio data: {}");
constexpr std::string_view kLocalFailed = edition::text("转写失败：{}", "Transcription failed: {}");
constexpr std::string_view kLocalTimedOut = edition::text("转写超时（{} 秒）", "Transcription timed out after {}s");
constexpr std::string_view kLocalError = edition::text("语音识别出错：{}", "Speech recognition error: {}");
constexpr std::string_view kNoLocalAdapter = edition::text("本地语音识别不可用", "Local speech recognition is not available");
constexpr std::uint32_t kStreamRate = 16000;

// The texts of one realtime service, with the defaults of its settings.
struct StreamRow {
  BenchmarkRunner runner;
  std::string_view log_name;
  std::string_view missing_key;
  std::string_view default_endpoint;
  std::string_view default_model;
  std::string_view connect_zh, connect_en;
  std::string_view finalize_zh, finalize_en;
  std::string_view error_zh, error_en;
  std::string_view read_zh, read_en;
  std::string_view deadline_zh, deadline_en;
};

constexpr StreamRow kStreamRows[] = {
    {BenchmarkRunner::Member, "member ASR", "", "", "", "连接朗笺云端 ASR 失败: {}",
     "Failed to connect to Plinva member ASR: {}", "", "", "朗笺云端 ASR 错误: {}", "Plinva member ASR error: {}",
     "朗笺云端转写失败: {}", "Plinva member transcription failed: {}", "朗笺云端转写超时 ({}s)",
     "Plinva member transcription timed out ({}s)"},
    {BenchmarkRunner::Soniox, "Soniox", config::asr_catalog::kConfigureSonioxKey, config::kSonioxRealtimeEndpoint, "stt-rt-v5",
     "连接 Soniox ASR 失败: {}", "Failed to connect to Soniox ASR: {}", "结束 Soniox 音频流失败: {}",
     "Failed to finalize Soniox audio stream: {}", "Soniox ASR 错误: {}", "Soniox ASR error: {}",
     "Soniox 转写失败: {}", "Soniox transcription failed: {}", "Soniox 转写超时 ({}s)",
     "Soniox transcription timed out ({}s)"},
    {BenchmarkRunner::ElevenLabsRealtime, "ElevenLabs", config::asr_catalog::kConfigureElevenLabsKey,
     config::kElevenLabsRealtimeEndpoint, "scribe_v2_realtime", "连接 ElevenLabs ASR 失败: {}",
     "Failed to connect to ElevenLabs ASR: {}", "结束 ElevenLabs 音频流失败: {}",
     "Failed to finalize ElevenLabs audio stream: {}", "ElevenLabs ASR 错误: {}", "ElevenLabs ASR error: {}",
     "ElevenLabs 转写失败: {}", "ElevenLabs transcription failed: {}", "ElevenLabs 转写超时 ({}s)",
     "ElevenLabs transcription timed out ({}s)"},
    {BenchmarkRunner::OpenAiRealtime, "OpenAI realtime", config::asr_catalog::kConfigureOpenAiKey,
     config::kOpenAiRealtimeEndpoint, "gpt-realtime-whisper", "连接 OpenAI Realtime ASR 失败: {}",
     "Failed to connect to OpenAI Realtime ASR: {}", "结束 OpenAI Realtime 音频流失败: {}",
     "Failed to finalize OpenAI Realtime audio stream: {}", "OpenAI Realtime ASR 错误: {}",
     "OpenAI Realtime ASR error: {}", "OpenAI Realtime 转写失败: {}", "OpenAI Realtime transcription failed: {}",
     "OpenAI Realtime 转写超时 ({}s)", "OpenAI Realtime transcription timed out ({}s)"},
};

// A service answering one request: its failure text, and whether that
// failure is reported as a failed test or as the message alone.
struct RequestRow {
  BenchmarkRunner runner;
  std::string_view failed_zh, failed_en;
  bool test_failure;
};

constexpr RequestRow kRequestRows[] = {
    {BenchmarkRunner::ElevenLabsBatch, "ElevenLabs 转写失败: {}", "ElevenLabs transcription failed: {}", true},
    {BenchmarkRunner::Volcengine, "火山引擎 ASR 失败: {}", "Volcengine ASR failed: {}", true},
    {BenchmarkRunner::Aliyun, "阿里云 ASR 失败: {}", "Alibaba Cloud ASR failed: {}", true},
    {BenchmarkRunner::StepFun, "阶跃星辰 ASR 失败: {}", "StepFun ASR failed: {}", false},
    {BenchmarkRunner::Mimo, "小米 MiMo ASR 失败: {}", "Xiaomi MiMo ASR failed: {}", false},
    // "ASR" would say speech recognition twice here.
    {BenchmarkRunner::Custom, "自定义语音识别服务失败: {}", "Custom speech recognition service failed: {}", false},
};

template <class Row>
const Row* row_for(std::span<const Row> rows, BenchmarkRunner runner) {
  auto it = std::ranges::find(rows, runner, &Row::runner);
  return it == rows.end() ? nullptr : &*it;
}

// How a runner ended short of a text: `early` failures are the command's
// error as they stand; the others are reported as a failed test.
struct RunFailure {
  std::string message;
  bool early = true;
};
using RunOutcome = std::expected<std::string, RunFailure>;

std::unexpected<RunFailure> early(std::string message) { return std::unexpected(RunFailure{std::move(message), true}); }
std::unexpected<RunFailure> test_failure(std::string message) {
  return std::unexpected(RunFailure{std::move(message), false});
}

std::uint64_t whole_ms(rt::Duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(unicode_text::trim(*text)) : std::string();
}

std::string or_default(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Each service takes audio at its own rate; the clip keeps its recorded one.
std::vector<std::int16_t> at_rate(std::span<const std::int16_t> samples, std::uint32_t from, std::uint32_t to) {
  if (from == to) return {samples.begin(), samples.end()};
  return audio_utils::resample_audio(samples, from, to);
}

template <class Stream>
Result<asr::AsrStreamPtr> as_stream(asr::SpeechResult<std::unique_ptr<Stream>> connected) {
  if (!connected) return fail(std::move(connected.error().message));
  return asr::AsrStreamPtr(std::move(*connected));
}

// The benchmark shows a request's failure by its text, whatever its kind.
Result<std::string> text_of(asr::SpeechResult<std::string> answered) {
  if (!answered) return fail(std::move(answered.error().message));
  return std::move(*answered);
}
Result<std::string> text_of(Result<std::string> answered) { return answered; }

Result<asr::AsrStreamPtr> open_service_stream(const asr::cloud::CloudServices& services, BenchmarkRunner runner,
                                              const BenchmarkStreamSettings& s, std::stop_token stop) {
  namespace cloud = asr::cloud;
  switch (runner) {
    case BenchmarkRunner::Member:
      // The session carries no hotwords, language or correction options.
    {
      namespace member = cloud::quenlark_member_asr;
      auto connected = member::QuenlarkMemberAsrStream::connect(services, s.api_key, std::nullopt, std::nullopt,
                                                               std::nullopt, s.model);
      if (!connected) return fail(member::coded_text(connected.error()));
      return asr::AsrStreamPtr(std::move(*connected));
    }
    case BenchmarkRunner::Soniox:
      return as_stream(cloud::soniox_asr::SonioxAsrStream::connect_with_terms(services, s.api_key, s.endpoint, s.model,
                                                                              s.language, {}, stop));
    case BenchmarkRunner::ElevenLabsRealtime:
      return as_stream(cloud::elevenlabs_asr::ElevenLabsAsrStream::connect_with_keyterms(
          services, s.api_key, s.endpoint, s.model, s.language, s.terms, stop));
    case BenchmarkRunner::OpenAiRealtime:
      return as_stream(cloud::openai_realtime_asr::OpenAiRealtimeAsrStream::connect(services, s.api_key, s.endpoint,
                                                                                    s.model, s.language, stop));
    default:
      return fail(std::string("Not a realtime speech service"));
  }
}

Result<std::size_t> send_to_service(BenchmarkRunner runner, asr::AsrStream& stream,
                                    std::span<const std::int16_t> samples, std::uint32_t rate, rt::Clock& clock,
                                    std::stop_token stop) {
  switch (runner) {
    case BenchmarkRunner::Member: return send_benchmark_audio_to_stream(stream, samples, rate);
    case BenchmarkRunner::Soniox: return send_soniox_audio_in_realtime_pace(stream, samples, rate, clock, stop);
    case BenchmarkRunner::ElevenLabsRealtime:
      return send_elevenlabs_audio_in_realtime_pace(stream, samples, rate, clock, stop);
    case BenchmarkRunner::OpenAiRealtime:
      return send_openai_realtime_audio_in_realtime_pace(stream, samples, rate, clock, stop);
    default: return fail(std::string("Not a realtime speech service"));
  }
}

struct Run {
  const config::AppConfig& config;
  const BenchmarkAudio& audio;
  const BenchmarkServices& services;
  rt::Clock& clock;
  std::stop_token stop;
  std::optional<std::uint64_t> measured_ms;

  std::uint64_t ms_since(rt::TimePoint from) const { return whole_ms(clock.now() - from); }

  // The settings of the service under test, or the early failure.
  std::expected<BenchmarkStreamSettings, RunFailure> stream_settings(const StreamRow& row) const {
    BenchmarkStreamSettings settings;
    if (row.runner == BenchmarkRunner::Member) {
      auto token = services.member_token();
      if (!token) {
        services.member_sign_in_required();
        return early(std::string(kSignIn));
      }
      settings.api_key = std::move(*token);
      settings.model = current_member_asr_model(config);
      return settings;
    }
    const auto& asr = config.asr;
    struct Section {
      const std::optional<std::string>& api_key;
      const std::optional<std::string>& endpoint;
      const std::string& model;
    };
    auto of = [](const auto& s) { return Section{s.api_key, s.endpoint, s.model}; };
    const Section section = row.runner == BenchmarkRunner::Soniox               ? of(asr.soniox)
                            : row.runner == BenchmarkRunner::ElevenLabsRealtime ? of(asr.elevenlabs)
                                                                                : of(asr.openai_realtime);
    // Settled before the key: the model chose this runner.
    settings.model = or_default(std::string(unicode_text::trim(section.model)), row.default_model);
    settings.api_key = trimmed(section.api_key);
    if (settings.api_key.empty()) return early(std::string(row.missing_key));
    settings.endpoint = or_default(trimmed(section.endpoint), row.default_endpoint);
    if (row.runner == BenchmarkRunner::ElevenLabsRealtime) settings.terms = services.dictionary_terms();
    settings.language = config.language;
    return settings;
  }

  // Connect, send the clip, flush, then wait for the final text.
  RunOutcome realtime(const StreamRow& row) {
    auto settings = stream_settings(row);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto stream = services.open_stream(row.runner, *settings, stop);
    if (!stream) return early(format_localized(row.connect_zh, row.connect_en, simplify_asr_error(stream.error())));
    // After a failure from here to the flush the stream is dropped unclosed.
    auto sent = services.send(row.runner, **stream, audio.mono, audio.sample_rate, clock, stop);
    if (!sent) return early(sent.error());
    logging::info("[Performance Test] Sent {} benchmark audio in realtime pace: {} samples at 16kHz", row.log_name,
                  *sent);
    // The member service's sender flushed already, so its time starts after the flush.
    const auto t0 = clock.now();
    if (row.runner != BenchmarkRunner::Member) {
      if (auto flushed = (*stream)->flush(); !flushed)
        return early(format_localized(row.finalize_zh, row.finalize_en, simplify_asr_error(flushed.error())));
    }
    const auto limit = benchmark_final_wait(audio.duration_secs);
    Deadline deadline(clock, limit, stop);
    for (;;) {
      auto event = (*stream)->next_event(deadline.token());
      if (event && event->as_partial()) continue;
      measured_ms = ms_since(t0);
      (void)(*stream)->close();
      if (!event) {
        if (deadline.expired())
          return test_failure(format_localized(row.deadline_zh, row.deadline_en, fmt::to_string(limit.count())));
        return test_failure(format_localized(row.read_zh, row.read_en, event.error()));
      }
      if (const auto* error = event->as_error())
        return test_failure(format_localized(row.error_zh, row.error_en, error->message));
      return event->as_final()->text;
    }
  }

  // One request to the service through the batch path's routine.
  RunOutcome request(const RequestRow& row) {
    const auto& asr = config.asr;
    const auto& mono = audio.mono;
    const std::uint32_t rate = audio.sample_rate;
    auto recognise = [&](std::span<const std::int16_t> samples, auto&& service) -> Result<std::string> {
      if (auto answered = services.request(row.runner, samples, stop)) return std::move(*answered);
      return text_of(service(samples));
    };
    rt::TimePoint started = clock.now();
    Result<std::string> text = fail(std::string());
    switch (row.runner) {
      case BenchmarkRunner::ElevenLabsBatch: {
        auto terms = services.dictionary_terms();
        text = recognise(mono, [&](auto samples) {
          return asr::cloud::elevenlabs_asr::process_audio_with_elevenlabs_batch_asr(services.cloud, samples, rate, asr.elevenlabs,
                                                                                    config.language, terms, stop);
        });
        break;
      }
      case BenchmarkRunner::Volcengine: {
        auto auth = volcengine_auth_from_config(asr.volcengine);
        if (!auth) return early(auth.error());
        // The routine takes the recording rate without being told.
        auto samples48 = at_rate(mono, rate, kRecordingRate);
        text = recognise(samples48, [&](auto samples) {
          return process_audio_with_volcengine_asr(services.cloud, *auth, samples, {}, asr.volcengine.model, clock, stop);
        });
        break;
      }
      case BenchmarkRunner::Aliyun: {
        const std::string key = trimmed(asr.aliyun.api_key);
        if (key.empty()) return early(std::string(config::asr_catalog::kAliyunKeyMissing));
        auto terms = services.dictionary_terms();
        auto samples48 = at_rate(mono, rate, kRecordingRate);
        text = recognise(samples48, [&](auto samples) {
          return process_audio_with_aliyun_asr(services.cloud, config.language, samples, key, asr.aliyun.model, asr.aliyun.endpoint,
                                               {}, terms, true, clock, stop);
        });
        break;
      }
      case BenchmarkRunner::StepFun: {
        auto terms = services.dictionary_terms();
        text = recognise(mono, [&](auto samples) {
          return process_audio_with_stepfun_asr(services.cloud, config.language, samples, rate, asr.stepfun, terms, clock,
                                                stop);
        });
        break;
      }
      case BenchmarkRunner::Mimo:
        text = recognise(mono, [&](auto samples) {
          return process_audio_with_mimo_asr(services.cloud, config.language, samples, rate, asr.mimo, clock, stop);
        });
        break;
      case BenchmarkRunner::Custom: {
        const auto* provider = find_custom_asr_provider(config, asr.provider);
        if (!provider) return early(std::string(kCustomProviderMissing));
        started = clock.now();
        text = recognise(mono, [&](auto samples) {
          return process_audio_with_custom_openai_asr(services.cloud, config.language, samples, *provider, rate, clock,
                                                      stop);
        });
        break;
      }
      default: return early(std::string("Not a request speech service"));
    }
    if (text) {
      measured_ms = ms_since(started);
      return std::move(*text);
    }
    std::string message = format_localized(row.failed_zh, row.failed_en, simplify_asr_error(text.error()));
    if (!row.test_failure) return early(std::move(message));
    measured_ms = ms_since(started);
    return test_failure(std::move(message));
  }

  // The local model, given the whole clip at once; its time includes loading the model.
  RunOutcome local() {
    const std::optional<std::string> language = config.language;
    const std::string model_id =
        asr::onnx_adapter::resolve_local_onnx_model_dir({config.asr.provider, config.asr.parakeet_model});
    const asr::AsrEngineConfig engine = asr::create_asr_config(language, model_id);
    logging::debug("[Performance Test] Using model: {}, language: {}", debug_optional(model_id),
                   debug_optional(language));
    if (!services.local) return early(fill_placeholder(kStartStreamFailed, kNoLocalAdapter));
    std::shared_ptr<asr::AsrAdapter> adapter = services.local;
    auto session = adapter->start_stream(engine);
    if (!session) return early(fill_placeholder(kStartStreamFailed, session.error()));
    auto samples = at_rate(audio.mono, audio.sample_rate, engine.sample_rate);
    if (auto sent = (*session)->send_audio(samples); !sent)
      return early(fill_placeholder(kSendAudioFailed, sent.error()));
    const auto limit = benchmark_final_wait(audio.duration_secs);
    Deadline deadline(clock, limit, stop);
    auto event = (*session)->next_event(deadline.token());
    (void)(*session)->close();
    if (!event) {
      if (deadline.expired()) return test_failure(fill_placeholder(kLocalTimedOut, fmt::to_string(limit.count())));
      return test_failure(fill_placeholder(kLocalFailed, event.error()));
    }
    if (const auto* error = event->as_error()) return test_failure(fill_placeholder(kLocalError, error->message));
    if (const auto* partial = event->as_partial()) return partial->text;
    return event->as_final()->text;
  }
};

}  // namespace

Result<std::string> BenchmarkServices::member_token() const { return fail(std::string(kSignIn)); }

std::vector<std::string> BenchmarkServices::dictionary_terms() const { return load_dictionary_hotword_terms(); }

Result<asr::AsrStreamPtr> BenchmarkServices::open_stream(BenchmarkRunner runner, const BenchmarkStreamSettings& settings,
                                                         std::stop_token stop) const {
  return open_service_stream(cloud, runner, settings, stop);
}

Result<std::size_t> BenchmarkServices::send(BenchmarkRunner runner, asr::AsrStream& stream,
                                            std::span<const std::int16_t> samples, std::uint32_t rate,
                                            rt::Clock& clock, std::stop_token stop) const {
  return send_to_service(runner, stream, samples, rate, clock, stop);
}

std::optional<Result<std::string>> BenchmarkServices::request(BenchmarkRunner, std::span<const std::int16_t>,
                                                              std::stop_token) const {
  return std::nullopt;
}

std::vector<std::int16_t> fold_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<std::int16_t> mono;
  mono.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    std::int32_t sum = 0;
    for (std::size_t c = at; c < std::min(samples.size(), at + channels); ++c) sum += samples[c];
    mono.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
  }
  return mono;
}

Result<BenchmarkAudio> prepare_benchmark_audio(std::span<const std::uint8_t> wav) {
  auto header = audio_utils::read_wav_header(wav);
  if (!header) return fail(fill_placeholder(kParseFailed, header.error()));
  if (header->sample_rate == 0) return fail(fill_placeholder(kParseFailed, "Invalid WAV file: zero sample rate"));
  logging::info("[Performance Test] Audio spec - Sample rate: {}Hz, Channels: {}, Bits: {}", header->sample_rate,
                header->channels, header->bits_per_sample);
  auto samples = audio_utils::read_wav_samples(wav, *header);
  if (!samples) return fail(fill_placeholder(kReadSamplesFailed, samples.error()));

  BenchmarkAudio audio;
  audio.sample_rate = header->sample_rate;
  audio.channels = header->channels;
  audio.bits_per_sample = header->bits_per_sample;
  audio.samples = std::move(*samples);
  audio.duration_ms = static_cast<std::uint64_t>(audio.samples.size()) * 1000 /
                      (static_cast<std::uint64_t>(audio.sample_rate) * audio.channels);
  audio.duration_secs = static_cast<double>(audio.duration_ms) / 1000.0;
  logging::info("[Performance Test] Audio duration: {:.2f}s ({} samples)", audio.duration_secs, audio.samples.size());
  // Every service takes one channel; more are averaged rather than sent interleaved.
  audio.mono = fold_to_mono(audio.samples, audio.channels);
  logging::info("[Performance Test] Final audio samples: {} ({}Hz)", audio.mono.size(), audio.sample_rate);
  return audio;
}

std::chrono::seconds benchmark_final_wait(double duration_secs) {
  std::uint64_t whole = 0;
  if (duration_secs >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (duration_secs > 0) {
    whole = static_cast<std::uint64_t>(duration_secs);
  }
  // Twice the length, saturating; a limit beyond what a duration holds waits as long as one can.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::chrono::seconds::max().count()) / 2;
  const std::uint64_t twice = whole >= kMaxSecs ? kMaxSecs : 2 * whole;
  return std::chrono::seconds(twice >= 31 ? twice : 30);
}

AsrPerformanceResult make_performance_result(std::string text, std::uint64_t audio_ms, std::uint64_t measured_ms) {
  const double rtf = static_cast<double>(measured_ms) / static_cast<double>(audio_ms);
  AsrPerformanceResult result;
  result.transcription_text = std::move(text);
  result.audio_duration_secs = static_cast<double>(audio_ms) / 1000.0;
  result.transcription_time_secs = static_cast<double>(measured_ms) / 1000.0;
  result.speed_multiplier = rtf > 0 && std::isfinite(rtf) ? 1.0 / rtf : 0.0;
  return result;
}

Result<std::string> write_asr_benchmark_result(const AsrPerformanceResult& result) {
  nlohmann::ordered_json json;
  json["success"] = result.success;
  json["transcription_text"] = result.transcription_text;
  json["audio_duration_secs"] = result.audio_duration_secs;
  json["transcription_time_secs"] = result.transcription_time_secs;
  json["speed_multiplier"] = result.speed_multiplier;
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

BenchmarkRunner benchmark_runner_for(const config::AsrConfig& asr) {
  const auto* runners = runners_for(asr.provider);
  return runners && runners->benchmark ? runners->benchmark(asr) : BenchmarkRunner::Local;
}

Result<std::string> test_asr_performance(const config::AppConfig& config, const BenchmarkServices& services,
                                         std::stop_token stop) {
  return test_asr_performance(config, services, benchmark_audio_wav(), stop);
}

Result<std::string> test_asr_performance(const config::AppConfig& config, const BenchmarkServices& services,
                                         std::span<const std::uint8_t> wav, std::stop_token stop) {
  logging::info("[Performance Test] Starting ASR performance test");
  auto audio = prepare_benchmark_audio(wav);
  if (!audio) return fail(audio.error());

  rt::Clock& clock = services.clock ? *services.clock : rt::default_clock();
  const BenchmarkRunner runner = benchmark_runner_for(config.asr);
  const auto start = clock.now();
  Run run{config, *audio, services, clock, stop, std::nullopt};
  RunOutcome outcome = early(std::string());
  if (runner == BenchmarkRunner::Local) {
    logging::info("[Performance Test] Using local ONNX ASR");
    outcome = run.local();
  } else {
    logging::info("[Performance Test] Using cloud ASR ({})", config.asr.provider);
    if (const auto* row = row_for<StreamRow>(kStreamRows, runner)) {
      outcome = run.realtime(*row);
    } else {
      outcome = run.request(*row_for<RequestRow>(kRequestRows, runner));
    }
  }
  if (!outcome && outcome.error().early) return fail(std::move(outcome.error().message));

  const std::uint64_t ms = run.measured_ms.value_or(whole_ms(clock.now() - start));
  if (!outcome) {
    logging::warn("[Performance Test] Failed: {}", outcome.error().message);
    return fail(format_localized(kTestFailedZh, kTestFailedEn, outcome.error().message));
  }
  auto result = make_performance_result(std::move(*outcome), audio->duration_ms, ms);
  const double rtf = static_cast<double>(ms) / static_cast<double>(audio->duration_ms);
  logging::info("[Performance Test] Success - Duration: {:.2f}s, Transcription time: {:.2f}s, RTF: {:.3f}",
                audio->duration_secs, result.transcription_time_secs, rtf);
  auto json = write_asr_benchmark_result(result);
  if (!json) return fail(fill_placeholder(kSerializeFailed, json.error()));
  return json;
}

}  // namespace processing
