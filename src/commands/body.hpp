#pragma once
// The two steps every command body repeats: passing a failure on as the
// answer, and answering null for a step that returns only a Status.
#include "base/result.hpp"
#include "commands/encoding.hpp"

namespace commands {

inline Result<Answer> none_or(const Status& status) {
  if (!status) return fail(status.error());
  return Answer::none();
}

}  // namespace commands

// Binds `var` to the result of `expr`, or answers its error.
#define COMMAND_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return fail(var.error())
