#pragma once
// The handling after recognition's command: the settings page's test of a
// normalisation rules text on a sample.
#include "base/result.hpp"
#include "commands/call.hpp"

namespace post_commands {

using commands::Answer;
using commands::Call;

// "test_text_normalization": the sample as the rules text leaves it.
Result<Answer> test_text_normalization(Call& call);

}  // namespace post_commands
