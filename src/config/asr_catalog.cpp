#include "config/asr_catalog.hpp"

#include <algorithm>
#include <array>

#include "config/text.hpp"

namespace config {

namespace {

std::optional<std::string_view> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return text::trim(*v);
}

}  // namespace

bool mimo_asr_uses_token_plan(const MimoAsrConfig& m) {
  if (auto method = trimmed(m.access_method)) {
    if (*method == "api") return false;
    if (*method == "token_plan") return true;
  }
  if (m.endpoint) return text::trim(*m.endpoint).find("token-plan") != std::string_view::npos;
  if (text::is_set(m.api_key)) return false;
  return text::is_set(m.token_plan_api_key);
}

std::optional<std::string_view> mimo_asr_api_key(const MimoAsrConfig& m) {
  auto key = trimmed(m.api_key);
  auto plan_key = trimmed(m.token_plan_api_key);
  std::optional<std::string_view> result;
  auto method = trimmed(m.access_method);
  if (method && *method == "api") {
    result = key;
  } else if (method && *method == "token_plan") {
    result = plan_key;
  } else {
    result = !m.api_key || mimo_asr_uses_token_plan(m) ? plan_key : key;
  }
  if (!result || result->empty()) return std::nullopt;
  return result;
}

std::string current_member_asr_model(const AppConfig& c) {
  return c.asr.plinva_member.model.value_or(std::string(kMemberAsrDefaultModel));
}

const CustomAsrProviderConfig* find_custom_asr_provider(const AppConfig& c, std::string_view id) {
  for (const auto& e : c.asr.custom_providers) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool custom_asr_provider_has_model(const CustomAsrProviderConfig& p) {
  return text::is_set(p.model) || std::ranges::any_of(p.models, [](const auto& m) { return !text::is_blank(m); });
}

bool custom_asr_provider_ready(const CustomAsrProviderConfig& p) {
  return p.enabled.value_or(true) && text::is_set(p.api_key) && text::is_set(p.endpoint) &&
         custom_asr_provider_has_model(p);
}

bool aliyun_asr_model_is_realtime(std::string_view model) { return !text::trim(model).starts_with("fun-asr-flash-"); }

bool elevenlabs_asr_model_is_realtime(std::string_view model) {
  std::string_view m = text::trim(model);
  return m.empty() || m == "scribe_v2_realtime";
}

}  // namespace config

