#include "account/secure_storage.hpp"

#include "base/logging.hpp"
#include "rt/blocking_pool.hpp"

namespace secure_storage {

TokenStore::TokenStore(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

TokenStore::~TokenStore() {
  // A lookup the desktop's service never answers (a hung bus, a keyring
  // prompt nobody answers) would hold the program's end for the bus's
  // time-out: nothing is read any more, so it is ended.
  ending_.request_stop();
  drop_prefetched();
}

std::future<TokenStore::Lookup> TokenStore::take_prefetched() {
  rt::MutexLock lock(mutex_);
  return std::move(prefetched_);
}

void TokenStore::drop_prefetched() {
  if (auto stale = take_prefetched(); stale.valid()) stale.wait();
}

void TokenStore::prefetch_token() {
  drop_prefetched();
  if (!store_) return;
  // On the blocking pool: the first read of the token waits for it.
  std::future<Lookup> lookup = rt::spawn_blocking([store = store_, stop = ending_.get_token()] { return store->retrieve(stop); });
  rt::MutexLock lock(mutex_);
  prefetched_ = std::move(lookup);
}

bool TokenStore::lookup_answered() {
  rt::MutexLock lock(mutex_);
  return !prefetched_.valid() || prefetched_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Status TokenStore::store_token(std::string_view token) {
  drop_prefetched();
  if (!store_) return fail(std::string(kNoSecretStore));
  return store_->store(token);
}

std::optional<std::string> TokenStore::retrieve_token() {
  auto found = look_up_token();
  if (!found) return std::nullopt;
  return std::move(*found);
}

Result<std::optional<std::string>> TokenStore::look_up_token() {
  if (!store_) {
    logging::warn("[SecureStorage] Failed to read token: {}", kNoSecretStore);
    return std::optional<std::string>();
  }
  auto pending = take_prefetched();
  auto found = pending.valid() ? pending.get() : store_->retrieve();
  if (!found) logging::warn("[SecureStorage] Failed to read token: {}", found.error());
  return found;
}

void TokenStore::delete_token() {
  drop_prefetched();
  if (!store_) return;
  if (auto removed = store_->remove(); !removed) logging::warn("[SecureStorage] Failed to delete token: {}", removed.error());
}

}  // namespace secure_storage
