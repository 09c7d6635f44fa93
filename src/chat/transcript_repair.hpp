#pragma once
// A stored conversation made consistent before it is sent again: every tool
// call answered in the message after it, no answer without its call, no empty
// message, a stored picture that is gone replaced by a short text. And the
// fixed answers recorded for a tool that timed out or was cancelled.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "chat/types.hpp"

namespace chat::transcript_repair {

// True when it changed anything (a consistent transcript stays as it is).
bool repair(std::vector<types::ChatMessage>& messages, const std::filesystem::path& base_dir);

types::ContentBlock timeout_tool_result(std::string_view tool_call_id);
types::ContentBlock cancelled_tool_result(std::string_view tool_call_id);
types::ContentBlock restart_lost_tool_result(std::string_view tool_call_id);

// A rough token count of one message, for the history-size warning.
std::uint64_t estimate_message_tokens(const std::vector<types::ContentBlock>& content);

}  // namespace chat::transcript_repair
