#pragma once
// One turn of the assistant or the chat on the local Codex agent: a fresh
// app-server child, a thread that carries the system's tools as dynamic
// tools, one turn with the user's text and images, its messages collected
// until the agent reports the end, and the child closed whatever happened.
// A cancel kills the child's process group at once; every turn also has an
// overall limit besides the silence limit between two messages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/app_server.hpp"
#include "agent/codex/bridge.hpp"
#include "agent/codex/discovery.hpp"
#include "agent/codex/images.hpp"
#include "agent/codex/model.hpp"
#include "base/edition.hpp"

namespace agent::codex_runtime {

inline constexpr std::chrono::minutes kTurnOverallLimit{30};
inline constexpr std::string_view kStartFailedText =
    edition::text("无法启动本机 Codex，请检查连接状态后重试", "Could not start the local Codex. Check its setup and retry");
inline constexpr std::string_view kTurnFailedText =
    edition::text("本机 Codex 执行失败，请检查模型、推理强度和速度设置后重试",
                  "Local Codex failed. Check the model, effort and speed.");
inline constexpr std::string_view kNoReplyText =
    edition::text("Codex app-server 没有返回回复文本", "The Codex app-server returned no reply text");
inline constexpr std::string_view kSignInNeededText = edition::text(
    "本机 Codex 需要登录，请在设置中登录 Codex 后重试", "Codex needs you to sign in. Sign in to Codex in Settings");
inline constexpr std::string_view kUsageLimitText =
    edition::text("Codex 用量已达上限，请稍后再试", "Codex usage limit reached. Try again later");
inline constexpr std::string_view kOverallLimitText =
    edition::text("本机 Codex 运行时间过长，已停止", "Codex ran too long and was stopped");
inline constexpr std::string_view kNoThreadIdText =
    edition::text("Codex app-server 未返回 thread id", "The Codex app-server returned no thread id");
inline constexpr std::string_view kNoTurnIdText =
    edition::text("Codex app-server 未返回 turn id", "The Codex app-server returned no turn id");

// Why a turn failed, set where it failed: by the runtime's own end of a
// wait, or by the kind the agent names in its failed turn. The user's reason
// follows from it; the agent's own words are only logged (they may hold
// addresses and are in English only).
enum class TurnFailureKind : std::uint8_t {
  Cancelled,     // the user's stop
  NoCodex,       // no working agent was found: `discovery` says why
  StartFailed,   // the app-server child did not start
  TimedOut,      // the agent did not answer in time
  Exited,        // the agent ended before the turn did
  Flooded,       // the agent sent more than its bounds allow
  OverallLimit,  // the turn ran past its overall limit
  SignInNeeded,  // the agent's account is not signed in
  UsageLimit,    // the agent's plan has reached its usage limit
  NoReply,       // the turn ended with nothing to answer
  Failed,        // anything else: the agent's own error, a broken exchange
};
struct TurnFailure {
  TurnFailureKind kind = TurnFailureKind::Failed;
  CodexDiscoveryFailureKind discovery = CodexDiscoveryFailureKind::NotFound;  // of NoCodex
  std::string detail;  // for the log only
};
// The user's reason for `failure`, in the edition's language.
std::string_view turn_failure_reason(const TurnFailure& failure);
// Every text the runtime gives the user as the reason of a failed turn.
std::vector<std::string_view> codex_turn_failure_reasons();
// The kind of the agent's own failed turn: its "codexErrorInfo" (a name, or
// a name with the HTTP status of the service the agent called).
TurnFailureKind agent_turn_failure_kind(const nlohmann::json& turn_error);

// Follows a turn as it goes. Called on the turn's thread.
class LocalCodexTurnObserver {
 public:
  virtual ~LocalCodexTurnObserver() = default;
  // The whole latest assistant text, trimmed, each time it changes.
  virtual void assistant_text(std::string text) = 0;
};

struct LocalCodexTurnResult {
  types::SessionUsage usage;
  std::string text;
  std::vector<LocalGeneratedOutput> generated_outputs;
  std::vector<std::string> screenshot_paths;
  std::optional<types::ReplyBundle> reply_bundle;
  types::OutputMode output_mode = types::OutputMode::PasteAtCursor;
};

// Everything one turn needs. The chat and the assistant's run fill it.
struct LocalCodexTurnRequest {
  std::string text;
  std::string instructions;
  std::string model_spec;
  std::optional<std::string> effort_override;
  std::string auth_mode = "system";
  std::filesystem::path base_dir;  // the configuration directory, also the agent's working directory
  config::ai_correction::LocalCodexProxySettings proxy;
  std::vector<types::ContextImage> images;
  BridgeRun bridge;  // registry, tool context, events, the tool clock and the cancel
  LocalCodexTurnObserver* observer = nullptr;  // none: nobody follows the text
  DiscoveryEnv discovery;                          // tests name their fake agent here
  std::vector<std::string> auto_proxy_candidates;  // empty: the two defaults
  rt::Duration overall_limit = kTurnOverallLimit;
};

// The run record's lists the turn appends to.
struct LocalCodexTraces {
  std::vector<types::ToolExecutionTrace>* tool_executions = nullptr;
  std::vector<types::LocalCodexTraceEvent>* codex_events = nullptr;
};

// The result, or why the turn failed (Cancelled after a cancel, whatever
// else arrived).
using TurnOutcome = std::expected<LocalCodexTurnResult, TurnFailure>;
TurnOutcome run_local_codex_turn(const LocalCodexTurnRequest& request, LocalCodexTraces traces);

// The local Codex agent a caller's turns run on: the real one
// (`run_local_codex_turn`); tests put a fake agent in its place. Thread-safe.
class LocalCodex {
 public:
  virtual ~LocalCodex() = default;
  virtual TurnOutcome run_turn(const LocalCodexTurnRequest& request, LocalCodexTraces traces) const {
    return run_local_codex_turn(request, traces);
  }
};

// --- the pieces, for the model test and for tests ---

nlohmann::json build_local_codex_user_input(std::string_view text, const std::vector<types::ContextImage>& images,
                                            const std::filesystem::path& base_dir);
nlohmann::json local_codex_thread_start_payload(bool native, const std::filesystem::path& base_dir,
                                                const LocalCodexModelSelection& selection,
                                                std::string_view instructions, nlohmann::json dynamic_tools);
nlohmann::json local_codex_turn_start_payload(bool native, std::string_view thread_id, nlohmann::json input,
                                              const std::filesystem::path& base_dir,
                                              const LocalCodexModelSelection& selection);
// Only an internal build runs the agent with its own shell and full access.
bool native_mode_allowed();

// Text of the items in first-seen order; the latest non-blank one wins.
struct TurnTexts {
  std::vector<std::string> order;
  std::map<std::string, std::string> texts;
  void remember(const std::string& id);
  std::optional<std::string> apply_delta(const std::string& id, std::string_view delta);
  std::optional<std::string> latest() const;
};

struct TokenCounts {
  std::uint64_t input = 0, output = 0, cache_read = 0;
};
std::optional<TokenCounts> codex_token_usage_from_params(const nlohmann::json& params, std::string_view turn_id);
std::pair<std::string, types::OutputMode> route_terminal_text_after_visible_action(
    const types::VisibleActionEvidence& evidence, std::string text);

// Reads the turn's messages until its end and chooses the answer.
TurnOutcome collect_turn_result(CodexAppServerClient& client, std::string_view thread_id, std::string_view turn_id,
                                CodexToolBridge& bridge, LocalCodexTurnObserver* observer);

}  // namespace agent::codex_runtime
