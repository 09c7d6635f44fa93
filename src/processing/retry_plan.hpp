#pragma once
// What a retry of a stored recording will be recognised with: one plan per
// way of recognising it, each naming the catalogue's service it runs, or the
// failure that keeps it from running.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "asr/recognition_session.hpp"
#include "config/asr_catalog.hpp"

namespace retry_asr {

enum class RetryAsrFailureKind : std::uint8_t {
  MemberLoginRequired = 0,
  MemberExpired = 1,
  QuotaExceeded = 2,
  ConfigInvalid = 3,
  NetworkError = 4,
  ProviderError = 5,
};

struct RetryAsrFailure {
  std::string message;
  std::string_view notification_type;
  RetryAsrFailureKind kind = RetryAsrFailureKind::ProviderError;
  bool operator==(const RetryAsrFailure&) const = default;
};

namespace plan {
using Service = config::asr_catalog::Service;
struct Member {
  static constexpr Service kService = Service::Member;
  std::string model;
  std::string session_options_json;
};
struct Volcengine {
  static constexpr Service kService = Service::Volcengine;
  std::string model;
};
struct AliyunQwen {
  static constexpr Service kService = Service::Aliyun;
  std::string model;
};
struct StepFun {
  static constexpr Service kService = Service::StepFun;
};
struct Mimo {
  static constexpr Service kService = Service::Mimo;
};
struct Custom {
  static constexpr Service kService = Service::Custom;
  std::string id;
};
struct Soniox {
  static constexpr Service kService = Service::Soniox;
};
struct ElevenLabs {
  static constexpr Service kService = Service::ElevenLabs;
};
struct OpenAiRealtime {
  static constexpr Service kService = Service::OpenAiRealtime;
};
// Either local model; the engine configuration names which.
struct Local {
  static constexpr Service kService = Service::LocalSenseVoice;
  asr::AsrEngineConfig engine;
};
}  // namespace plan

using RetryAsrPlan = std::variant<plan::Member, plan::Volcengine, plan::AliyunQwen, plan::StepFun, plan::Mimo,
                                  plan::Custom, plan::Soniox, plan::ElevenLabs, plan::OpenAiRealtime, plan::Local,
                                  RetryAsrFailure>;

}  // namespace retry_asr
