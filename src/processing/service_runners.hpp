#pragma once
// What runs each speech service of the catalogue (config/asr_catalog), one
// row per service: its streaming connect, its recognition of a finished
// recording (the batch path and the retry), its retry plan and its benchmark
// runner. The paths look a service up here by the catalogue's row; a new
// service is a row there and a row here.
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/service_endpoints.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/asr_catalog.hpp"
#include "processing/retry_plan.hpp"
#include "processing/streaming.hpp"
#include "rt/clock.hpp"

namespace processing {

// Who recognises the benchmark clip for a configuration.
enum class BenchmarkRunner {
  Member,
  Soniox,
  ElevenLabsRealtime,
  OpenAiRealtime,
  ElevenLabsBatch,
  Volcengine,
  Aliyun,
  StepFun,
  Mimo,
  Custom,
  Local,
};

// Where the member service's session token comes from; each connection
// attempt asks again. Empty: the token captured in the session's settings.
using MemberTokenSource = std::function<Result<std::string>()>;

inline constexpr std::string_view kUnsupportedProvider = "Current speech recognition provider is not supported: {}";

// A finished recording for one cloud service's recognition.
struct FinishedRecording {
  const asr::cloud::CloudServices& cloud;
  std::string_view provider;  // the selected id (a custom service is looked up by it)
  const config::AppConfig& config;
  std::span<const std::int16_t> samples;  // mono
  std::uint32_t sample_rate = 0;
  std::span<const config::DictionaryEntry> dictionary;
  // The dictionary's hotwords, asked for only by a service that takes them.
  std::function<std::vector<std::string>()> terms;
  rt::Clock& clock;
  std::stop_token stop;
};

struct ServiceRunners {
  config::asr_catalog::Service service;
  // The events read while recording (an Aliyun Fun-ASR model picks its own when connected).
  DrainKind drain = DrainKind::None;
  // Opens a streaming session; a missing member session fails as SignInNeeded. Null: it does not stream.
  ConnectResult (*connect)(const asr::cloud::CloudServices&, const recording::StreamingAsrConfig&, std::stop_token,
                           const MemberTokenSource&) = nullptr;
  // The text of a finished recording, or the service's raw error with the kind
  // its client read. Null for the local models and the member service, which
  // the paths run themselves.
  asr::SpeechResult<std::string> (*recognise)(const FinishedRecording&) = nullptr;
  // The plan of a retry once the service is usable.
  retry_asr::RetryAsrPlan (*retry_plan)(const config::AppConfig&, std::string member_options) = nullptr;
  BenchmarkRunner (*benchmark)(const config::AsrConfig&) = nullptr;
};

// Null for a service nothing runs (the ids only the records keep).
const ServiceRunners* runners_of(config::asr_catalog::Service service);
// Null for an id no service answers to.
const ServiceRunners* runners_for(std::string_view provider);

// Which service events are read while recording, by provider id.
DrainKind realtime_drain_kind_for_provider(std::string_view provider);

}  // namespace processing
