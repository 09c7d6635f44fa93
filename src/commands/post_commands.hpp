#pragma once
// The handling after recognition's commands: the settings page's test of a
// normalisation rules text on a sample, and the overlay's answer to the voice
// assistant's question.
#include "base/result.hpp"
#include "commands/call.hpp"

namespace post_commands {

using commands::Answer;
using commands::Call;

// "test_text_normalization": the sample as the rules text leaves it.
Result<Answer> test_text_normalization(Call& call);
// "answer_assistant_approval": the overlay card's Allow or Deny of an open
// question; only the overlay's page may call it (the access table).
Result<Answer> answer_assistant_approval(Call& call);

}  // namespace post_commands
