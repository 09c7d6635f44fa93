#pragma once
// The voice assistant's request, from a recognised command to the agent's
// outcome: the pending history record, the provider and membership gates
// that give the model settings, the processing timeout, the run's tools and
// context, the screenshot at the key press, the system prompt and the run.
// A successful run goes on to the reply's delivery, a failed one to the
// error path; all of it runs on the task that handled the recognition.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/context.hpp"
#include "agent/llm_client.hpp"
#include "agent/runner.hpp"
#include "agent/tool_registry.hpp"
#include "agent/types.hpp"
#include "post/assistant_errors.hpp"
#include "post/post_context.hpp"

namespace agent::approval {
class Desk;
}

namespace post {

// What a request is asked when the user released the key without speaking.
inline constexpr std::string_view kDefaultAssistantTranscript = "AI Draft";
inline constexpr std::string_view kDefaultAssistantCommand =
    "The user released the voice key without speaking; default AI Draft task: write the most fitting body text based "
    "on the current screen";

// The model settings of a request, or the card that says why there are none.
struct AssistantModel {
  std::optional<agent::types::AgentRunConfig> config;
  std::string provider_id;
  std::optional<std::string> notice_kind;  // set when `config` is absent
};

// The gates over a configuration copy; `member_kind` is the membership gate
// of the member model (none: nothing blocks).
AssistantModel resolve_assistant_model(const config::AppConfig& config, const std::optional<std::string>& session_token,
                                       const std::optional<std::string>& member_kind);

// The request's "processing" record with its audio, made the current
// assistant record and announced; none when there is no audio or it cannot
// be written (logged).
std::optional<std::string> create_voice_assistant_pending_record(const recording::RecordingApp& app,
                                                                 const VoiceAssistantRequest& request);

// The read-file limit for a model's context window.
std::uint64_t read_file_limit_for_context_window(std::uint64_t window);

// The recall preflight: the latest activity segment of the focused
// application that the model may load this turn, none when there is none.
// It reads the recall store, which this handling may not include
// (`post_services::TotalRecallPreflight`). Thread-safe.
class RecallPreflight {
 public:
  virtual ~RecallPreflight() = default;
  virtual Result<std::optional<agent::context::TotalRecallSegmentHint>> total_recall_preflight(
      const std::filesystem::path& config_dir, std::int64_t now_ms,
      const std::optional<config::FocusInfo>& focus) const = 0;
};

// What the running program gives the assistant; every part has a default.
struct AssistantDeps {
  // The run's tools, registered afresh for each run; none: the registry of
  // every tool in the program.
  std::optional<std::vector<std::shared_ptr<const agent::tool_registry::AgentTool>>> tools;
  // The respond tool's executor (empty: the program's).
  std::optional<agent::runner::RespondExecutor> respond;
  // The model calls' clock and jitter (tests); the shell and run id are added.
  agent::llm_client::CallEnv call_env;
  // The program's pool the run's tool calls run on, and the overlay's desk
  // where its questions wait for the user; without them no tool runs and
  // every question is declined.
  std::weak_ptr<agent::tool_calls::ToolPool> tool_pool;
  std::shared_ptr<agent::approval::Desk> approval_desk;
  // How the member agent service's errors read; none: a member failure is
  // "member-required".
  std::shared_ptr<const MemberErrors> member;
  // A screenshot at the key press is waited for this long.
  std::chrono::milliseconds screenshot_limit{3000};
  // None: no recall is offered.
  std::shared_ptr<const RecallPreflight> recall;
  // The read policy's protected places, kept from one run to the next; none:
  // worked out for each reading.
  std::shared_ptr<agent::read_policy::Keeper> read_places;
};

// The model test of the settings page: `question` with `context` as its
// system message, sent once to the assistant's model of `config`; the reply's
// text, or a sentence that says what to set up or what failed.
Result<std::string> test_assistant_model(const config::AppConfig& config, const std::optional<std::string>& session_token,
                                         std::string_view context, std::string_view question,
                                         const agent::llm_client::CallEnv& env = {});

// The whole request: history, answer or card, idle.
void run_voice_assistant(const PostHandle& post, VoiceAssistantRequest request, std::stop_token stop,
                         const AssistantDeps& deps);

// The voice assistant as the handling after recognition runs it. Thread-safe.
class VoiceAssistant final : public AssistantRun {
 public:
  // Keeps the read policy's places between its runs unless `deps` names a keeper.
  explicit VoiceAssistant(AssistantDeps deps);
  void run_voice_assistant(const PostHandle& post, VoiceAssistantRequest request, std::stop_token stop) const override {
    post::run_voice_assistant(post, std::move(request), std::move(stop), deps_);
  }

 private:
  AssistantDeps deps_;
};

}  // namespace post
