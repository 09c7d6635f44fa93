#pragma once
// The command table: every command the front end can invoke, with its route,
// its arguments in decoding order, the kind of its answer and its body. The
// one place a command is found and the one place a body is registered (see
// the placeholders in table.cpp); its rows are fixed when the program is built.
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"

namespace commands::table {

// Every row, grouped by domain.
const std::vector<Command>& commands();
// The row of exactly this name (byte for byte, no trimming), or null.
const Command* find(std::string_view name);

}  // namespace commands::table
