#pragma once
// One chat turn: the user's message stored, the prompt and tools prepared,
// then rounds of model call and tool calls until the model answers without
// tools, fails, is stopped or reaches the round cap. Every step is saved in
// the session as soon as it exists and shown to the page as "chat-event".
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/approval.hpp"
#include "agent/codex/turn.hpp"
#include "agent/llm_client.hpp"
#include "agent/types.hpp"
#include "agent/url_provenance.hpp"
#include "base/result.hpp"
#include "chat/cancel_handle.hpp"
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
namespace agent::read_policy {
class Keeper;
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
  // What the conversation knows of where addresses came from (the addresses
  // the user wrote in it); empty: the chat runner's (or, run alone, the
  // turn's own).
  std::shared_ptr<agent::url_provenance::Sources> addresses;
  // The account service's address, which the turn may reach without a question.
  std::string account_service_url;
  // What the turn was started under (the model's settings, the sign-in),
  // judged before each model request and tool call; none: no premise.
  std::shared_ptr<const agent::types::RunPremise> premise;
};

// What a turn meets beside its input; tests put their own.
struct TurnEnv {
  rt::Clock* clock = nullptr;  // stream limits, retry waits, elapsed times; the default clock when null
  StreamLimits limits;
  const agent::llm_client::Jitter* jitter = nullptr;        // the retry waits' random part; a random draw when null
  const agent::codex_runtime::LocalCodex* codex = nullptr;  // the local Codex agent; the real one when null
};

// The chat page of the running program: one turn at a time (the Stop button
// reaches the running one), the page's answers to the questions its tools
// ask, what the conversation knows of where addresses came from (the
// addresses the user wrote in it), and the conversation kept from one
// turn to the next. The program owns one; the chat commands call it.
// Thread-safe; the env's parts outlive it.
class ChatRunner {
 public:
  // `desk`: where the questions wait for the page's answers; none: a desk of its own.
  explicit ChatRunner(TurnEnv env = {}, std::shared_ptr<agent::approval::Desk> desk = nullptr);
  ChatRunner(const ChatRunner&) = delete;
  ChatRunner& operator=(const ChatRunner&) = delete;

  // One turn to its end, on the caller's thread, with the conversation's
  // addresses unless the input names others. Success also when the turn
  // ended with an "error" event; a failure only when the session could not
  // be saved or the tools could not be prepared.
  Status run_turn(const TurnInput& input);

  // Where the running turn's cancel is installed: the page's send takes a
  // fresh one (none while a turn runs), its Stop asks for it.
  cancel_handle::CancelSlot& cancel_slot() { return cancel_; }
  bool busy() const { return cancel_.busy(); }
  // The page's answer to a question of the running turn.
  Status answer(std::string_view question_id, bool allow) { return desk_->answer(question_id, allow); }
  // The saved conversation as the page loads it; kept for the next turn.
  session::Conversation open_conversation(const std::filesystem::path& config_dir, session::Loaded* unreadable);
  // Removes the saved conversation; the next turn starts a new one.
  Status clear(const std::filesystem::path& config_dir);

  const std::shared_ptr<agent::approval::Desk>& desk() const { return desk_; }
  const std::shared_ptr<agent::url_provenance::Sources>& addresses() const { return addresses_; }
  // What the last turn left for the next (benchmarks set up an earlier turn).
  session::Keeper& kept() { return kept_; }

 private:
  const TurnEnv env_;
  cancel_handle::CancelSlot cancel_;
  const std::shared_ptr<agent::approval::Desk> desk_;
  const std::shared_ptr<agent::url_provenance::Sources> addresses_;
  // The protected places of the read policy, kept from one turn to the next.
  const std::shared_ptr<agent::read_policy::Keeper> read_places_;
  session::Keeper kept_;
};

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
