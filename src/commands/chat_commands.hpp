#pragma once
// Bodies of the chat page's commands: its one conversation (load, clear), a
// message sent and answered through a whole turn, the stop of a running turn,
// and a screenshot to attach. Each asks the chat's gate first.
#include <string_view>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace chat_commands {

using commands::Answer;
using commands::Call;

// A second send while a turn runs is refused: the page shows one reply at a
// time and the session file has one writer.
std::string_view busy_text();

Result<Answer> load_chat_session(Call& call);
Result<Answer> clear_chat_session(Call& call);
Result<Answer> send_chat_message(Call& call);
Result<Answer> stop_chat_message(Call& call);
// The chat page's Allow or Deny of the running turn's open question; only the
// main window's page may call it (the access table).
Result<Answer> answer_chat_approval(Call& call);
Result<Answer> capture_screenshot_for_chat(Call& call);

}  // namespace chat_commands
