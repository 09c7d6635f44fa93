#include "platform/linux/secret_service.hpp"

#include <libsecret/secret.h>

#include <fmt/core.h>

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
  ~SecretServiceStore() override { g_object_unref(cancellable_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // GLib's cancellation is thread-safe: a call blocked in its own main loop
  // on another thread returns with G_IO_ERROR_CANCELLED.
  void cancel() override { g_cancellable_cancel(cancellable_); }

  Status store(std::string_view secret) override {
    std::string value(secret);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label_.c_str(), value.c_str(),
                                                 cancellable_, &error, kApplicationAttribute, application_.c_str(),
                                                 kKeyAttribute, key_.c_str(), nullptr);
    if (!stored || error != nullptr) return fail(take_error(error, "Secret service refused the item"));
    return {};
  }

  Result<std::optional<std::string>> retrieve() override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&schema_, cancellable_, &error, kApplicationAttribute, application_.c_str(),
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
    (void)secret_password_clear_sync(&schema_, cancellable_, &error, kApplicationAttribute, application_.c_str(),
                                     kKeyAttribute, key_.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error, "Secret service could not remove the item"));
    return {};
  }

 private:
  std::string application_;
  std::string key_;
  std::string label_;
  SecretSchema schema_{};
  GCancellable* const cancellable_ = g_cancellable_new();
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_store(std::string application, std::string key, std::string label) {
  return std::make_shared<SecretServiceStore>(std::move(application), std::move(key), std::move(label));
}

}  // namespace platform::linux_secrets
