#pragma once
// edit_file: one exact replacement in a host file, a memory file or a
// voice-assistant skill, or one of four configuration fields set.
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/tool_registry.hpp"
#include "base/result.hpp"

namespace agent::tools::edit_file {

inline constexpr std::uint64_t kMaxEditBytes = 5242880;
inline constexpr std::string_view kConfigSource = "agent.edit_config";
// "ai.correction.enabled", "ai.correction.provider",
// "ai.input_assistant.enabled", "language".
const std::vector<std::string>& allowed_config_fields();

// Thread-safe: holds only its flag.
class EditFileTool final : public tool_registry::AgentTool {
 public:
  explicit EditFileTool(bool memory_writable = true) : memory_writable_(memory_writable) {}
  std::string_view name() const override { return "edit_file"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // A host file edited.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;

 private:
  bool memory_writable_;
};

// Reads the file safely and under the read policy of `data_dir` (at most
// kMaxEditBytes: a miss shows the model an excerpt), replaces the one
// occurrence of `old_text` and writes the result through the safe write,
// unless the file changed after it was read. `roots` (empty: none) bound a
// memory path; `race` is a test's swap before each open and the write;
// `check` judges the folder the write lands in, as opened for it.
Result<types::ToolResult> replace_once_in_file(const std::filesystem::path& path, const std::string& shown,
                                               std::string_view old_text, std::string_view new_text,
                                               const std::filesystem::path& data_dir,
                                               const std::vector<std::filesystem::path>& roots = {},
                                               const fs_safe::RaceHook& race = {},
                                               const fs_safe::PlaceCheck& check = {});

}  // namespace agent::tools::edit_file
