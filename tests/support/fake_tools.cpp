#include "support/fake_tools.hpp"

#include <nlohmann/json.hpp>

#include "support/wait.hpp"

namespace test_support {

using agent::types::ToolResult;
using nlohmann::json;

ScriptedTool::ScriptedTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}

agent::types::ToolDefinition ScriptedTool::definition() const {
  return {name_, "test tool " + name_, agent::types::ToolParameterSchema::object("", {}, {})};
}

Result<ToolResult> ScriptedTool::execute(json arguments, const agent::types::ToolContext&, std::stop_token stop) const {
  ++calls_;
  return body_(arguments, stop);
}

std::shared_ptr<ScriptedTool> echo_tool(std::string name, std::string output) {
  std::string title = name;
  return std::make_shared<ScriptedTool>(std::move(name), [title, output](const json&, std::stop_token) {
    ToolResult r;
    r.title = title;
    r.output = output;
    r.preview = output.substr(0, 40);
    r.duration_ms = 987654;  // the registry replaces it
    return Result<ToolResult>(std::move(r));
  });
}

std::shared_ptr<ScriptedTool> failing_tool(std::string name, std::string error) {
  return std::make_shared<ScriptedTool>(std::move(name), [error](const json&, std::stop_token) {
    return Result<ToolResult>(std::unexpected(error));
  });
}

std::shared_ptr<ScriptedTool> huge_tool(std::string name, std::size_t chars, char fill) {
  return std::make_shared<ScriptedTool>(std::move(name), [chars, fill](const json& args, std::stop_token) {
    ToolResult r;
    r.title = "huge";
    // Short lines, so the output cleaning leaves it alone.
    r.output.reserve(chars);
    for (std::size_t i = 0; i < chars; ++i) r.output.push_back(i % 80 == 40 ? '\n' : fill);
    r.truncated = args.is_object() && args.value("already_truncated", false);
    return Result<ToolResult>(std::move(r));
  });
}

std::shared_ptr<ScriptedTool> image_tool(std::string name, std::string screenshot_path) {
  return std::make_shared<ScriptedTool>(std::move(name), [screenshot_path](const json&, std::stop_token) {
    ToolResult r;
    r.title = "screenshot";
    r.output = "captured";
    r.metadata = json{{"image_base64", "AAAA"}, {"mime", "image/png"}, {"screenshot_path", screenshot_path}};
    return Result<ToolResult>(std::move(r));
  });
}

std::shared_ptr<ScriptedTool> plan_tool() {
  return std::make_shared<ScriptedTool>("plan", [](const json& args, std::stop_token) {
    ToolResult r;
    r.title = "plan";
    r.output = "plan updated";
    json meta = json::object();
    if (args.contains("steps")) meta["plan_steps"] = args["steps"];
    if (args.contains("explanation")) meta["plan_explanation"] = args["explanation"];
    if (!args.value("no_metadata", false)) r.metadata = meta;
    return Result<ToolResult>(std::move(r));
  });
}

GateTool::GateTool(std::string name) : name_(std::move(name)) {}

agent::types::ToolDefinition GateTool::definition() const {
  return {name_, "blocks until released", agent::types::ToolParameterSchema::object("", {}, {})};
}

Result<ToolResult> GateTool::execute(json, const agent::types::ToolContext&, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  ++running_;
  max_running_ = std::max(max_running_, running_);
  changed_.notify_all();
  bool released = changed_.wait(lock, stop, [this] { return released_; });
  --running_;
  changed_.notify_all();
  if (!released) {
    saw_stop_ = true;
    return std::unexpected(std::string("stopped"));
  }
  ToolResult r;
  r.title = name_;
  r.output = "released";
  return r;
}

void GateTool::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool GateTool::wait_running(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kHangBound, [&] { return running_ >= count; });
}

int GateTool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

int GateTool::max_running() const {
  std::lock_guard lock(mutex_);
  return max_running_;
}

}  // namespace test_support
