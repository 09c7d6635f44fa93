#pragma once
// The language-model providers the settings can name, one row per provider
// id: the family it belongs to (which correction client serves it), the wire
// protocol its requests speak and how their URL is formed, the switch that
// turns its thinking off, what a request needs of it (a key, a member
// session, nothing), where its record lives in the settings and what that
// record answers, its built-in address and model, its name, its price and
// prompt-cache families. Every path asks this table instead of comparing
// ids; `validate` is the one answer to whether a provider can take a request.
// A new provider is one row (and its record in the settings).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/ai_correction.hpp"

namespace config::llm_catalog {

// Public API bases the rows, the presets and the correction clients share.
inline constexpr const char* kVolcengineArkBase = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr const char* kArkCodingBase = "https://ark.cn-beijing.volces.com/api/coding/v3";
inline constexpr const char* kXaiBase = "https://api.x.ai/v1";
inline constexpr const char* kMinimaxChinaBase = "https://api.minimaxi.com/v1";
inline constexpr const char* kMinimaxInternationalBase = "https://api.minimax.io/v1";
inline constexpr const char* kOpenRouterBase = "https://openrouter.ai/api/v1";
inline constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
inline constexpr const char* kZhipuBase = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr const char* kDeepSeekBase = "https://api.deepseek.com/v1";
inline constexpr const char* kQwenBase = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr const char* kKimiBase = "https://api.moonshot.cn/v1";
inline constexpr const char* kSiliconflowBase = "https://api.siliconflow.cn/v1";
inline constexpr const char* kOpenAiCompatiblePlaceholderBase = "https://api.example.com/v1";
inline constexpr const char* kOllamaBase = "http://localhost:11434";
inline constexpr const char* kGeminiBase = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr const char* kClaudeBase = "https://api.anthropic.com/v1";
inline constexpr const char* kLmStudioBase = "http://localhost:1234/v1";

// The maker's member service.
inline constexpr std::string_view kMemberProviderId = "plinva_member";
// Ids that begin with this are the user's own providers.
inline constexpr std::string_view kCustomProviderPrefix = "custom_provider_";

// The provider families, in order: each is served by one correction client
// and gives its built-in model to the rows that lack one.
struct Families {
  enum Family : std::uint8_t {
    Volcengine,
    OpenAI,
    Zhipu,
    DeepSeek,
    Qwen,
    Ollama,
    LocalCodex,  // no correction client
    Kimi,
    Minimax,
    Siliconflow,
    OpenAICompatible,
    OpenRouter,
    Quenlark,        // the maker's model API
    QuenlarkMember,  // the member service
    Gemini,
    Claude,
    AzureOpenAI,
    CustomApi,
    LmStudio,
    Mimo,
    MimoTokenPlan,
    MinimaxTokenPlan,
  };
  static constexpr std::size_t kCount = 22;
};
using Family = Families::Family;

// The protocol a provider's assistant and chat requests speak.
enum class Wire : std::uint8_t { ChatCompletions, Responses, ClaudeMessages, Gemini, LocalCodex };

// How the request URL follows from the base (trailing "/" removed first).
enum class Url : std::uint8_t {
  ChatCompletions,        // "/chat/completions" unless the base ends in it
  Responses,              // "/responses"; a "/chat/completions" end is replaced
  Messages,               // "/messages"
  GenerateContent,        // "/models/{model}:generateContent"
  OllamaChatCompletions,  // "/v1/chat/completions" always
  MemberAgent,            // the member service's agent endpoint
};

// What a chat-completions body gets to switch the model's thinking off (or
// to its lowest level).
enum class Thinking : std::uint8_t {
  None,
  XaiLowestEffort,    // "reasoning_effort" for the models that have a lowest mode
  Disabled,           // "thinking": {"type": "disabled"}
  KimiK2,             // disabled thinking and temperature 0.6 for the k2.5 and k2.6 models
  Qwen3,              // "enable_thinking": false for the qwen3 models
  Think,              // "think": false
  Minimax,            // MiniMax's parameters
  DeepSeek,           // DeepSeek's disabled thinking
  OpenRouter,         // the lowest reasoning effort of the routed model
  VolcengineMinimal,  // "reasoning_effort": "minimal", the limit as "max_output_tokens"
  EnableThinkingOff,  // "enable_thinking": false for every model
};

// How the correction's one-shot request of a family is formed: its
// canonical row's `one_shot` columns.
enum class OneShotUrl : std::uint8_t {
  ChatCompletions,         // "/chat/completions" unless the trimmed base ends in it
  TrimmedChatCompletions,  // the base without trailing "/", then "/chat/completions"
  AppendChatCompletions,   // the base as configured (its "/" kept), then "/chat/completions"
  Base,                    // the base without trailing "/" is the address
  AzureDeployment,         // "/openai/deployments/{model}/chat/completions?api-version={version}", escaped
  Messages,                // "{base}/messages"
  GenerateContent,         // "{base}/models/{model, escaped}:generateContent"
  OllamaChat,              // "{base}/api/chat"
  Responses,               // "/responses"; a "/chat/completions" end is replaced
  Own,                     // the client forms it (the maker's signed path)
};
// How the key travels.
enum class OneShotKey : std::uint8_t {
  Bearer,       // "Authorization: Bearer" when there is a key
  AzureApiKey,  // "api-key"
  Claude,       // "x-api-key" and the Anthropic version
  Gemini,       // "x-goog-api-key"
  None,
  Own,  // the client signs the body itself
};
enum class OneShotBody : std::uint8_t {
  Chat,             // chat completions
  Responses,        // the responses interface
  Messages,         // Claude messages
  GenerateContent,  // Gemini
  OllamaChat,       // chat completions' members with "options" and "stream": false
  Own,              // the client builds it (the maker's body with its own tool)
};
enum class OneShotTemperature : std::uint8_t {
  AsSet,       // the 32-bit setting widened
  OneDecimal,  // rounded to one decimal place from the 32-bit value
  KimiK2,      // 0.6 as a 32-bit value for the k2.5 and k2.6 models, which take only it
};
struct OneShot {
  OneShotUrl url = OneShotUrl::AppendChatCompletions;
  OneShotKey key = OneShotKey::Bearer;
  OneShotBody body = OneShotBody::Chat;
  OneShotTemperature temperature = OneShotTemperature::AsSet;
  // Chat bodies: which members go besides the messages and the temperature.
  bool model = true;
  bool max_tokens = true;
  // With the correction tool: the contents as one-part lists, the tool forced
  // (else "auto").
  bool content_parts = true;
  bool forced_tool = true;
  // The thinking switch when it is not the row's own.
  std::optional<Thinking> thinking;
  // The settings' reasoning effort goes as "reasoning_effort".
  bool effort_setting = false;
};

// What a request needs besides the endpoint and the model.
enum class Key : std::uint8_t { ApiKey, None, MemberSession };

// Where the provider's settings are kept.
enum class Record : std::uint8_t {
  Slot,      // an `AiProviderConfig` of the provider table (`slot`)
  Quenlark,  // the maker's record (its key)
  Member,    // a member record (its model)
  Custom,    // the entry of `custom_providers` with the whole id
};

// Which of endpoint, key and model the record answers.
enum Field : std::uint8_t { kEndpoint = 1, kApiKey = 2, kModel = 4, kAllFields = 7 };

enum class Enabled : std::uint8_t {
  Record,      // the record's switch, else: usable once a key is stored (never, for a keyless provider)
  Membership,  // the signed-in membership's tier or free allowance
  Never,
  Entry,  // the custom entry's switch and endpoint
};

// The reasoning effort the correction sends.
enum class Effort : std::uint8_t { None, Fixed, XaiLowest, Entry };

// Whether thinking blocks are removed from an answer: by the correction
// (which goes by the family), and by the assistant's model test as well.
enum class ThinkTags : std::uint8_t { Kept, RemovedInCorrection, Removed };

// What a recording's connection warm-up opens for the correction provider.
enum class Warmup : std::uint8_t {
  None,
  Endpoint,      // the configured endpoint, else the base
  Base,          // always the base
  MakerService,  // the maker's API service
};

// How a provider's error answers name their kinds: the code a context
// overflow or a content refusal carries, or, where the provider documents no
// code, the words its message begins with or holds. One table per value, in
// `error_signs`.
enum class Errors : std::uint8_t { OpenAiCompatible, OpenAi, Claude, Gemini, Kimi, Qwen, Zhipu, Volcengine };

struct ErrorSigns {
  std::span<const std::string_view> overflow_codes;
  // Compared without ASCII case with the provider's own message.
  std::span<const std::string_view> overflow_messages;
  std::span<const std::string_view> refused_codes;
  // A spent quota, which no wait mends (a passing rate limit is its status).
  std::span<const std::string_view> quota_codes;
};
const ErrorSigns& error_signs(Errors errors);
// The table of an id's row; the chat-completions one for an unknown id.
const ErrorSigns& error_signs_of(std::string_view id);

// The chat's built-in price table and prompt-cache marks.
enum class Price : std::uint8_t { None, Claude, OpenAi, Gemini, Doubao, Qwen };
enum class Cache : std::uint8_t { OpenAiCompatible, Anthropic, Gemini };

using ProviderSlot = std::optional<ai_correction::AiProviderConfig> ai_correction::AiProviders::*;

struct Row {
  std::string_view id{};  // Custom record: the prefix of every custom id
  Family family{};
  bool canonical = false;  // the id the family is known by (its log lines)
  bool offered = true;     // in the list of providers the pages offer, in the table's order
  Wire wire = Wire::ChatCompletions;
  Url url = Url::ChatCompletions;
  Thinking thinking = Thinking::None;
  Key key = Key::ApiKey;
  std::string_view display_name{};  // the edition's words; empty: "未知" (Unknown)

