#pragma once
// The registries the agent runs use, and the per-run tool context. Each
// registry is a table with one row per tool in registration order; a tool
// comes into a registry by filling its row's factory.
#include <memory>
#include <span>
#include <string_view>

#include "agent/runner.hpp"
#include "agent/tool_registry.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent {

struct ToolRow {
  std::string_view name;
  // Empty while the tool is not part of the program; such a row is skipped.
  std::shared_ptr<const tool_registry::AgentTool> (*make)() = nullptr;
  tool_registry::ToolTraits traits{};
};

// Every tool of `rows` whose row is filled, with its traits, in row order.
void register_rows(tool_registry::ToolRegistry& registry, std::span<const ToolRow> rows);

// The voice assistant's tools: read_file, read_knowledge_note,
// inspect_knowledge_asset, respond, write_file, edit_file, clipboard, shell,
// text_field, http_request, open_url, plan.
std::span<const ToolRow> voice_assistant_tool_rows();
// The learning run's tools: read_episode, read_memory_document,
// write_episode_summary, learn_dictionary, read_knowledge_note,
// update_knowledge_note.
std::span<const ToolRow> total_recall_learning_tool_rows();

// Registries with the default limits and every tool whose row is filled.
// `clock` (empty: the default clock) runs the rate limit and the timing.
std::shared_ptr<tool_registry::ToolRegistry> build_registry(std::shared_ptr<rt::Clock> clock = nullptr);
std::shared_ptr<tool_registry::ToolRegistry> build_total_recall_learning_registry(
    std::shared_ptr<rt::Clock> clock = nullptr);
// Adds "load_latest_total_recall_segment_context" when that tool is part of
// the program; false when it is not.
bool register_total_recall_activity_context_tool(tool_registry::ToolRegistry& registry);

// How a respond call of a voice-assistant run is executed; empty while the
// respond tool is not part of the program (the call then fails as unknown).
runner::RespondExecutor respond_executor();

// A fresh context: the configuration directory as its data directory and new
// shared values. Fails with the directory's error text.
Result<std::shared_ptr<types::ToolContext>> create_tool_context(types::AgentApp app);

}  // namespace agent
