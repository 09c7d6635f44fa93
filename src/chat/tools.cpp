#include "chat/tools.hpp"

#include "agent/tools/delete_file.hpp"
#include "agent/tools/edit_file.hpp"
#include "agent/tools/total_recall_context.hpp"
#include "agent/tools/write_file.hpp"
#include "history/search_transcriptions.hpp"

namespace chat::tools {
namespace {

template <class Tool>
std::shared_ptr<const agent::tool_registry::AgentTool> make() {
  return std::make_shared<const Tool>();
}

namespace at = agent::tools;

// The rows keep their places for the tools still to come.
constexpr agent::ToolRow kChatTools[] = {
    {"read_file"},
    {"list_files"},
    {"search_transcriptions", &make<at::search_transcriptions::SearchTranscriptionsTool>},
    {"total_recall_context", &make<at::total_recall_context::TotalRecallContextTool>},
    {"plan"},
    {"write_file", &make<at::write_file::WriteFileTool>},
    {"edit_file", &make<at::edit_file::EditFileTool>},
    {"delete_file", &make<at::delete_file::DeleteFileTool>},
    {"clipboard"},
    {"shell"},
    {"http_request"},
    {"open_url"},
};

}  // namespace

std::span<const agent::ToolRow> chat_tool_rows() { return kChatTools; }

std::shared_ptr<agent::tool_registry::ToolRegistry> build_registry(std::shared_ptr<rt::Clock> clock) {
  auto registry = std::make_shared<agent::tool_registry::ToolRegistry>(std::move(clock));
  for (const auto& row : kChatTools) {
    if (row.make) registry->register_tool(row.make());
  }
  return registry;
}

}  // namespace chat::tools
