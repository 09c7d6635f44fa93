#pragma once
// The bodies of the memory, knowledge-note, skill and attachment-upload
// commands, until the command layer's table takes them over: each decodes its
// camelCase arguments, calls the memory tree or the skill store and answers
// JSON text or an error text. Thread-safe: any number may run at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace config {
struct AppState;
}

namespace memory_commands {

struct Host {
  // The managed application state; null until start-up has created it.
  config::AppState* state = nullptr;
  // Emits an event with the payload {} to every window.
  std::function<void(std::string_view event)> emit;
};

// The names `handle` answers.
const std::vector<std::string_view>& command_names();

// The answer of one of these commands; nothing for any other name.
std::optional<Result<std::string>> handle(std::string_view command, std::string_view args_json, const Host& host);

}  // namespace memory_commands
