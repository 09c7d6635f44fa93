#include "account/secure_storage.hpp"

#include <mutex>

#include "base/logging.hpp"

namespace secure_storage {

namespace {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<platform::SecretStore>& store_slot() {
  static std::shared_ptr<platform::SecretStore> store;
  return store;
}

}  // namespace

void install_store(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard lock(store_mutex());
  store_slot() = std::move(store);
}

std::shared_ptr<platform::SecretStore> installed_store() {
  std::lock_guard lock(store_mutex());
  return store_slot();
}

Status store_token(std::string_view token) {
  auto store = installed_store();
  if (!store) return fail(std::string(kNoSecretStore));
  return store->store(token);
}

std::optional<std::string> retrieve_token() {
  auto store = installed_store();
  if (!store) {
    logging::warn("[SecureStorage] Failed to read token: {}", kNoSecretStore);
    return std::nullopt;
  }
  auto found = store->retrieve();
  if (!found) {
    logging::warn("[SecureStorage] Failed to read token: {}", found.error());
    return std::nullopt;
  }
  return std::move(*found);
}

void delete_token() {
  auto store = installed_store();
  if (!store) return;
  if (auto removed = store->remove(); !removed) logging::warn("[SecureStorage] Failed to delete token: {}", removed.error());
}

}  // namespace secure_storage