namespace config::asr_catalog {

namespace {

// --- the sections' shared shape (enabled, api_key, endpoint, model) ---

template <auto Member>
std::optional<bool> section_enabled(const AppConfig& c, std::string_view) {
  return (c.asr.*Member).enabled;
}

template <auto Member>
std::optional<std::string> section_model(const AppConfig& c, std::string_view) {
  return (c.asr.*Member).model;
}

template <auto Member, const std::string_view& Missing>
std::optional<Problem> section_key(const AppConfig& c, std::string_view, const Session&) {
  if (text::is_set((c.asr.*Member).api_key)) return std::nullopt;
  return Problem{Missing};
}

// Only that a key was entered at all, white space included: what the batch
// path asks of Aliyun before it runs; the recognition itself refuses a blank
// key with the same message, which the user then sees in the record.
template <auto Member, const std::string_view& Missing>
std::optional<Problem> section_key_entered(const AppConfig& c, std::string_view, const Session&) {
  const auto& key = (c.asr.*Member).api_key;
  if (key && !key->empty()) return std::nullopt;
  return Problem{Missing};
}

template <auto Member, bool Terms>
StreamSettings section_stream(const AppConfig& c) {
  const auto& section = c.asr.*Member;
  return {.api_key = section.api_key, .endpoint = section.endpoint, .model = section.model, .dictionary_terms = Terms};
}

bool always(const AsrConfig&) { return true; }

// --- the services that differ ---

constexpr std::string_view kSignIn = kSignInForMemberMode;

std::optional<Problem> member_check(const AppConfig&, std::string_view, const Session& session) {
  if (text::is_set(session)) return std::nullopt;
  return Problem{kSignIn, true};
}

StreamSettings member_stream(const AppConfig& c) {
  return {.model = current_member_asr_model(c), .hotwords = true, .member = true};
}

std::optional<std::string> parakeet_model(const AppConfig& c, std::string_view) {
  const auto& configured = c.asr.parakeet_model;
  return configured && !configured->empty() ? *configured : std::string("parakeet-tdt-0.6b-v3-int8");
}

std::optional<Problem> mimo_check(const AppConfig& c, std::string_view, const Session&) {
  if (mimo_asr_api_key(c.asr.mimo)) return std::nullopt;
  return Problem{kMimoKeyMissing};
}

std::optional<Problem> volcengine_check(const AppConfig& c, std::string_view, const Session&) {
  if (has_volcengine_auth(c.asr.volcengine)) return std::nullopt;
  return Problem{kVolcengineAuthMissing};
}

StreamSettings volcengine_stream(const AppConfig& c) {
  StreamSettings s{.model = c.asr.volcengine.model, .hotwords = true};
  if (auto auth = volcengine_auth_from_config(c.asr.volcengine)) s.volcengine_auth = std::move(*auth);
  return s;
}

std::optional<Problem> custom_check(const AppConfig& c, std::string_view id, const Session&) {
  const auto* p = find_custom_asr_provider(c, id);
  if (!p) return Problem{kCustomServiceMissing};
  if (p->enabled == false) return Problem{kCustomServiceDisabled};
  if (!text::is_set(p->api_key)) return Problem{kCustomKeyMissing};
  if (!text::is_set(p->endpoint)) return Problem{kCustomEndpointMissing};
  if (!custom_asr_provider_has_model(*p)) return Problem{kCustomModelMissing, false, Problem::Missing::Model};
  return std::nullopt;
}

std::optional<bool> custom_enabled(const AppConfig& c, std::string_view id) {
  const auto* p = find_custom_asr_provider(c, id);
  return p ? p->enabled : std::nullopt;
}

std::optional<std::string> custom_model(const AppConfig& c, std::string_view id) {
  const auto* p = find_custom_asr_provider(c, id);
  if (!p) return std::nullopt;
  if (text::is_set(p->model)) return std::string(text::trim(*p->model));
  for (const auto& m : p->models) {
    if (!text::is_blank(m)) return std::string(text::trim(m));
  }
  return std::nullopt;
}

using A = AsrConfig;

// In the order the services are offered.
constexpr std::array<Row, 12> kRows{{
    {.id = "plinva_member",
     .service = Service::Member,
     .kind = Kind::Member,
     .section = "plinva_member",
     .enabled = section_enabled<&A::plinva_member>,
     .model = [](const AppConfig& c, std::string_view) -> std::optional<std::string> {
       return current_member_asr_model(c);
     },
     .check = member_check,
     .streams = always,
     .stream = member_stream},
    {.id = "local_parakeet",
     .service = Service::LocalParakeet,
     .kind = Kind::Local,
     .enabled = [](const AppConfig& c, std::string_view) { return c.asr.local_parakeet_enabled; },
     .model = parakeet_model},
    {.id = "local",
     .service = Service::LocalSenseVoice,
     .kind = Kind::Local,
     .enabled = [](const AppConfig& c, std::string_view) { return c.asr.local_enabled; },
     .model = [](const AppConfig&, std::string_view) -> std::optional<std::string> { return "sensevoice"; }},
    {.id = "openai_realtime",
     .service = Service::OpenAiRealtime,
     .kind = Kind::Cloud,
     .section = "openai_realtime",
     .enabled = section_enabled<&A::openai_realtime>,
     .model = section_model<&A::openai_realtime>,
     .check = section_key<&A::openai_realtime, kOpenAiKeyMissing>,
     .streams = always,
     .stream = section_stream<&A::openai_realtime, false>},
    {.id = "elevenlabs",
     .service = Service::ElevenLabs,
     .kind = Kind::Cloud,
     .section = "elevenlabs",
     .enabled = section_enabled<&A::elevenlabs>,
     .model = section_model<&A::elevenlabs>,
     .check = section_key<&A::elevenlabs, kElevenLabsKeyMissing>,
     // Another model answers one request after the recording.
     .streams = [](const AsrConfig& a) { return elevenlabs_asr_model_is_realtime(a.elevenlabs.model); },
     .stream = section_stream<&A::elevenlabs, false>},
    {.id = "soniox",
     .service = Service::Soniox,
     .kind = Kind::Cloud,
     .section = "soniox",
     .enabled = section_enabled<&A::soniox>,
     .model = section_model<&A::soniox>,
     .check = section_key<&A::soniox, kSonioxKeyMissing>,
     .streams = always,
     .stream = section_stream<&A::soniox, true>},
    {.id = "volcengine",
     .service = Service::Volcengine,
     .kind = Kind::Cloud,
     .section = "volcengine",
     .enabled = section_enabled<&A::volcengine>,
     .model = section_model<&A::volcengine>,
     .check = volcengine_check,
     .streams = always,
     .stream = volcengine_stream},
    {.id = "aliyun_qwen",
     .service = Service::Aliyun,
     .kind = Kind::Cloud,
     .section = "aliyun",
     .enabled = section_enabled<&A::aliyun>,
     .model = section_model<&A::aliyun>,
     .check = section_key<&A::aliyun, kAliyunKeyMissing>,
     .batch_check = section_key_entered<&A::aliyun, kAliyunKeyMissing>,
     .streams = [](const AsrConfig& a) { return aliyun_asr_model_is_realtime(a.aliyun.model); },
     .stream = section_stream<&A::aliyun, true>},
    {.id = "mimo",
     .service = Service::Mimo,
     .kind = Kind::Cloud,
     .section = "mimo",
     .enabled = section_enabled<&A::mimo>,
     .model = section_model<&A::mimo>,
     .check = mimo_check},
    {.id = "stepfun",
     .service = Service::StepFun,
     .kind = Kind::Cloud,
     .section = "stepfun",
     .lab_feature = "labs.stepfun_asr",
     .enabled = section_enabled<&A::stepfun>,
     .model = section_model<&A::stepfun>,
     .check = section_key<&A::stepfun, kStepFunKeyMissing>},
    {.id = "custom_asr_provider_",
     .service = Service::Custom,
     .kind = Kind::Custom,
     .section = "custom_providers",
     .offered = false,
     .enabled = custom_enabled,
     .model = custom_model,
     .check = custom_check},
    {.id = "quenlark_member",
     .service = Service::RecordedMember,
     .kind = Kind::Member,
     .section = "quenlark_member",
     .offered = false,
     .enabled = section_enabled<&A::quenlark_member>},
}};

bool answers_to(const Row& r, std::string_view id) {
  return r.kind == Kind::Custom ? id.starts_with(r.id) : id == r.id;
}

}  // namespace

std::span<const Row> rows() { return kRows; }

bool message_says_rate_limited(Service service, std::string_view service_message) {
  // Aliyun's realtime sessions send this complaint with no code of its own
  // that is documented; its sentences are.
  static constexpr std::string_view kAliyunRateMessages[] = {"input traffic exceeds", "2560kb/s",
                                                             "traffic exceeds the limit"};
  if (service != Service::Aliyun) return false;
  const std::string lowered = text::ascii_lower(service_message);
  return std::ranges::any_of(kAliyunRateMessages,
                             [&](std::string_view documented) { return lowered.find(documented) != std::string::npos; });
}

const Row* find_recorded(std::string_view id) {
  auto it = std::ranges::find_if(kRows, [&](const Row& r) { return answers_to(r, id); });
  return it == kRows.end() ? nullptr : &*it;
}

const Row* find(std::string_view id) {
  const Row* r = find_recorded(id);
  return r && r->service != Service::RecordedMember ? r : nullptr;
}

const Row& row(Service service) {
  return *std::ranges::find(kRows, service, &Row::service);
}

std::string_view id_of(Service service) { return row(service).id; }

bool is(std::string_view id, Service service) {
  const Row* r = find(id);
  return r && r->service == service;
}

bool is_member(std::string_view id) { return is(id, Service::Member); }

std::string_view setting_card(const Problem& problem) {
  return problem.missing == Problem::Missing::Model ? "asr-model-missing" : "asr-not-configured";
}

LocalModel local_model(std::string_view id) {
  const Row* r = find(id);
  if (!r || r->kind != Kind::Local) return LocalModel::None;
  return r->service == Service::LocalParakeet ? LocalModel::Parakeet : LocalModel::SenseVoice;
}

std::optional<Problem> validate(const Row& r, const AppConfig& config, const Session& session) {
  return r.check ? r.check(config, config.asr.provider, session) : std::nullopt;
}

std::optional<Problem> validate_before_batch(const Row& r, const AppConfig& config, const Session& session) {
  return r.batch_check ? r.batch_check(config, config.asr.provider, session) : validate(r, config, session);
}

bool streams(const AppConfig& config, const Session& session) {
  const Row* r = find(config.asr.provider);
  return r && r->streams && r->streams(config.asr) && !validate(*r, config, session);
}

std::optional<std::string> selected_model(const AppConfig& config) {
  const Row* r = find(config.asr.provider);
  return r && r->model ? r->model(config, config.asr.provider) : std::nullopt;
}

StreamSettings stream_settings(const AppConfig& config) {
  const Row* r = find(config.asr.provider);
  return r && r->stream ? r->stream(config) : StreamSettings{};
}

}  // namespace config::asr_catalog
