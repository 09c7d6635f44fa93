#pragma once
// The speech services `asr.provider` can name, one row per service id: its
// section of the settings, its switch, its model, the one check of whether it
// is usable (with the message of what is missing), whether it recognises
// while the user speaks and what such a session takes from the settings.
// Every path asks this table instead of comparing ids; the runners of the
// services (connect, batch recognition, retry plan, benchmark) are keyed by
// the same rows in processing/service_runners.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/edition.hpp"
#include "config/app_config.hpp"

namespace config {

inline constexpr std::string_view kMemberAsrDefaultModel = "plinva-asr";

// What the rows ask of the sections; pure reads.
bool mimo_asr_uses_token_plan(const MimoAsrConfig& mimo);
// The key of the access method in use, trimmed; none when it is blank.
std::optional<std::string_view> mimo_asr_api_key(const MimoAsrConfig& mimo);
std::string current_member_asr_model(const AppConfig& config);
const CustomAsrProviderConfig* find_custom_asr_provider(const AppConfig& config, std::string_view id);
// A model set, or one of the listed models, not blank.
bool custom_asr_provider_has_model(const CustomAsrProviderConfig& provider);
bool custom_asr_provider_ready(const CustomAsrProviderConfig& provider);
// Whether an Aliyun model is spoken to while recording (the Flash models are not).
bool aliyun_asr_model_is_realtime(std::string_view model);
bool elevenlabs_asr_model_is_realtime(std::string_view model);

}  // namespace config

