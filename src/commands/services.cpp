#include "commands/services.hpp"

#include "commands/model_downloads.hpp"

namespace commands {

Services::Services() : model_downloads(std::make_shared<model_commands::Downloads>()) {}
Services::~Services() = default;

}  // namespace commands
