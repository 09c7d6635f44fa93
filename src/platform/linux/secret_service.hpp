#pragma once
// The secret store on this desktop: one item of the freedesktop secret
// service (GNOME Keyring, KWallet and others), reached through libsecret.
#include <memory>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"

namespace platform::linux_secrets {

// The item is found by the schema `application` with the attributes
// "application" = `application` and "key" = `key`; `label` is what keyring
// managers show for it.
std::shared_ptr<SecretStore> make_secret_store(std::string application, std::string key, std::string label);

}  // namespace platform::linux_secrets
