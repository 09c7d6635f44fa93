#include "commands/services.hpp"

#include "agent/codex/account.hpp"
#include "commands/model_downloads.hpp"

namespace commands {

Services::Services()
    : model_downloads(std::make_shared<model_commands::Downloads>()),
      codex_sign_ins(std::make_shared<agent::codex_runtime::SignIns>()) {}
Services::~Services() = default;

}  // namespace commands
