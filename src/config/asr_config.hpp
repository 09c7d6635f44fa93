#pragma once
// The speech settings (`asr` in config.json): the selected service, the two
// local-model switches, one section per cloud service and the user's own
// services. In-class initialisers are what a missing key reads as; each
// section's defaults() is what stands for a whole missing section.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"

namespace config {

std::string default_aliyun_model();
std::string default_stepfun_asr_model();
std::string default_volcengine_model();
std::string default_mimo_asr_model();
std::string default_soniox_model();
std::string default_elevenlabs_asr_model();
std::string default_openai_realtime_asr_model();

// Built-in service addresses.
inline constexpr const char* kStepFunApiBase = "https://api.stepfun.com/v1";
inline constexpr const char* kMimoApiBase = "https://api.xiaomimimo.com/v1";
// The token-plan host must contain "token-plan": endpoints are recognised by it.
inline constexpr const char* kMimoTokenPlanBase = "https://token-plan.xiaomimimo.com/v1";
inline constexpr const char* kSonioxRealtimeEndpoint = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr const char* kElevenLabsRealtimeEndpoint =
    "wss://api.elevenlabs.io/v1/speech-to-text/realtime";
inline constexpr const char* kOpenAiRealtimeEndpoint = "wss://api.openai.com/v1/realtime";

// One shape (enabled, api_key, endpoint, model) shared by five services; the
// traits give the record name, the default model and the default endpoint.
template <class Traits>
struct ServiceAsrSection {
  std::optional<bool> enabled;
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint;
  std::string model = Traits::default_model();  // only a missing key takes it

  bool operator==(const ServiceAsrSection&) const = default;

  // The section that stands for a missing key: switched off, built-in endpoint.
  static ServiceAsrSection defaults() {
    ServiceAsrSection s;
    s.enabled = false;
    s.endpoint = Traits::default_endpoint();
    return s;
  }
};

struct AliyunSectionTraits {
  static constexpr const char* kName = "AliyunAsrConfig";
  static std::string default_model() { return default_aliyun_model(); }
  static std::optional<std::string> default_endpoint() { return std::nullopt; }
};
struct StepFunSectionTraits {
  static constexpr const char* kName = "StepFunAsrConfig";
  static std::string default_model() { return default_stepfun_asr_model(); }
  static std::optional<std::string> default_endpoint() { return kStepFunApiBase; }
};
struct SonioxSectionTraits {
  static constexpr const char* kName = "SonioxAsrConfig";
  static std::string default_model() { return default_soniox_model(); }
  static std::optional<std::string> default_endpoint() { return kSonioxRealtimeEndpoint; }
};
struct ElevenLabsSectionTraits {
  static constexpr const char* kName = "ElevenLabsAsrConfig";
  static std::string default_model() { return default_elevenlabs_asr_model(); }
  static std::optional<std::string> default_endpoint() { return kElevenLabsRealtimeEndpoint; }
};
struct OpenAiRealtimeSectionTraits {
  static constexpr const char* kName = "OpenAiRealtimeAsrConfig";
  static std::string default_model() { return default_openai_realtime_asr_model(); }
  static std::optional<std::string> default_endpoint() { return kOpenAiRealtimeEndpoint; }
};

using AliyunAsrConfig = ServiceAsrSection<AliyunSectionTraits>;
using StepFunAsrConfig = ServiceAsrSection<StepFunSectionTraits>;
using SonioxAsrConfig = ServiceAsrSection<SonioxSectionTraits>;
using ElevenLabsAsrConfig = ServiceAsrSection<ElevenLabsSectionTraits>;
using OpenAiRealtimeAsrConfig = ServiceAsrSection<OpenAiRealtimeSectionTraits>;

// Volcengine takes an API key, or an App ID with an access token.
struct VolcengineAsrConfig {
  std::optional<bool> enabled;
  std::optional<std::string> auth_mode;  // "api_key" or "legacy"
  std::optional<std::string> api_key;
  std::optional<std::string> app_id;
  std::optional<std::string> access_token;
  std::string model = default_volcengine_model();

  bool operator==(const VolcengineAsrConfig&) const = default;
  static VolcengineAsrConfig defaults();
};

// The Volcengine speech credentials the settings name: an API key, or an App
// ID with an access token. The service turns them into its headers.
struct VolcengineAuth {
  struct ApiKey {
    std::string key;
  };
  struct AppToken {
    std::string app_id;
    std::string access_token;
  };
  std::variant<ApiKey, AppToken> credentials;