namespace config::asr_catalog {

// What a check of the member-only mode says when nobody is signed in.
inline constexpr std::string_view kSignInForMemberMode =
    edition::text("请先登录再使用会员模式", "Please sign in before using the member-only mode");

// What the paths that run a service say when a setting it needs is missing,
// in the edition's words: the catalogue's check and the runners that meet a
// blank key after it say the same.
inline constexpr std::string_view kSonioxKeyMissing =
    edition::text("未配置 Soniox API Key", "Soniox API key is not configured");
inline constexpr std::string_view kStepFunKeyMissing =
    edition::text("未配置阶跃星辰 API Key", "StepFun API key is not configured");
inline constexpr std::string_view kElevenLabsKeyMissing =
    edition::text("未配置 ElevenLabs API Key", "ElevenLabs API key is not configured");
inline constexpr std::string_view kOpenAiKeyMissing =
    edition::text("未配置 OpenAI API Key", "OpenAI API key is not configured");
inline constexpr std::string_view kAliyunKeyMissing =
    edition::text("未配置阿里云 API Key", "Alibaba Cloud API Key is not configured");
inline constexpr std::string_view kMimoKeyMissing =
    edition::text("未配置小米 MiMo API Key", "Xiaomi MiMo API key is not configured");
inline constexpr std::string_view kVolcengineAuthMissing =
    edition::text("请配置火山引擎 API Key，或 App ID 与 Access Token",
                  "Please configure Volcengine API Key or App ID + Access Token");
// A runner's own words for a key it finds blank when it connects.
inline constexpr std::string_view kConfigureSonioxKey =
    edition::text("请配置 Soniox API Key", "Please configure Soniox API Key");
inline constexpr std::string_view kConfigureElevenLabsKey =
    edition::text("请配置 ElevenLabs API Key", "Please configure ElevenLabs API Key");
inline constexpr std::string_view kConfigureOpenAiKey =
    edition::text("请配置 OpenAI API Key", "Please configure OpenAI API Key");
inline constexpr std::string_view kConfigureStepFunKey =
    edition::text("请先配置阶跃星辰 API Key", "Please configure StepFun API key first");
// The user's own services.
inline constexpr std::string_view kCustomServiceMissing =
    edition::text("自定义语音识别服务不存在，请在「语音识别」页面重新选择",
                  "Custom speech recognition provider does not exist");
inline constexpr std::string_view kCustomServiceDisabled =
    edition::text("自定义语音识别服务已停用", "Custom speech recognition provider is disabled");
inline constexpr std::string_view kCustomKeyMissing =
    edition::text("未配置自定义语音识别服务的 API Key", "Custom speech recognition provider API key is not configured");
inline constexpr std::string_view kCustomEndpointMissing =
    edition::text("未配置自定义语音识别服务的接口地址", "Custom speech recognition provider endpoint is not configured");
inline constexpr std::string_view kCustomModelMissing =
    edition::text("未配置自定义语音识别服务的模型名称", "Custom speech recognition model is not configured");

enum class Service : std::uint8_t {
  Member,
  LocalParakeet,
  LocalSenseVoice,
  OpenAiRealtime,
  ElevenLabs,
  Soniox,
  Volcengine,
  Aliyun,
  Mimo,
  StepFun,
  Custom,          // the user's own services, one id each
  RecordedMember,  // the other edition's member section: only the configuration summary reads it
};

enum class Kind : std::uint8_t { Local, Cloud, Member, Custom };

// Which local model a service id selects; None for every other id.
enum class LocalModel : std::uint8_t { None, SenseVoice, Parakeet };

// What keeps a service from being used.
struct Problem {
  // Which setting it is, where the card names it rather than the whole set-up.
  enum class Missing : std::uint8_t { Other, Model };
  std::string_view message;  // as a configuration failure shows it, before localisation
  bool sign_in = false;      // the member service without a session: the sign-in card instead
  Missing missing = Missing::Other;
};

// The member service chosen with its model left blank.
inline constexpr std::string_view kMemberModelMissing =
    edition::text("未选择会员语音识别模型", "No member speech recognition model is chosen");

// The notification card of a setting that is missing: one that names the
// model where only the model is, else the one about the whole set-up. Never
// the card of a failed recognition: no service was asked.
std::string_view setting_card(const Problem& problem);

// What a streaming session takes from the settings of its service.
struct StreamSettings {
  std::optional<std::string> api_key{};
  std::optional<std::string> endpoint{};
  std::string model{};
  std::optional<VolcengineAuth> volcengine_auth{};
  bool dictionary_terms = false;  // the dictionary's terms as they are
  bool hotwords = false;          // the dictionary as hotwords JSON
  bool member = false;            // the session token, the member model and the correction options
};

using Session = std::optional<std::string>;  // the member session token

struct Row {
  std::string_view id{};  // Custom: the prefix of every custom id
  Service service{};
  Kind kind{};
  std::string_view section{};     // its key under "asr"; empty when it keeps no credentials there
  bool offered = true;            // in the list of selectable services, in the table's order
  std::string_view lab_feature{};  // offered only to a signed-in session holding this grant
  std::optional<bool> (*enabled)(const AppConfig&, std::string_view id) = nullptr;
  std::optional<std::string> (*model)(const AppConfig&, std::string_view id) = nullptr;
  // Null: always usable.
  std::optional<Problem> (*check)(const AppConfig&, std::string_view id, const Session&) = nullptr;
  // What the batch path asks before it runs the service, where that is less
  // than `check` (Aliyun: a key entered, blank or not); null: `check`.
  std::optional<Problem> (*batch_check)(const AppConfig&, std::string_view id, const Session&) = nullptr;
  // Recognises while recording once usable; null: only after the recording.
  bool (*streams)(const AsrConfig&) = nullptr;
  StreamSettings (*stream)(const AppConfig&) = nullptr;
};

std::span<const Row> rows();

// What a service's error event says in its own message field when it sends
// no code of its own for it: the service's documented sentences, compared
// without case. Only Aliyun's realtime complaint that audio came faster
// than real time allows is known.
bool message_says_rate_limited(Service service, std::string_view service_message);
// The service an id selects (ids are compared byte for byte); null for an id
// no service answers to.
const Row* find(std::string_view id);
// As find, and also the ids that only the records keep.
const Row* find_recorded(std::string_view id);
const Row& row(Service service);
std::string_view id_of(Service service);
bool is(std::string_view id, Service service);
bool is_member(std::string_view id);
LocalModel local_model(std::string_view id);

// The one answer to "can the selected service be used now?" (`row` is the
// row of `config`'s provider): none, or what is missing.
std::optional<Problem> validate(const Row& row, const AppConfig& config, const Session& session);
// What the batch path asks before it runs a finished recording: `validate`,
// or the row's looser first look where it has one.
std::optional<Problem> validate_before_batch(const Row& row, const AppConfig& config, const Session& session);
// The selected service recognises while recording: it streams and is usable.
bool streams(const AppConfig& config, const Session& session);
// The selected service's model (for history records and logs).
std::optional<std::string> selected_model(const AppConfig& config);
// What a streaming session of the selected service takes from the settings.
StreamSettings stream_settings(const AppConfig& config);

}  // namespace config::asr_catalog
