#include "platform/fake/secret_store.hpp"

namespace platform::fake {

namespace {
constexpr std::string_view kCancelled = "the call was stopped";
}  // namespace

Status MemorySecretStore::store(std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++store_calls_;
  if (store_error_) return fail(*store_error_);
  item_ = std::string(secret);
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::retrieve(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++retrieve_calls_;
  if (!released_.wait(lock, stop, [&] { return !retrieve_held_; })) return fail(std::string(kCancelled));
  if (retrieve_error_) return fail(*retrieve_error_);
  return item_;
}

Status MemorySecretStore::remove() {
  std::lock_guard lock(mutex_);
  ++remove_calls_;
  if (remove_error_) return fail(*remove_error_);
  item_.reset();
  return {};
}

std::optional<std::string> MemorySecretStore::item() const {
  std::lock_guard lock(mutex_);
  return item_;
}

void MemorySecretStore::set_item(std::optional<std::string> item) {
  std::lock_guard lock(mutex_);
  item_ = std::move(item);
}

void MemorySecretStore::fail_store(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  store_error_ = std::move(error);
}

void MemorySecretStore::fail_retrieve(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  retrieve_error_ = std::move(error);
}

void MemorySecretStore::hold_retrieve(bool held) {
  {
    std::lock_guard lock(mutex_);
    retrieve_held_ = held;
  }
  released_.notify_all();
}

void MemorySecretStore::fail_remove(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}

int MemorySecretStore::store_calls() const {
  std::lock_guard lock(mutex_);
  return store_calls_;
}

int MemorySecretStore::remove_calls() const {
  std::lock_guard lock(mutex_);
  return remove_calls_;
}

int MemorySecretStore::retrieve_calls() const {
  std::lock_guard lock(mutex_);
  return retrieve_calls_;
}

}  // namespace platform::fake
