#pragma once
// The text_field tool: reads, replaces or inserts text in the focused field
// of another application, and after every write reads the field back
// (accessibility only) to tell the model whether the text really is there.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_registry.hpp"

namespace rt {
class Clock;
}

namespace agent::tools::text_field {

inline constexpr std::chrono::milliseconds kReadBackDelay{80};

struct VerificationOutcome {
  bool mismatch = false;
  std::optional<std::string> note;
};

void normalize_typographic_chars(std::string_view text, std::string& out);
// Typographic quotes and dashes made plain, white space runs made one space,
// trimmed.
std::string normalize_for_verification(std::string_view text);

class TextFieldTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "text_field"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

}  // namespace agent::tools::text_field
