#include "config/llm_catalog.hpp"

#include <algorithm>
#include <array>

#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"

namespace config::llm_catalog {

namespace {

using F = Families;
using P = ai_correction::AiProviders;

// In the order the pages offer them; the rows that are not offered last.
constexpr std::array<Row, 29> kRows{{
    {.id = kMemberProviderId,
     .family = F::QuenlarkMember,
     .canonical = true,
     .url = Url::MemberAgent,
     .key = Key::MemberSession,
     .display_name = "Plinva",
     .record = Record::Member,
     .fields = 0,
     .enabled = Enabled::Membership,
     .family_model = "plinva-advanced",
     .warmup = Warmup::MakerService,
     .price = Price::Claude,
     .cache = Cache::Anthropic},
    {.id = "local_codex",
     .family = F::LocalCodex,
     .canonical = true,
     .wire = Wire::LocalCodex,
     .key = Key::None,
     .display_name = edition::text("本机 Codex", "Codex (local)"),
     .slot = &P::local_codex,
     .fields = kModel,
     .family_model = "gpt-5.5:low"},
    {.id = "codex_oauth",
     .family = F::LocalCodex,
     .wire = Wire::LocalCodex,
     .key = Key::None,
     .display_name = "Codex OAuth",
     .slot = &P::codex_oauth,
     .fields = kModel,
     .managed_sign_in = true},
    {.id = "volcengine",
     .family = F::Volcengine,
     .canonical = true,
     .thinking = Thinking::VolcengineMinimal,
     .display_name = edition::text("火山引擎", "Volcengine Ark"),
     .slot = &P::volcengine,
     .fast_tier = true,
     .base = kVolcengineArkBase,
     .family_model = "doubao-seed-2-0-lite-260428",
     .think_tags = ThinkTags::RemovedInCorrection,
     .warmup = Warmup::Endpoint,
     .price = Price::Doubao,
     .errors = Errors::Volcengine},
    {.id = "zhipu",
     .family = F::Zhipu,
     .canonical = true,
     .thinking = Thinking::Disabled,
     .display_name = edition::text("智谱", "Zhipu GLM"),
     .slot = &P::zhipu,
     .base = kZhipuBase,
     .family_model = "glm-5",
     .warmup = Warmup::Endpoint,
     .errors = Errors::Zhipu,
     .one_shot = {.temperature = OneShotTemperature::OneDecimal, .max_tokens = false, .content_parts = false, .forced_tool = false}},
    {.id = "deepseek",
     .family = F::DeepSeek,
     .canonical = true,
     .thinking = Thinking::DeepSeek,
     .display_name = "DeepSeek",
     .slot = &P::deepseek,
     .base = kDeepSeekBase,
     .family_model = "deepseek-v4-flash",
     .pictures = false,
     .warmup = Warmup::Endpoint},
    {.id = "qwen",
     .family = F::Qwen,
     .canonical = true,
     .thinking = Thinking::Qwen3,
     .display_name = edition::text("通义千问", "Qwen"),
     .slot = &P::qwen,
     .base = kQwenBase,
     .family_model = "qwen3.6-flash",
     .warmup = Warmup::Endpoint,
     .price = Price::Qwen,
     .errors = Errors::Qwen},
    {.id = "kimi",
     .family = F::Kimi,
     .canonical = true,
     .thinking = Thinking::KimiK2,
     .display_name = "Kimi",
     .slot = &P::kimi,
     .base = kKimiBase,
     .family_model = "kimi-k2.6",
     .warmup = Warmup::Endpoint,
     .errors = Errors::Kimi,
     .one_shot = {.temperature = OneShotTemperature::KimiK2}},
    {.id = "minimax",
     .family = F::Minimax,
     .canonical = true,
     .thinking = Thinking::Minimax,
     .display_name = "MiniMax",
     .slot = &P::minimax,
     .base = kMinimaxChinaBase,
     .family_model = "MiniMax-M3",
     .think_tags = ThinkTags::Removed,
     .one_shot = {.url = OneShotUrl::ChatCompletions}},
    {.id = "minimax_token_plan",
     .family = F::MinimaxTokenPlan,
     .canonical = true,
     .thinking = Thinking::Minimax,
     .display_name = "MiniMax Token Plan",
     .slot = &P::minimax_token_plan,
     .model_lookup = false,
     .base = kMinimaxChinaBase,
     .family_model = "MiniMax-M3",
     .think_tags = ThinkTags::Removed,
     .one_shot = {.url = OneShotUrl::ChatCompletions}},
    {.id = "siliconflow",
     .family = F::Siliconflow,
     .canonical = true,
     .display_name = edition::text("硅基流动", "SiliconFlow"),
     .slot = &P::siliconflow,
     .base = kSiliconflowBase,
     .family_model = "deepseek-ai/DeepSeek-V3.2",
     .think_tags = ThinkTags::RemovedInCorrection,
     .one_shot = {.thinking = Thinking::EnableThinkingOff}},
    {.id = "mimo",
     .family = F::Mimo,
     .canonical = true,
     .thinking = Thinking::Disabled,
     .display_name = edition::text("小米 MiMo", "Xiaomi MiMo"),
     .slot = &P::mimo,
     .model_lookup = false,
     .base = kMimoApiBase,
     .family_model = "mimo-v2.5",
     .one_shot = {.content_parts = false, .forced_tool = false}},
    {.id = "mimo_token_plan",
     .family = F::MimoTokenPlan,
     .canonical = true,
     .thinking = Thinking::Disabled,
     .display_name = edition::text("小米 MiMo Token Plan", "Xiaomi MiMo Token Plan"),
     .slot = &P::mimo_token_plan,
     .model_lookup = false,
     .base = kMimoTokenPlanBase,
     .family_model = "mimo-v2.5",
     .one_shot = {.content_parts = false, .forced_tool = false}},
    {.id = "ark_coding",
     .family = F::OpenAICompatible,
     .slot = &P::ark_coding,
     .record_defaults = true,
     .record_default_model = "doubao-seed-2-0-lite",
     .effort = Effort::Fixed,
     .fixed_effort = "minimal",
     .base = kArkCodingBase,
     .think_tags = ThinkTags::RemovedInCorrection,
     .errors = Errors::Volcengine},
    {.id = "stepfun",
     .family = F::OpenAICompatible,
     .display_name = edition::text("阶跃星辰", "StepFun"),
     .slot = &P::stepfun,
     .record_defaults = true,
     .record_default_model = "step-3.7-flash",
     .model_lookup = false,
     .effort = Effort::Fixed,
     .fixed_effort = "low",
     .base = kStepFunApiBase,
     .think_tags = ThinkTags::RemovedInCorrection},
    {.id = "gemini",
     .family = F::Gemini,
     .canonical = true,
     .wire = Wire::Gemini,
     .url = Url::GenerateContent,
     .display_name = "Gemini",
     .slot = &P::gemini,
     .base = kGeminiBase,
     .family_model = "gemini-3.5-flash",
     .price = Price::Gemini,
     .cache = Cache::Gemini,
     .errors = Errors::Gemini,
     .one_shot = {.url = OneShotUrl::GenerateContent, .key = OneShotKey::Gemini, .body = OneShotBody::GenerateContent}},
    {.id = "claude",
     .family = F::Claude,
     .canonical = true,
     .wire = Wire::ClaudeMessages,
     .url = Url::Messages,
     .display_name = "Claude",
     .slot = &P::claude,
     .base = kClaudeBase,
     .family_model = "claude-sonnet-4-6",
     .price = Price::Claude,
     .cache = Cache::Anthropic,
     .errors = Errors::Claude,
     .one_shot = {.url = OneShotUrl::Messages, .key = OneShotKey::Claude, .body = OneShotBody::Messages}},
    {.id = "openai",
     .family = F::OpenAI,
     .canonical = true,
     .wire = Wire::Responses,
     .url = Url::Responses,
     .display_name = "OpenAI",
     .slot = &P::openai,
     .base = kOpenAiBase,
     .family_model = "gpt-5.4-mini",
     .warmup = Warmup::Endpoint,
     .price = Price::OpenAi,
     .errors = Errors::OpenAi,
     .one_shot = {.url = OneShotUrl::Responses, .body = OneShotBody::Responses}},
    {.id = "xai",
     .family = F::OpenAICompatible,
     .thinking = Thinking::XaiLowestEffort,
     .display_name = "xAI (Grok)",
     .slot = &P::xai,
     .record_defaults = true,
     .record_default_model = "grok-4.5",
     .effort = Effort::XaiLowest,
     .base = kXaiBase,
     .think_tags = ThinkTags::Removed,
     .warmup = Warmup::Endpoint},
    {.id = "azure_openai",
     .family = F::AzureOpenAI,
     .canonical = true,
     .display_name = "Azure OpenAI",
     .slot = &P::azure_openai,
     .api_version = true,
     .family_model = "gpt-4o-mini",
     .errors = Errors::OpenAi,
     .one_shot = {.url = OneShotUrl::AzureDeployment, .key = OneShotKey::AzureApiKey, .model = false}},
    {.id = "openrouter",
     .family = F::OpenRouter,
     .canonical = true,
     .thinking = Thinking::OpenRouter,
     .display_name = "OpenRouter",
     .slot = &P::openrouter,
     .routes = true,
     .base = kOpenRouterBase,
     .family_model = "openai/gpt-4o-mini",
     .think_tags = ThinkTags::Removed,
     .one_shot = {.url = OneShotUrl::TrimmedChatCompletions}},
    {.id = "ollama",
     .family = F::Ollama,
     .canonical = true,
     .url = Url::OllamaChatCompletions,
     .thinking = Thinking::Think,
     .key = Key::None,
     .display_name = "Ollama",
     .slot = &P::ollama,
     .fields = kEndpoint | kModel,
     .base = kOllamaBase,
     .family_model = "llama3.2",
     .think_tags = ThinkTags::Removed,
     .warmup = Warmup::Endpoint,
     .one_shot = {.url = OneShotUrl::OllamaChat, .key = OneShotKey::None, .body = OneShotBody::OllamaChat, .max_tokens = false, .content_parts = false}},
    {.id = "lm_studio",
     .family = F::LmStudio,
     .canonical = true,
     .thinking = Thinking::Think,
     .key = Key::None,
     .display_name = "LM Studio",
     .slot = &P::lm_studio,
     .base = kLmStudioBase,
     .think_tags = ThinkTags::Removed,
     .warmup = Warmup::Base},
    {.id = "openai_compatible",
     .family = F::OpenAICompatible,
     .canonical = true,
     .display_name = edition::text("OpenAI 兼容", "OpenAI-compatible"),
     .slot = &P::openai_compatible,
     .base = kOpenAiCompatiblePlaceholderBase,
     .family_model = "llama-3.3-70b-versatile",
     .think_tags = ThinkTags::Removed,
     .warmup = Warmup::Endpoint,
     .one_shot = {.url = OneShotUrl::ChatCompletions, .effort_setting = true}},
    {.id = "custom_api",
     .family = F::CustomApi,
     .canonical = true,
     .display_name = edition::text("自定义 API", "Custom API"),
     .slot = &P::custom_api,
     .think_tags = ThinkTags::Removed,
     .one_shot = {.url = OneShotUrl::Base}},
    {.id = "quenlark",
     .family = F::Quenlark,
     .canonical = true,
     .display_name = edition::text("朗笺（联名活动）", "Quenlark"),
     .record = Record::Quenlark,
     .fields = kApiKey,
     .model_lookup = false,
     .tool_calls = false,
     .warmup = Warmup::MakerService,
     .cache = Cache::Anthropic,
     .one_shot = {.url = OneShotUrl::Own, .key = OneShotKey::Own, .body = OneShotBody::Own}},
    // Read as local_codex wherever the settings are asked.
    {.id = "codex",
     .family = F::LocalCodex,
     .offered = false,
     .wire = Wire::LocalCodex,
     .key = Key::None,
     .display_name = edition::text("本机 Codex", "Codex (local)"),
     .slot = &P::local_codex,
     .alias = true,
     .fields = kModel},
    // The other edition's member record: kept, never selectable.
    {.id = "quenlark_member",
     .family = F::QuenlarkMember,
     .offered = false,
     .key = Key::MemberSession,
     .record = Record::Member,
     .fields = 0,
     .enabled = Enabled::Never,
     .model_lookup = false,
     .price = Price::Claude,
     .cache = Cache::Anthropic},
    {.id = kCustomProviderPrefix,
     .family = F::OpenAICompatible,
     .offered = false,
     .display_name = edition::text("自定义服务商", "Custom provider"),
     .record = Record::Custom,
     .enabled = Enabled::Entry,
     .model_lookup = false,
     .effort = Effort::Entry,
     .base = kOpenAiCompatiblePlaceholderBase,
     .think_tags = ThinkTags::RemovedInCorrection},
}};

// Vendor names the chat's price table and cache marks answer to besides the
// provider ids; the first that matches wins.
struct OtherName {
  std::string_view name;
  bool prefix;
  Price price;
  Cache cache;
};
constexpr std::array<OtherName, 10> kOtherNames{{
    {"anthropic", false, Price::Claude, Cache::Anthropic},
    {"google", false, Price::Gemini, Cache::Gemini},
    {"gpt", false, Price::OpenAi, Cache::OpenAiCompatible},
    {"azure", false, Price::OpenAi, Cache::OpenAiCompatible},
    {"doubao", false, Price::Doubao, Cache::OpenAiCompatible},
    {"ark", false, Price::Doubao, Cache::OpenAiCompatible},
    {"aliyun", false, Price::Qwen, Cache::OpenAiCompatible},
    {"tongyi", false, Price::Qwen, Cache::OpenAiCompatible},
    {"quenlark_member", true, Price::Claude, Cache::Anthropic},
    {"quenlark", true, Price::None, Cache::Anthropic},
}};

bool answers_to(const Row& r, std::string_view id) {
  return r.record == Record::Custom ? id.starts_with(r.id) : id == r.id;
}

std::string loose(std::string_view id) { return text::ascii_lower(text::trim(id)); }

const OtherName* other_name(const std::string& id) {
  auto it = std::ranges::find_if(kOtherNames, [&](const OtherName& o) {
    return o.prefix ? id.starts_with(o.name) : id == o.name;
  });
  return it == kOtherNames.end() ? nullptr : &*it;
}

// A provider the table does not name is called by its id in a message.
std::string named(const Row* row, std::string_view id) {
  std::string_view name = row && !row->display_name.empty() ? row->display_name : std::string_view{};
  return std::string(name.empty() ? id : name);
}

Problem problem(Problem::Kind kind, std::string message) { return Problem{kind, std::move(message)}; }

}  // namespace

std::span<const Row> rows() { return kRows; }

const Row* find(std::string_view id) {
  auto it = std::ranges::find_if(kRows, [&](const Row& r) { return answers_to(r, id); });
  return it == kRows.end() ? nullptr : &*it;
}

const Row* find_loose(std::string_view id) { return find(loose(id)); }

const Row& canonical_row(Family family) {
  return *std::ranges::find_if(kRows, [&](const Row& r) { return r.canonical && r.family == family; });
}

std::string_view id_of(Family family) { return canonical_row(family).id; }

std::string_view family_model(Family family) { return canonical_row(family).family_model; }

std::string_view family_model_of(std::string_view id) {
  const Row* r = find(id);
  return r ? family_model(r->family) : std::string_view{};
}

std::string builtin_base(const Row& r) {
  if (r.key == Key::MemberSession) return std::string(build_info::account_api_base());
  return std::string(r.base);
}

namespace {

// What each provider documents for a request past the model's context and
// for a refusal by its content checks. An answer without these signs is no
// overflow: "max_tokens must be at most ..." limits the answer, not the input.
constexpr std::string_view kOverflowCode[] = {"context_length_exceeded"};
constexpr std::string_view kMaximumContextLength[] = {"maximum context length"};
constexpr std::string_view kOpenAiRefused[] = {"content_filter", "content_policy_violation"};
constexpr std::string_view kOpenAiQuota[] = {"insufficient_quota"};
// The second: the input and the answer's allowance together pass the window,
// which a shorter input mends as well.
constexpr std::string_view kClaudeOverflow[] = {"prompt is too long", "exceed context limit"};
constexpr std::string_view kGeminiOverflow[] = {"exceeds the maximum number of tokens allowed"};
constexpr std::string_view kKimiOverflow[] = {"exceeded model token limit"};
constexpr std::string_view kKimiRefused[] = {"content_filter"};
constexpr std::string_view kQwenOverflow[] = {"range of input length should be"};
constexpr std::string_view kQwenRefused[] = {"data_inspection_failed"};
constexpr std::string_view kZhipuOverflow[] = {"1261"};
constexpr std::string_view kZhipuRefused[] = {"1301"};
constexpr std::string_view kArkRefused[] = {"SensitiveContentDetected", "InputTextSensitiveContentDetected",
                                            "OutputTextSensitiveContentDetected", "InputImageSensitiveContentDetected"};

struct SignsRow {
  Errors errors;
  ErrorSigns signs;
};
constexpr SignsRow kErrorSigns[] = {
    {Errors::OpenAiCompatible, {kOverflowCode, kMaximumContextLength, kOpenAiRefused, kOpenAiQuota}},
    {Errors::OpenAi, {kOverflowCode, {}, kOpenAiRefused, kOpenAiQuota}},
    {Errors::Claude, {{}, kClaudeOverflow, {}, {}}},
    {Errors::Gemini, {{}, kGeminiOverflow, {}, {}}},
    {Errors::Kimi, {{}, kKimiOverflow, kKimiRefused, {}}},
    {Errors::Qwen, {kOverflowCode, kQwenOverflow, kQwenRefused, {}}},
    {Errors::Zhipu, {kZhipuOverflow, {}, kZhipuRefused, {}}},
    {Errors::Volcengine, {kOverflowCode, {}, kArkRefused, {}}},
};

}  // namespace

const ErrorSigns& error_signs(Errors errors) {
  for (const auto& row : kErrorSigns) {
    if (row.errors == errors) return row.signs;
  }
  return kErrorSigns[0].signs;
}

const ErrorSigns& error_signs_of(std::string_view id) {
  const Row* r = find(id);
  return error_signs(r ? r->errors : Errors::OpenAiCompatible);
}

namespace {

constexpr std::string_view kGpt55[] = {"gpt-5.5", "mini"};
constexpr std::string_view kGpt54[] = {"gpt-5.4", "mini"};
constexpr std::string_view kGptMillion[] = {"gpt-5.5", "gpt-5.4", "gpt-4.1"};
constexpr std::string_view kGpt5[] = {"gpt-5"};
constexpr std::string_view kGpt4o[] = {"gpt-4o"};
constexpr std::string_view kGpt4[] = {"gpt-4"};
constexpr std::string_view kGpt35[] = {"gpt-3.5"};
constexpr ContextWindow kGptWindows[] = {
    {kGpt55, {}, 400000}, {kGpt54, {}, 400000}, {{}, kGptMillion, 1000000}, {{}, kGpt5, 400000},
    {{}, kGpt4o, 128000}, {{}, kGpt4, 8192},    {{}, kGpt35, 16385},
};

constexpr std::string_view kClaude[] = {"claude"};
constexpr std::string_view kClaudeMillion[] = {"opus-4-8", "opus-4.8", "opus-4-7",   "opus-4.7",
                                               "opus-4-6", "opus-4.6", "sonnet-4-6", "sonnet-4.6"};
constexpr std::string_view kClaude34[] = {"claude-3", "claude-4"};
constexpr ContextWindow kClaudeWindows[] = {
    {kClaude, kClaudeMillion, 1000000},
    {{}, kClaude34, 200000},
    {{}, kClaude, 100000},
};

constexpr std::string_view kGemini[] = {"gemini"};
constexpr ContextWindow kGeminiWindows[] = {{{}, kGemini, 1000000}};

constexpr std::string_view kGrok45[] = {"grok-4.5"};
constexpr ContextWindow kGrokWindows[] = {{{}, kGrok45, 500000}};

constexpr std::string_view kDeepSeekV4[] = {"deepseek-v4"};
constexpr std::string_view kDeepSeek[] = {"deepseek"};
constexpr ContextWindow kDeepSeekWindows[] = {{{}, kDeepSeekV4, 1024000}, {{}, kDeepSeek, 128000}};

constexpr std::string_view kQwenMillion[] = {"qwen3.7-plus",  "qwen3.7-max",   "qwen3.6-plus", "qwen3.6-flash",
                                             "qwen3.5-plus",  "qwen3.5-flash", "qwen-plus",    "qwen-flash",
                                             "qwen-turbo"};
constexpr std::string_view kQwen[] = {"qwen"};
constexpr ContextWindow kQwenWindows[] = {{{}, kQwenMillion, 1000000}, {{}, kQwen, 131072}};

constexpr std::string_view kKimiK2[] = {"kimi-k2.6", "kimi-k2.5", "kimi-k2-thinking", "kimi-k2-turbo"};
constexpr std::string_view kKimi[] = {"kimi", "moonshot", "k2"};
constexpr ContextWindow kKimiWindows[] = {{{}, kKimiK2, 256000}, {{}, kKimi, 128000}};

constexpr std::string_view kGlm200k[] = {"glm-5", "glm-4.7", "glm-4.6"};
constexpr std::string_view kGlm128k[] = {"glm-4.5", "glm-4-plus"};
constexpr ContextWindow kGlmWindows[] = {{{}, kGlm200k, 200000}, {{}, kGlm128k, 128000}};

constexpr std::string_view kDoubaoSeed[] = {"doubao-seed-2-0", "doubao-seed-2.0", "seed-1.6"};
constexpr std::string_view kDoubao[] = {"doubao"};
constexpr ContextWindow kDoubaoWindows[] = {{{}, kDoubaoSeed, 256000}, {{}, kDoubao, 128000}};

constexpr std::string_view kMinimaxM3[] = {"minimax-m3"};
constexpr std::string_view kMinimaxM2[] = {"minimax-m2.7", "minimax-m2.5"};
constexpr std::string_view kMinimax[] = {"minimax"};
constexpr ContextWindow kMinimaxWindows[] = {
    {{}, kMinimaxM3, 1000000}, {{}, kMinimaxM2, 200000}, {{}, kMinimax, 128000}};

constexpr std::string_view kMimo[] = {"mimo"};
constexpr ContextWindow kMimoWindows[] = {{{}, kMimo, 1000000}};

constexpr std::string_view kStep37[] = {"step-3.7", "step-3-7"};
constexpr ContextWindow kStepWindows[] = {{{}, kStep37, 256000}};

constexpr std::string_view kPlinva[] = {"plinva-fast", "plinva-advanced"};
constexpr ContextWindow kPlinvaWindows[] = {{{}, kPlinva, 1000000}};

constexpr std::string_view kQuenlark[] = {"quenlark_member", "quenlark-member", "quenlark-flash", "quenlark-pro"};
constexpr ContextWindow kQuenlarkWindows[] = {{{}, kQuenlark, 256000}};

constexpr ModelFamily kModelFamilies[] = {
    {"GPT", kGptWindows},           {"Claude", kClaudeWindows}, {"Gemini", kGeminiWindows},
    {"Grok", kGrokWindows},         {"DeepSeek", kDeepSeekWindows}, {"Qwen", kQwenWindows},
    {"Kimi", kKimiWindows},         {"GLM", kGlmWindows},       {"Doubao", kDoubaoWindows},
    {"MiniMax", kMinimaxWindows},   {"MiMo", kMimoWindows},     {"Step", kStepWindows},
    {"Plinva", kPlinvaWindows},     {"Quenlark", kQuenlarkWindows},
};

bool answers(const ContextWindow& window, std::string_view name) {
  auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
  return std::ranges::all_of(window.all_of, has) && (window.any_of.empty() || std::ranges::any_of(window.any_of, has));
}

}  // namespace

std::span<const ModelFamily> model_families() { return kModelFamilies; }

std::optional<std::uint64_t> context_window(std::string_view model) {
  const std::string name = unicode_text::to_lower(model);
  for (const ModelFamily& family : kModelFamilies) {
    for (const ContextWindow& window : family.windows) {
      if (answers(window, name)) return window.tokens;
    }
  }
  return std::nullopt;
}

Wire wire_of(std::string_view id) {
  const Row* r = find(id);
  return r ? r->wire : Wire::ChatCompletions;
}

bool is_member_agent(std::string_view id) {
  const Row* r = find(id);
  return r && r->url == Url::MemberAgent;
}

bool is_local_codex(std::string_view id) {
  const Row* r = find_loose(id);
  return r && r->wire == Wire::LocalCodex;
}

std::string_view display_name(std::string_view id) {
  const Row* r = find(id);
  return r && !r->display_name.empty() ? r->display_name : edition::text("未知", "Unknown");
}

std::optional<std::string_view> xai_lowest_effort(std::string_view model) {
  if (text::ascii_lower(text::trim(model)) == "grok-4.5") return "low";
  return std::nullopt;
}

Price price_of(std::string_view raw) {
  const std::string id = loose(raw);
  if (const Row* r = find(id)) return r->price;
  const OtherName* o = other_name(id);
  return o ? o->price : Price::None;
}

Cache cache_of(std::string_view raw) {
  const std::string id = loose(raw);
  if (const Row* r = find(id)) return r->cache;
  const OtherName* o = other_name(id);
  return o ? o->cache : Cache::OpenAiCompatible;
}

std::string_view codex_auth_mode(std::string_view id) {
  const Row* r = find_loose(id);
  return r && r->managed_sign_in ? "managed" : "system";
}

std::string normalize_local_codex_auth_mode(std::string_view mode) {
  return loose(mode) == "managed" ? "managed" : "system";
}

std::string_view codex_unavailable_message(std::string_view id) {
  const Row* r = find_loose(id);
  if (r && r->managed_sign_in) return edition::text("Codex 授权尚未开放", "Codex authorization is not available yet");
  return edition::text("本地 Codex Runtime 尚未开放", "The local Codex runtime is not available yet");
}

std::expected<Ready, Problem> validate(const Row* row, std::string_view id, const Settings& settings,
                                       const std::optional<std::string>& member_token) {
  using K = Problem::Kind;
  using localized::format_localized;
  const std::string name = named(row, id);
  if (!settings.enabled) {
    // The page has no switch: a keyed provider is on once its key is stored,
    // a keyless one once it is chosen there.
    if (row != nullptr && row->key == Key::ApiKey && !settings.api_key) {
      return std::unexpected(problem(K::Disabled, format_localized("请先在「语音助手」页面配置{}的 API Key",
                                                                   "Configure the API key for {} on the Voice assistant page first",
                                                                   name)));
    }
    return std::unexpected(problem(
        K::Disabled, format_localized("请先在「语音助手」页面把提供商选为 {}", "Choose {} as the provider on the Voice assistant page first", name)));
  }
  if (row == nullptr) {
    return std::unexpected(problem(K::Unknown, format_localized("不支持的提供商: {}", "Unsupported provider: {}",
                                                                "Unknown corrector provider: " + std::string(id))));
  }
  if (!row->tool_calls) {
    return std::unexpected(problem(K::NoToolCalls, std::string(kNoToolCallsText)));
  }
  Ready out;
  out.endpoint = settings.endpoint.value_or(builtin_base(*row));
  if (row->wire != Wire::LocalCodex && text::is_blank(out.endpoint)) {
    return std::unexpected(problem(K::NoEndpoint, format_localized("请先在「语音助手」页面配置{}的 API Endpoint",
                                                                   "Configure the API endpoint for {} on the Voice assistant page first",
                                                                   name)));
  }
  out.model = text::is_set(settings.model) ? *settings.model : std::string(family_model(row->family));
  if (text::is_blank(out.model)) {
    return std::unexpected(problem(
        K::NoModel, format_localized("请先在「语音助手」页面配置{}模型", "Configure the model for {} on the Voice assistant page first", name)));
  }
  switch (row->key) {
    case Key::None: break;
    case Key::MemberSession:
      if (!text::is_set(member_token)) {
        return std::unexpected(problem(K::SignIn, std::string(kMemberSignInText)));
      }
      out.api_key = std::string(text::trim(*member_token));
      break;
    case Key::ApiKey:
      if (!settings.api_key) {
        return std::unexpected(problem(K::NoApiKey, format_localized("请先在「语音助手」页面配置{}的 API Key",
                                                                     "Configure the API key for {} on the Voice assistant page first",
                                                                     name)));
      }
      out.api_key = settings.api_key;
      break;
  }
  return out;
}

}  // namespace config::llm_catalog
