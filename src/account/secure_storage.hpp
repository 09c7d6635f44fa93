#pragma once
// The session token's home outside the process: one item of the desktop's
// secret store, keyed by the edition's bundle identifier. Never config.json,
// never a log line.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/secret_store.hpp"

namespace secure_storage {

// What the store says when the program has none (a build without the
// desktop, or a test that installed none).
inline constexpr std::string_view kNoSecretStore = "No secret store is available on this desktop";

// The store the token lives in; the program installs the desktop's at start.
// Thread-safe; a later call replaces the earlier store.
void install_store(std::shared_ptr<platform::SecretStore> store);
std::shared_ptr<platform::SecretStore> installed_store();

// Keeps the token; the error says why the desktop refused it.
Status store_token(std::string_view token);
// The stored token; nothing when there is none or it cannot be read (logged).
std::optional<std::string> retrieve_token();
// Starts reading the stored token on a thread of its own, so that the
// desktop's secret service (its bus, its session) answers while start-up
// goes on; the next retrieve_token takes that answer, waiting for it if need
// be. A store, a removal or another store installed meanwhile drops it.
void prefetch_token();
// Removes the stored token; failures are logged, never reported.
void delete_token();

}  // namespace secure_storage
