#include "account/secure_storage.hpp"

#include <future>
#include <mutex>

#include "base/logging.hpp"
#include "rt/blocking_pool.hpp"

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

using Lookup = Result<std::optional<std::string>>;

// The answer of a prefetch not yet taken; guarded by store_mutex.
std::future<Lookup>& prefetched() {
  static std::future<Lookup> pending;
  return pending;
}

std::future<Lookup> take_prefetched() {
  std::lock_guard lock(store_mutex());
  return std::move(prefetched());
}

// A lookup that a change made since may have outdated: waited for (its
// thread must not outlive what it reads) and dropped.
void drop_prefetched() {
  if (auto stale = take_prefetched(); stale.valid()) stale.wait();
}

}  // namespace

void install_store(std::shared_ptr<platform::SecretStore> store) {
  drop_prefetched();
  std::lock_guard lock(store_mutex());
  store_slot() = std::move(store);
}

void prefetch_token() {
  drop_prefetched();
  auto store = installed_store();
  if (!store) return;
  // On the blocking pool: the first read of the token waits for it.
  std::future<Lookup> lookup = rt::spawn_blocking([store] { return store->retrieve(); });
  std::lock_guard lock(store_mutex());
  prefetched() = std::move(lookup);
}

std::shared_ptr<platform::SecretStore> installed_store() {
  std::lock_guard lock(store_mutex());
  return store_slot();
}

Status store_token(std::string_view token) {
  drop_prefetched();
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
  auto pending = take_prefetched();
  auto found = pending.valid() ? pending.get() : store->retrieve();
  if (!found) {
    logging::warn("[SecureStorage] Failed to read token: {}", found.error());
    return std::nullopt;
  }
  return std::move(*found);
}

void delete_token() {
  drop_prefetched();
  auto store = installed_store();
  if (!store) return;
  if (auto removed = store->remove(); !removed) logging::warn("[SecureStorage] Failed to delete token: {}", removed.error());
}

}  // namespace secure_storage
