#include "chat/tools.hpp"

#include "agent/tools/clipboard.hpp"
#include "agent/tools/delete_file.hpp"
#include "agent/tools/edit_file.hpp"
#include "agent/tools/http_request.hpp"
#include "agent/tools/list_files.hpp"
#include "agent/tools/open_url.hpp"
#include "agent/tools/plan.hpp"
#include "agent/tools/read_file.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/total_recall_context.hpp"
#include "agent/tools/write_file.hpp"
#include "chat/search_transcriptions.hpp"

namespace chat::tools {
namespace {

template <class Tool>
std::shared_ptr<const agent::tool_registry::AgentTool> make() {
  return std::make_shared<const Tool>();
}

namespace at = agent::tools;

constexpr agent::ToolRow kChatTools[] = {
    {"read_file", &make<at::read_file::ReadFileTool>},
    {"list_files", &make<at::list_files::ListFilesTool>},
    {"search_transcriptions", &make<at::search_transcriptions::SearchTranscriptionsTool>},
    {"total_recall_context", &make<at::total_recall_context::TotalRecallContextTool>},
    {"plan", &make<at::plan::PlanTool>, {.updates_plan = true}},
    {"write_file", &make<at::write_file::WriteFileTool>},
    {"edit_file", &make<at::edit_file::EditFileTool>},
    {"delete_file", &make<at::delete_file::DeleteFileTool>},
    {"clipboard", &make<at::clipboard::ClipboardTool>},
    {"shell", &make<at::shell::ShellTool>},
    {"http_request", &make<at::http_request::HttpRequestTool>},
    {"open_url", &make<at::open_url::OpenUrlTool>},
};

}  // namespace

std::span<const agent::ToolRow> chat_tool_rows() { return kChatTools; }

std::shared_ptr<agent::tool_registry::ToolRegistry> build_registry(std::shared_ptr<rt::Clock> clock) {
  auto registry = std::make_shared<agent::tool_registry::ToolRegistry>(std::move(clock));
  agent::register_rows(*registry, kChatTools);
  return registry;
}

}  // namespace chat::tools
