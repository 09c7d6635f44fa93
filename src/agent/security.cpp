#include "agent/security.hpp"

#include <string>

namespace agent::security {

Status validate_path_security(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNullByte));
  if (path.find("..") != std::string_view::npos) return fail(std::string(kTraversal));
  return {};
}

}  // namespace agent::security
