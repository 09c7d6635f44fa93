#pragma once
// An in-memory secret store for tests, with failures to order.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"

namespace platform::fake {

// Thread-safe.
class MemorySecretStore final : public SecretStore {
 public:
  Status store(std::string_view secret) override;
  using SecretStore::retrieve;
  Result<std::optional<std::string>> retrieve(std::stop_token stop) override;
  Status remove() override;

  // The stored item, as a test inspects it.
  std::optional<std::string> item() const;
  void set_item(std::optional<std::string> item);
  // While set, the matching call fails with this text and changes nothing.
  void fail_store(std::optional<std::string> error);
  void fail_retrieve(std::optional<std::string> error);
  void fail_remove(std::optional<std::string> error);
  // While held, retrieve does not answer (a keyring whose bus hangs); it
  // answers once released, or fails once its stop is asked.
  void hold_retrieve(bool held);
  int store_calls() const;
  int retrieve_calls() const;
  int remove_calls() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  bool retrieve_held_ = false;
  std::optional<std::string> item_;
  std::optional<std::string> store_error_;
  std::optional<std::string> retrieve_error_;
  std::optional<std::string> remove_error_;
  int store_calls_ = 0;
  int retrieve_calls_ = 0;
  int remove_calls_ = 0;
};

}  // namespace platform::fake