  // --- the settings ---
  Record record = Record::Slot;
  ProviderSlot slot = nullptr;
  bool alias = false;  // the slot is another id's record
  std::uint8_t fields = kAllFields;
  // The record's values when the record or the field is absent: the base and this model.
  bool record_defaults = false;
  std::string_view record_default_model{};
  Enabled enabled = Enabled::Record;
  bool model_lookup = true;  // the provider table answers its model (`get_model`)
  Effort effort = Effort::None;
  std::string_view fixed_effort{};
  bool fast_tier = false;    // the Ark service tier "fast"
  bool api_version = false;  // the record's API version
  bool routes = false;       // OpenRouter's per-model routes

  // --- the requests ---
  std::string_view base{};          // its public API base; empty: none built in
  std::string_view family_model{};  // canonical rows: the family's built-in model
  bool tool_calls = true;           // it can answer the assistant, the chat and learning
  bool pictures = true;             // the model test sends it the picture
  ThinkTags think_tags = ThinkTags::Kept;
  bool managed_sign_in = false;  // the local Codex agent with the system's managed sign-in
  Warmup warmup = Warmup::None;
  Price price = Price::None;
  Cache cache = Cache::OpenAiCompatible;
  Errors errors = Errors::OpenAiCompatible;
  // Canonical rows: the family's correction request.
  OneShot one_shot{};
};

std::span<const Row> rows();

// The provider an id names, compared byte for byte (a custom id is any id
// that begins with the prefix); null for an id no row answers to.
const Row* find(std::string_view id);
// As find, after trimming the id and lower-casing its ASCII letters.
const Row* find_loose(std::string_view id);
// The row whose id the family is known by.
const Row& canonical_row(Family family);
std::string_view id_of(Family family);
// The built-in model of an id's family; empty when it has none or the id is unknown.
std::string_view family_model(Family family);
std::string_view family_model_of(std::string_view id);

// What a row's requests use when the settings name no endpoint: its base, or
// the account service's for the member service.
std::string builtin_base(const Row& row);
Wire wire_of(std::string_view id);
// The provider speaks to the member service's agent endpoint.
bool is_member_agent(std::string_view id);
// The local Codex agent answers for the id (trimmed, any case).
bool is_local_codex(std::string_view id);
// The name the pages and the messages give an id, in the edition's words
// ("未知", Unknown, for an unknown one).
std::string_view display_name(std::string_view id);

// "low" for grok-4.5 (trimmed, any case), the lowest thinking mode xAI has.
std::optional<std::string_view> xai_lowest_effort(std::string_view model);

// The price and prompt-cache families of an id as the chat knows them: after
// trimming and ASCII lower-casing, the rows first, then the vendor names the
// tables also answer to.
Price price_of(std::string_view id);
Cache cache_of(std::string_view id);

// --- context windows ---

// A model's context window, told by its name since no tokenizer's table is at
// hand: every `all_of` part and, when the list is not empty, one `any_of` part
// occur in the lower-cased name.
struct ContextWindow {
  std::span<const std::string_view> all_of;
  std::span<const std::string_view> any_of;
  std::uint64_t tokens = 0;
};
// The windows of one family of models; the names overlap (gpt-4 and gpt-4o),
// so the order of the families and of their windows decides.
struct ModelFamily {
  std::string_view name;
  std::span<const ContextWindow> windows;
};
std::span<const ModelFamily> model_families();
// The first window that answers the name, in table order; nothing for a name
// no family knows.
std::optional<std::uint64_t> context_window(std::string_view model);

// --- the local Codex agent ---

// "managed" for a provider that signs in through the system's managed home,
// "system" for every other id (trimmed, any case).
std::string_view codex_auth_mode(std::string_view id);
// "managed" for "managed" (trimmed, any case), "system" for anything else.
std::string normalize_local_codex_auth_mode(std::string_view mode);
// Why a local Codex provider may not run, in the edition's language.
std::string_view codex_unavailable_message(std::string_view id);

// --- can a provider take a request ---

// What the configuration holds for one provider, read by the caller.
struct Settings {
  bool enabled = false;
  std::optional<std::string> endpoint;  // none: the row's built-in base
  std::optional<std::string> model;     // none or blank: the family's built-in model
  std::optional<std::string> api_key;
};

// What a request takes: the checked endpoint, model and key.
struct Ready {
  std::string endpoint;
  std::string model;
  std::optional<std::string> api_key;
};

// Where one model request goes and as whom. The assistant's run, the chat,
// learning, the compaction's summary and each request carry it whole, so
// that no step on the way drops a field (a summary without the run's tier).
// Built from the settings in one place (`config::model_endpoint`).
struct ModelEndpoint {
  std::string endpoint;
  std::string model;
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<ai_correction::OpenRouterRoutePreference> openrouter_route;
  std::optional<std::string> service_tier;

  bool operator==(const ModelEndpoint&) const = default;
};

// The texts of two of its answers, which callers name.
inline constexpr std::string_view kNoToolCallsText =
    "The Plinva API key provider is not supported on the Chat page. Switch to a model that supports tool calling";
inline constexpr std::string_view kMemberSignInText =
    "The selected model requires membership. Please sign in to continue.";

struct Problem {
  enum class Kind : std::uint8_t { Disabled, Unknown, NoToolCalls, NoEndpoint, NoModel, NoApiKey, SignIn };
  Kind kind;
  std::string message;  // in the edition's language, naming the provider
};

// The one check, in this order: enabled, a known provider, one that can
// answer with tool calls, an endpoint (the local Codex agent needs none), a
// model, then the key the row needs (a member session for the member
// service). `row` is `find(id)`.
std::expected<Ready, Problem> validate(const Row* row, std::string_view id, const Settings& settings,
                                       const std::optional<std::string>& member_token);

}  // namespace config::llm_catalog
