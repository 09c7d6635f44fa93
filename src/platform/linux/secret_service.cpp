#include "platform/linux/secret_service.hpp"

#include <libsecret/secret.h>

#include <fmt/core.h>

#include <memory>
#include <stop_token>

namespace platform::linux_secrets {

namespace {

constexpr const char* kApplicationAttribute = "application";
constexpr const char* kKeyAttribute = "key";

std::string take_error(GError* error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error != nullptr && error->message ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string application, std::string key, std::string label)
      : application_(std::move(application)), key_(std::move(key)), label_(std::move(label)) {
    schema_.name = application_.c_str();
    // Items of other programs that happen to carry the same attributes are
    // never matched.
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {kApplicationAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  Status store(std::string_view secret) override {
    std::string value(secret);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label_.c_str(), value.c_str(),
                                                 nullptr, &error, kApplicationAttribute, application_.c_str(),
                                                 kKeyAttribute, key_.c_str(), nullptr);
    if (!stored || error != nullptr) return fail(take_error(error, "Secret service refused the item"));
    return {};
  }

  using SecretStore::retrieve;
  Result<std::optional<std::string>> retrieve(std::stop_token stop) override {
    if (stop.stop_requested()) return fail(std::string("Secret service lookup stopped"));
    // GLib's cancellation is thread-safe: the lookup, blocked in a main loop
    // of its own on this thread, returns with G_IO_ERROR_CANCELLED.
    std::unique_ptr<GCancellable, decltype(&g_object_unref)> cancellable(g_cancellable_new(), &g_object_unref);
    std::stop_callback on_stop(stop, [c = cancellable.get()] { g_cancellable_cancel(c); });
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&schema_, cancellable.get(), &error, kApplicationAttribute, application_.c_str(),
                                               kKeyAttribute, key_.c_str(), nullptr);
    if (error != nullptr) {
      if (found != nullptr) secret_password_free(found);
      return fail(take_error(error, "Secret service lookup failed"));
    }
    if (found == nullptr) return std::optional<std::string>();
    std::string value(found);
    // Wipes the service's copy of the secret before releasing it.
    secret_password_free(found);
    return std::optional<std::string>(std::move(value));
  }

  Status remove() override {
    GError* error = nullptr;
    (void)secret_password_clear_sync(&schema_, nullptr, &error, kApplicationAttribute, application_.c_str(),
                                     kKeyAttribute, key_.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error, "Secret service could not remove the item"));
    return {};
  }

 private:
  std::string application_;
  std::string key_;
  std::string label_;
  SecretSchema schema_{};
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_store(std::string application, std::string key, std::string label) {
  return std::make_shared<SecretServiceStore>(std::move(application), std::move(key), std::move(label));
}

}  // namespace platform::linux_secrets
