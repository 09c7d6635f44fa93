#pragma once
// The desktop's store of secrets (the session token of the signed-in user):
// one item per store, kept encrypted by the desktop, never in our files.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform {

// Thread-safe. Calls may wait on the desktop's service (and on the user when
// it asks to unlock its keyring); never call them while holding a lock.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Replaces the item.
  virtual Status store(std::string_view secret) = 0;
  // The item, or nothing when there is none. A call waiting on the service
  // when `stop` is asked fails then, and one asked after it fails at once:
  // an owner going away does not wait on a service that does not answer.
  virtual Result<std::optional<std::string>> retrieve(std::stop_token stop) = 0;
  Result<std::optional<std::string>> retrieve() { return retrieve(std::stop_token{}); }
  // Removing an item that is not there is not an error.
  virtual Status remove() = 0;
};

}  // namespace platform
