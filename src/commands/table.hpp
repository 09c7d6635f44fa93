#pragma once
// The command table: every command the front end can invoke, with its route,
// its arguments in decoding order, the kind of its answer and its body. The
// one place a command is found and the one place a body is registered (see
// the placeholders in table.cpp); its rows are fixed when the program is built.
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/args.hpp"
#include "commands/call.hpp"
#include "commands/encoding.hpp"

namespace commands {

enum class Route {
  // Decoded and run on the calling thread before handle_invoke returns: for a
  // page, one at a time in the order its window sent them. Short bodies, and
  // those whose order the pages rely on (a start and the stop after it).
  Sync,
  // Posted as a job of the shell's runtime that decodes, runs and answers
  // later, beside the window's other calls: bodies that wait on the network,
  // a model, a child or the user.
  Task,
};

// A command body: the answer, or its error text.
using Body = Result<Answer> (*)(Call&);

// One row of the command table.
struct Command {
  std::string_view name;
  Route route = Route::Task;
  std::vector<args::Spec> args;  // in decoding order, context included
  AnswerKind answer = AnswerKind::None;
  Body body = nullptr;
};

}  // namespace commands

namespace commands::table {

// Every row, grouped by domain.
const std::vector<Command>& commands();
// The row of exactly this name (byte for byte, no trimming), or null.
const Command* find(std::string_view name);

}  // namespace commands::table
