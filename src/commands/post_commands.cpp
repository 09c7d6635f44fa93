#include "commands/post_commands.hpp"

#include "commands/body.hpp"
#include "post/text_normalization.hpp"

namespace post_commands {

Result<Answer> test_text_normalization(Call& call) {
  COMMAND_TRY(result, text_normalization::test_text_normalization(call.arg<std::string>("rulesText"),
                                                                  call.arg<std::string>("testText")));
  return Answer::string(*result);
}

}  // namespace post_commands
