#pragma once
// The named set of tools one run offers the model: registration in first-come
// order, the definitions, execution by name with the registry's rate limit
// and timing, the two output limits taken from the model's context window,
// and the cleaning and cutting every successful tool output passes before the
// model reads it again.
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/security.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent::tool_registry {

// One tool of the agent. Tools hold no state of a run; one object may sit in
// several registries and serve several calls of one turn at once, so
// `execute` is thread-safe.
class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual std::string_view name() const = 0;
  virtual types::ToolDefinition definition() const = 0;
  // Runs on a task of the call's own; a refusal or failure is an error text
  // for the model. When `stop` is requested (the call's time limit, a cancel)
  // the tool ends where it stands: it kills the processes it started and
  // aborts its transfers.
  virtual Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                            std::stop_token stop) const = 0;
};

// What a turn's loop knows of a tool besides its definition, given on the
// tool's registry row; the loop treats tools by these, never by their names.
struct ToolTraits {
  // Acts on the focused application: the other calls of its turn run one by
  // one, so that nothing overlaps with it.
  bool runs_alone = false;
  // Delivers the answer and so ends the turn (respond): run last, once per
  // turn, by the run itself rather than through the registry.
  bool ends_turn = false;
  // Updates the plan: its result becomes a plan update.
  bool updates_plan = false;
};

inline constexpr std::uint64_t kDefaultMaxOutputChars = 16000;
inline constexpr std::uint64_t kDefaultReadFileMaxOutputChars = 24000;
inline constexpr std::string_view kHeadTailMarker =
    "\n\n\u26a0\ufe0f [... middle content omitted \u2014 showing head and tail ...]\n\n";
inline constexpr std::string_view kBase64Removed = "[base64 data removed]";
inline constexpr std::string_view kLongLineRemoved = "[long binary/minified line removed]";

// Registration, definitions and limits belong to whoever builds the registry,
// before the run starts; `execute` is thread-safe afterwards.
class ToolRegistry {
 public:
  // `clock` (empty: the default clock) times executions and runs the rate
  // limit (50 calls in 600 s).
  explicit ToolRegistry(std::shared_ptr<rt::Clock> clock = nullptr);

  // A name registered again keeps its first place; the new tool (and its
  // traits) replace the old.
  void register_tool(std::shared_ptr<const AgentTool> tool, ToolTraits traits = {});
  std::vector<types::ToolDefinition> definitions() const;
  const AgentTool* find(std::string_view name) const;
  // The traits of a registered tool; none for an unknown name.
  ToolTraits traits(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<std::string>& tool_order() const { return tool_order_; }

  void set_model_context(std::string_view model);
  std::uint64_t max_output_chars() const { return max_output_chars_; }
  std::uint64_t read_file_max_output_chars() const { return read_file_max_output_chars_; }

  // The output steps of a successful call: cleaned, then cut to the tool's
  // limit (a reading tool that cut its own output is left as it is).
  void finish_output(std::string_view tool_name, types::ToolResult& result) const;

  // "Unknown tool: {}" (before the rate limit), the limiter's refusal, or the
  // tool's own error unchanged; a result's duration is always set here, then
  // its output finished.
  Result<types::ToolResult> execute(std::string_view name, nlohmann::json arguments,
                                    const types::ToolContext& context, std::stop_token stop = {});

  security::RateLimiter& rate_limiter() { return rate_limiter_; }

 private:
  rt::Clock& clock() const;

  std::shared_ptr<rt::Clock> clock_;
  security::RateLimiter rate_limiter_;
  std::vector<std::string> tool_order_;
  struct Entry {
    std::shared_ptr<const AgentTool> tool;
    ToolTraits traits;
  };
  std::map<std::string, Entry, std::less<>> tools_;
  std::uint64_t max_output_chars_ = kDefaultMaxOutputChars;
  std::uint64_t read_file_max_output_chars_ = kDefaultReadFileMaxOutputChars;
};

// "read_file" and "read_knowledge_note".
bool is_reading_tool(std::string_view name);
std::string sanitize_output_for_tool(std::string_view tool_name, std::string_view output);
std::string truncate_head_tail(std::string_view text, std::uint64_t limit);

}  // namespace agent::tool_registry
