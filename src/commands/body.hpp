#pragma once
// The steps command bodies repeat: passing a failure on as the answer,
// answering null for a step that returns only a Status, and running blocking
// work on the pool.
#include <fmt/core.h>

#include <exception>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "commands/encoding.hpp"
#include "rt/blocking_pool.hpp"

namespace commands {

inline Result<Answer> none_or(const Status& status) {
  if (!status) return fail(status.error());
  return Answer::none();
}

// Runs `job` on the blocking pool; a job that ends without a result answers
// `join_failure` ("...: {}") with the reason.
template <class F>
auto on_blocking_pool(F&& job, std::string_view join_failure) -> decltype(job()) {
  try {
    return rt::spawn_blocking(std::forward<F>(job)).get();
  } catch (const std::exception& e) {
    return fail(fmt::format(fmt::runtime(join_failure), e.what()));
  }
}

}  // namespace commands

// Binds `var` to the result of `expr`, or answers its error.
#define COMMAND_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return fail(var.error())
