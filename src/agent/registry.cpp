#include "agent/registry.hpp"
#include "agent/memory_watch.hpp"

#include "agent/tools/clipboard.hpp"
#include "agent/tools/edit_file.hpp"
#include "agent/tools/http_request.hpp"
#include "agent/tools/knowledge_assets.hpp"
#include "agent/tools/open_url.hpp"
#include "agent/tools/plan.hpp"
#include "agent/tools/read_file.hpp"
#include "agent/tools/respond.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/text_field.hpp"
#include "agent/tools/total_recall_context.hpp"
#include "agent/tools/total_recall_learning.hpp"
#include "agent/tools/write_file.hpp"
#include "config/dir.hpp"

namespace agent {
namespace {

template <class Tool>
std::shared_ptr<const tool_registry::AgentTool> make() {
  return std::make_shared<const Tool>();
}

constexpr ToolRow kVoiceAssistantTools[] = {
    {"read_file", &make<tools::read_file::ReadFileTool>},
    {"read_knowledge_note", &make<tools::knowledge_assets::ReadKnowledgeFaqTool>},
    {"inspect_knowledge_asset", &make<tools::knowledge_assets::InspectKnowledgeAssetTool>},
    {"respond", &make<tools::respond::RespondTool>, {.ends_turn = true}},
    {"write_file", &make<tools::write_file::WriteFileTool>},
    {"edit_file", &make<tools::edit_file::EditFileTool>},
    {"clipboard", &make<tools::clipboard::ClipboardTool>},
    {"shell", &make<tools::shell::ShellTool>},
    {"text_field", &make<tools::text_field::TextFieldTool>, {.runs_alone = true}},
    {"http_request", &make<tools::http_request::HttpRequestTool>},
    {"open_url", &make<tools::open_url::OpenUrlTool>},
    {"plan", &make<tools::plan::PlanTool>, {.updates_plan = true}},
};
constexpr ToolRow kLearningTools[] = {
    {"read_episode", &make<tools::total_recall_learning::ReadEpisodeTool>},
    {"read_memory_document", &make<tools::total_recall_learning::ReadMemoryDocumentTool>},
    {"write_episode_summary", &make<tools::total_recall_learning::WriteEpisodeSummaryTool>},
    {"learn_dictionary", &make<tools::total_recall_learning::LearnDictionaryTool>},
    {"read_knowledge_note", &make<tools::total_recall_learning::ReadKnowledgeNoteTool>},
    {"update_knowledge_note", &make<tools::total_recall_learning::UpdateKnowledgeNoteTool>},
};
constexpr ToolRow kActivityContextTool = {"load_latest_total_recall_segment_context",
                                         &make<tools::total_recall_context::LoadLatestTotalRecallSegmentContextTool>};

std::shared_ptr<tool_registry::ToolRegistry> build_from(std::span<const ToolRow> rows,
                                                        std::shared_ptr<rt::Clock> clock) {
  auto registry = std::make_shared<tool_registry::ToolRegistry>(std::move(clock));
  register_rows(*registry, rows);
  return registry;
}

}  // namespace

void register_rows(tool_registry::ToolRegistry& registry, std::span<const ToolRow> rows) {
  for (const auto& row : rows) {
    if (row.make) registry.register_tool(row.make(), row.traits);
  }
}

std::span<const ToolRow> voice_assistant_tool_rows() { return kVoiceAssistantTools; }
std::span<const ToolRow> total_recall_learning_tool_rows() { return kLearningTools; }

std::shared_ptr<tool_registry::ToolRegistry> build_registry(std::shared_ptr<rt::Clock> clock) {
  return build_from(kVoiceAssistantTools, std::move(clock));
}

std::shared_ptr<tool_registry::ToolRegistry> build_total_recall_learning_registry(std::shared_ptr<rt::Clock> clock) {
  return build_from(kLearningTools, std::move(clock));
}

bool register_total_recall_activity_context_tool(tool_registry::ToolRegistry& registry) {
  if (!kActivityContextTool.make) return false;
  registry.register_tool(kActivityContextTool.make(), kActivityContextTool.traits);
  return true;
}

runner::RespondExecutor respond_executor() { return &tools::respond::RespondTool::execute_body; }

Result<std::shared_ptr<types::ToolContext>> create_tool_context(types::AgentApp app) {
  auto dir = config::get_config_dir();
  if (!dir) return std::unexpected(dir.error());
  auto context = std::make_shared<types::ToolContext>();
  context->app = std::move(app);
  context->data_dir = *dir;
  context->memory_seen = std::make_shared<memory_watch::Seen>();
  return context;
}

}  // namespace agent
