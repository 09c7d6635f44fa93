#pragma once
// The tools of one run under their names: registration order for the model's
// tool list, and execution by name with the registry's rate limit, timing,
// and the cleaning and bounding of a tool's output.
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/security.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent::tool_registry {

// One tool. Held shared: one object may serve several calls at once, so
// `execute` must be thread-safe. A tool stops where it stands when `stop` is
// requested (the per-call limit or a cancel): it kills the children it started
// and aborts its transfers.
class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual std::string_view name() const = 0;
  virtual types::ToolDefinition definition() const = 0;
  virtual Result<types::ToolResult> execute(types::JsonValue arguments, const types::ToolContext& context,
                                            std::stop_token stop) = 0;
};

inline constexpr std::uint64_t kDefaultMaxOutputChars = 16000;
inline constexpr std::uint64_t kDefaultReadFileMaxOutputChars = 24000;

// The two read tools whose output is neither cleaned nor cut again when they
// marked it truncated themselves.
bool is_read_tool(std::string_view name);

// Thread-safe for `execute` once registration is done; registration belongs
// to whoever builds the registry, before the run starts.
class ToolRegistry {
 public:
  // `clock` (empty: the default clock) times executions and drives the limiter.
  explicit ToolRegistry(std::shared_ptr<rt::Clock> clock = nullptr);

  // A new name goes to the end of the order; a known one keeps its place and
  // its tool is replaced.
  void register_tool(std::shared_ptr<AgentTool> tool);
  std::vector<types::ToolDefinition> definitions() const;
  const std::vector<std::string>& order() const { return order_; }
  bool contains(std::string_view name) const;

  // The output budgets for a model whose context window holds
  // `context_tokens`: max_output_chars = tokens × 30 / 25 within 2000..16000;
  // the read tools 24000 below 128K tokens, 80000 below 200K, else 120000.
  void set_model_context(std::string_view model, std::uint64_t context_tokens);

  // "Unknown tool: {}" (before the rate limit), the limiter's refusal, the
  // tool's own error unchanged; a result's duration is always set here.
  Result<types::ToolResult> execute(std::string_view name, types::JsonValue arguments,
                                    const types::ToolContext& context, std::stop_token stop = {});

  std::uint64_t max_output_chars = kDefaultMaxOutputChars;
  std::uint64_t read_file_max_output_chars = kDefaultReadFileMaxOutputChars;
  security::RateLimiter rate_limiter;

 private:
  rt::Clock& clock() const;

  std::shared_ptr<rt::Clock> clock_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<AgentTool>, std::less<>> tools_;
};

// The registry's definitions as the model's function tools, in order:
// {"type": "function", "function": {"name", "description", "parameters"}}.
std::vector<nlohmann::json> tool_definitions_to_api_format(const std::vector<types::ToolDefinition>& definitions);

// The read tools' output unchanged; else inline base64 data URIs of 200 or
// more payload characters and space-less lines over 2000 bytes replaced.
std::string sanitize_output_for_tool(std::string_view name, std::string_view output);

// A text within `budget` characters that ends with "\n\n(Output truncated:
// {} → {} chars)"; keeps head and tail when the end looks like a verdict
// (an error, a summary, a closing brace), else only the head.
std::string truncate_head_tail(std::string_view text, std::size_t budget);

}  // namespace agent::tool_registry
