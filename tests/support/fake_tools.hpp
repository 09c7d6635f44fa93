#pragma once
// Tools for the agent's registry and loop tests: each does one thing a real
// tool may do (answer, fail, hang until stopped, flood, return images, plan).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_registry.hpp"

namespace test_support {

// A tool whose behaviour is a function of its arguments. Counts its calls and
// remembers the arguments. Thread-safe.
class ScriptedTool : public agent::tool_registry::AgentTool {
 public:
  using Body = std::function<Result<agent::types::ToolResult>(const nlohmann::json& arguments, std::stop_token)>;
  ScriptedTool(std::string name, Body body);

  std::string_view name() const override { return name_; }
  agent::types::ToolDefinition definition() const override;
  Result<agent::types::ToolResult> execute(nlohmann::json arguments, const agent::types::ToolContext& context,
                                           std::stop_token stop) const override;

  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  Body body_;
  mutable std::atomic<int> calls_{0};
};

// Answers {"title": name, "output": output}.
std::shared_ptr<ScriptedTool> echo_tool(std::string name, std::string output = "ok");
// Always fails with `error`.
std::shared_ptr<ScriptedTool> failing_tool(std::string name, std::string error);
// Answers an output of `chars` characters: lines of `fill`.
std::shared_ptr<ScriptedTool> huge_tool(std::string name, std::size_t chars, char fill = 'x');
// Answers with one image in its metadata and a screenshot path.
std::shared_ptr<ScriptedTool> image_tool(std::string name, std::string screenshot_path);
// The plan tool: metadata {"plan_steps", "plan_explanation"} from its arguments.
std::shared_ptr<ScriptedTool> plan_tool();

// A tool that runs until released or stopped; tells whether it saw the stop.
// Thread-safe.
class GateTool : public agent::tool_registry::AgentTool {
 public:
  explicit GateTool(std::string name);
  std::string_view name() const override { return name_; }
  agent::types::ToolDefinition definition() const override;
  Result<agent::types::ToolResult> execute(nlohmann::json arguments, const agent::types::ToolContext& context,
                                           std::stop_token stop) const override;

  void release();
  // Waits (hang-bounded) until `count` calls are inside `execute`.
  bool wait_running(int count);
  bool saw_stop() const { return saw_stop_.load(); }
  int running() const;
  int max_running() const;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  bool released_ = false;
  mutable int running_ = 0;
  mutable int max_running_ = 0;
  mutable std::atomic<bool> saw_stop_{false};
};

}  // namespace test_support
