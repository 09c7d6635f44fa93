#pragma once
// What a chat turn shows of its work: the one-line title of a tool call, the
// short summary of a tool's output, the plan the plan tool reports, and the
// sentence shown in place of a model's raw error.
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/llm_client.hpp"
#include "agent/types.hpp"
#include "chat/types.hpp"

namespace chat::runner {

// The text cut to `max_chars` characters, with "..." when it was longer.
std::string truncate_chars(std::string_view text, std::size_t max_chars);
// The first 200 characters and "…" when longer.
std::string truncate_for_summary(std::string_view text);
std::string build_chat_tool_title(std::string_view tool, const agent::types::JsonValue& arguments);
// The page's plan event from the plan tool's result.
types::PlanUpdate plan_update_event(const agent::types::ToolResult& result);
// Never the raw text: it may hold a service's body or an address.
std::string friendly_llm_error(agent::llm_client::FailureKind kind);

}  // namespace chat::runner
