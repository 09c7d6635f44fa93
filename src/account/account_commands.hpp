#pragma once
// The account page's commands by name: each decodes its camelCase arguments,
// runs its body (`membership_commands`, `onboarding_role`, `analytics`) and
// answers JSON text or the error text. Used until the command layer's table
// points its rows at the bodies. Thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace config {
struct AppState;
}
namespace platform {
class Shell;
}

namespace account_commands {

struct Host {
  // The managed application state; null until start-up has created it.
  config::AppState* state = nullptr;
  // The application handle (events, the version); may be null.
  platform::Shell* app = nullptr;
};

// The names `handle` answers.
const std::vector<std::string_view>& command_names();

// The answer of one of these commands; nothing for any other name.
std::optional<Result<std::string>> handle(std::string_view command, std::string_view args_json, const Host& host);

}  // namespace account_commands
