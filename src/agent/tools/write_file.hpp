#pragma once
// write_file: one whole content to a host file, a core memory file or a
// knowledge note (held for the user's review), a voice-assistant skill, or a
// notification.
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_registry.hpp"
#include "base/result.hpp"

namespace agent::tools::write_file {

inline constexpr std::size_t kMaxContentBytes = 524288;

// Thread-safe: holds only its flag.
class WriteFileTool final : public tool_registry::AgentTool {
 public:
  explicit WriteFileTool(bool memory_writable = true) : memory_writable_(memory_writable) {}
  std::string_view name() const override { return "write_file"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // A host file written.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;

 private:
  bool memory_writable_;
};

// The title of a new note from its body: its first heading, else its first
// line cut to 50 characters, else the requested file name.
std::string new_note_title(std::string_view body, std::string_view name);

}  // namespace agent::tools::write_file