  // Auth mode "legacy" needs the App ID and token, "api_key" the key; any
  // other mode takes the key, else the App ID and token. Values are trimmed.
  static Result<VolcengineAuth> from_config(const std::optional<std::string>& auth_mode,
                                            const std::optional<std::string>& api_key,
                                            const std::optional<std::string>& app_id,
                                            const std::optional<std::string>& access_token);
};
Result<VolcengineAuth> volcengine_auth_from_config(const VolcengineAsrConfig& section);
bool has_volcengine_auth(const VolcengineAsrConfig& section);

// Xiaomi MiMo, through its public API or its token plan.
struct MimoAsrConfig {
  std::optional<bool> enabled;
  std::optional<std::string> api_key;
  std::optional<std::string> token_plan_api_key;
  std::optional<std::string> endpoint;
  std::optional<std::string> access_method;  // "api" or "token_plan"
  std::string model = default_mimo_asr_model();

  bool operator==(const MimoAsrConfig&) const = default;
  static MimoAsrConfig defaults();
};

// The maker's member speech service (held twice, one key per edition).
struct QuenlarkMemberAsrConfig {
  std::optional<bool> enabled;
  std::optional<std::string> model;  // absent: the model follows the membership

  bool operator==(const QuenlarkMemberAsrConfig&) const = default;
};

// The member correction service in the provider table: the same keys, but
// both always written and both optional in the array form.
struct QuenlarkMemberProviderConfig {
  std::optional<bool> enabled;
  std::optional<std::string> model;

  bool operator==(const QuenlarkMemberProviderConfig&) const = default;
};

// A speech service the user adds, spoken to as an OpenAI-compatible service;
// selectable ids begin with "custom_asr_provider_".
struct CustomAsrProviderConfig {
  std::string id;
  std::string name;
  std::optional<bool> enabled;  // only false switches the entry off
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::vector<std::string> models;

  bool operator==(const CustomAsrProviderConfig&) const = default;
};

struct AsrConfig {
  std::string provider = "local";
  std::optional<bool> local_enabled = false;          // null reads as unset
  std::optional<bool> local_parakeet_enabled = true;  // null reads as unset
  AliyunAsrConfig aliyun = AliyunAsrConfig::defaults();
  VolcengineAsrConfig volcengine = VolcengineAsrConfig::defaults();
  QuenlarkMemberAsrConfig quenlark_member;
  QuenlarkMemberAsrConfig plinva_member;
  StepFunAsrConfig stepfun = StepFunAsrConfig::defaults();
  MimoAsrConfig mimo = MimoAsrConfig::defaults();
  SonioxAsrConfig soniox = SonioxAsrConfig::defaults();
  ElevenLabsAsrConfig elevenlabs = ElevenLabsAsrConfig::defaults();
  OpenAiRealtimeAsrConfig openai_realtime = OpenAiRealtimeAsrConfig::defaults();
  std::vector<CustomAsrProviderConfig> custom_providers;
  std::optional<std::string> parakeet_model;
  // The model hub the local models download from; absent or blank: the build's.
  std::optional<std::string> model_hub_url;

  bool operator==(const AsrConfig&) const = default;
  static AsrConfig defaults() { return AsrConfig{}; }
};

// One description serves the five sections of the shared shape.
template <class Traits>
const record::Record<ServiceAsrSection<Traits>>& describe(record::Tag<ServiceAsrSection<Traits>>) {
  using S = ServiceAsrSection<Traits>;
  return record::described<S>(Traits::kName, [](auto& r) {
    r.field("enabled", &S::enabled).omit_if_absent();
    r.field("api_key", &S::api_key).omit_if_absent();
    r.field("endpoint", &S::endpoint).omit_if_absent();
    r.field("model", &S::model).or_default();
  });
}

const record::Record<VolcengineAsrConfig>& describe(record::Tag<VolcengineAsrConfig>);
const record::Record<MimoAsrConfig>& describe(record::Tag<MimoAsrConfig>);
const record::Record<QuenlarkMemberAsrConfig>& describe(record::Tag<QuenlarkMemberAsrConfig>);
const record::Record<QuenlarkMemberProviderConfig>& describe(
    record::Tag<QuenlarkMemberProviderConfig>);
const record::Record<CustomAsrProviderConfig>& describe(record::Tag<CustomAsrProviderConfig>);
const record::Record<AsrConfig>& describe(record::Tag<AsrConfig>);

}  // namespace config
