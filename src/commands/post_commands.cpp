#include "commands/post_commands.hpp"

#include "agent/approval.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "post/text_normalization.hpp"

namespace post_commands {

Result<Answer> test_text_normalization(Call& call) {
  COMMAND_TRY(result, text_normalization::test_text_normalization(call.arg<std::string>("rulesText"),
                                                                  call.arg<std::string>("testText")));
  return Answer::string(*result);
}

Result<Answer> answer_assistant_approval(Call& call) {
  return commands::none_or(call.services().assistant_desk->answer(call.arg<std::string>("id"), call.arg<bool>("allow")));
}

}  // namespace post_commands
