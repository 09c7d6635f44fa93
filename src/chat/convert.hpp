#pragma once
// The conversation's records to and from the outside: a user message from the
// page's text and pictures, the blocks of a finished tool call, a stored
// message as chat-completions request messages, and the recent conversation
// as one text for the local Codex agent.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "chat/types.hpp"

namespace agent::read_policy {
class Protected;
}

namespace chat::runner {

std::vector<types::ContentBlock> build_user_content(std::string_view text,
                                                    const std::vector<types::Attachment>& attachments);
std::vector<types::ContentBlock> tool_result_blocks_from_tool_output(std::string_view tool_call_id,
                                                                     const agent::types::ToolResult& result,
                                                                     std::optional<bool> is_error = std::nullopt);
// `config_dir` is where stored "path" pictures must lie; a picture outside it
// (or when it is unknown, or that cannot be read) is left out.
std::vector<agent::types::JsonValue> message_to_openai(const types::ChatMessage& message,
                                                       const std::optional<std::filesystem::path>& config_dir);
// The same messages appended to `out` (`config_dir` null when unknown), the
// stored pictures read under the read policy of `places` when it is that
// directory's (worked out for each picture otherwise).
void append_openai_messages(const types::ChatMessage& message, const std::filesystem::path* config_dir,
                            std::vector<nlohmann::json>& out, const agent::read_policy::Protected* places = nullptr);
std::string build_local_codex_chat_user_message(const types::ChatSession& session, std::string_view user_text);
std::string local_codex_current_user_text(std::string_view user_text);

}  // namespace chat::runner
