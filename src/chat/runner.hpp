#pragma once
// One chat turn: the user's message stored, the prompt and tools prepared,
// then rounds of model call and tool calls until the model answers without
// tools, fails, is stopped or reaches the round cap. Every step is saved in
// the session as soon as it exists and shown to the page as "chat-event".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/codex/turn.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"
#include "chat/model_call.hpp"
#include "chat/model_resolution.hpp"
#include "chat/session.hpp"
#include "chat/types.hpp"

namespace platform {
class Shell;
}
namespace agent::tool_registry {
class ToolRegistry;
}

namespace chat::runner {

inline constexpr std::string_view kChatEventName = "chat-event";
inline constexpr std::uint32_t kMaxIterations = 40;
inline constexpr std::uint64_t kCompactionBudgetTokens = 42666;

// The sentence of a turn the user stopped.
std::string_view stopped_text();

struct TurnInput {
  std::filesystem::path config_dir;
  model::ChatLlmConfig llm;
  std::string text;
  std::vector<types::Attachment> attachments;
  agent::types::AgentApp app;  // the shell the page listens on, the state, the tools' host
  // The turn's one cancel (the Stop button): it ends the model request in
  // flight and every running tool at once.
  std::stop_token cancel;
  // What the conversation knows of where addresses came from (the links of
  // pages its earlier turns fetched); empty: the turn's own alone.
  std::shared_ptr<agent::url_provenance::Sources> addresses;
};

struct TurnEnv {
  rt::Clock* clock = nullptr;  // stream limits, retry waits, elapsed times; the default clock when null
  StreamLimits limits;
  std::function<std::uint64_t(std::uint64_t max)> jitter;
  // The local Codex agent's turn; empty: the real one (tests put a fake).
  std::function<Result<agent::codex_runtime::LocalCodexTurnResult>(const agent::codex_runtime::LocalCodexTurnRequest&)>
      codex_turn;
};

// Success also when the turn ended with an "error" event; a failure only when
// the session could not be saved or the tools could not be prepared.
Status run_turn(const TurnInput& input, const TurnEnv& env = {});

// Sends one "chat-event"; a failure of the bridge is ignored.
void emit_event(platform::Shell* shell, const types::ChatEvent& event);
// The conversation made consistent and saved after a stop.
void cleanup_after_cancel(session::Conversation& conversation);
// Logs once when the stored history is estimated above the budget; each
// message is estimated once, when it is first asked for.
void log_compaction_plan_if_needed(session::Conversation& conversation);
// The turn's pictures as image inputs of the local Codex agent: one per
// attachment with data, labelled by its place in the whole list.
std::vector<agent::types::ContextImage> local_codex_chat_images(const std::vector<types::Attachment>& attachments);
// The usage record of one reply.
types::TokenUsage usage_record(const agent::types::LlmResponse& reply, std::string_view provider,
                               std::string_view model, std::uint64_t elapsed_ms);

}  // namespace chat::runner
