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
  std::string_view message;  // as a configuration failure shows it, before localisation
  bool sign_in = false;      // the member service without a session: the sign-in card instead
};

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
