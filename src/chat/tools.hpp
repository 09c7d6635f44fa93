#pragma once
// The chat page's tools: one table row per tool in registration order, as the
// assistant's registries are. Rows whose tool is not part of the program yet
// are skipped.
#include <memory>
#include <span>

#include "agent/registry.hpp"
#include "agent/tool_registry.hpp"

namespace rt {
class Clock;
}

namespace chat::tools {

// read_file, list_files, search_transcriptions, total_recall_context, plan,
// write_file, edit_file, delete_file, clipboard, shell, http_request, open_url.
std::span<const agent::ToolRow> chat_tool_rows();

// The default limits (50 calls in 600 s; 16000 characters, 24000 for
// read_file) and every tool whose row is filled; the file tools may write
// memory.
std::shared_ptr<agent::tool_registry::ToolRegistry> build_registry(std::shared_ptr<rt::Clock> clock = nullptr);

}  // namespace chat::tools
