#pragma once
// The session token's home outside the process: one item of the desktop's
// secret store, keyed by the edition's bundle identifier. Never config.json,
// never a log line.
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/secret_store.hpp"
#include "rt/mutex.hpp"

namespace secure_storage {

// What the store says when the program has none (a build without the
// desktop, or a test that gave none).
inline constexpr std::string_view kNoSecretStore = "No secret store is available on this desktop";

// The token in the desktop's store the program was given at its start (none:
// every call answers or logs kNoSecretStore). The program makes one and hands
// it to start-up and the sign-in commands. Thread-safe.
class TokenStore {
 public:
  explicit TokenStore(std::shared_ptr<platform::SecretStore> store = nullptr);
  // An early lookup still running is cancelled and waited for: its thread
  // reads the store.
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Keeps the token; the error says why the desktop refused it.
  Status store_token(std::string_view token);
  // The stored token; nothing when there is none or it cannot be read (logged).
  std::optional<std::string> retrieve_token();
  // The same, telling a store that did not answer (logged) from one that
  // holds no token: a step that removes a sign-in for want of its token acts
  // only on the second. Without a secret store there is no token.
  Result<std::optional<std::string>> look_up_token();
  // Starts reading the stored token on the blocking pool, so that the
  // desktop's secret service (its bus, its session) answers while start-up
  // goes on; the next retrieve_token takes that answer, waiting for it if need
  // be. A store or a removal meanwhile drops it.
  void prefetch_token();
  // False while a lookup started by prefetch_token has not answered: the
  // next retrieve_token would wait for it.
  bool lookup_answered();
  // Removes the stored token; failures are logged, never reported.
  void delete_token();

 private:
  using Lookup = Result<std::optional<std::string>>;
  std::future<Lookup> take_prefetched();
  // A lookup that a change made since may have outdated: waited for and dropped.
  void drop_prefetched();

  const std::shared_ptr<platform::SecretStore> store_;
  rt::Mutex mutex_;
  std::future<Lookup> prefetched_ GUARDED_BY(mutex_);
  // Asked at the end: an early lookup still waiting on the service ends.
  std::stop_source ending_;
};

}  // namespace secure_storage
