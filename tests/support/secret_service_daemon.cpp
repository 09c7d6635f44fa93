#include "support/secret_service_daemon.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "account/secure_storage.hpp"
#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "platform/linux/secret_service.hpp"

#include "support/desktop_session.hpp"
#include "support/dictation_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace test_support {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

SecretServiceDaemon::SecretServiceDaemon(const std::string& bus_address, const std::filesystem::path& dir) {
  auto keyring = find_program("gnome-keyring-daemon");
  if (!keyring) {
    skip_reason_ = "gnome-keyring-daemon is not installed";
    return;
  }
  std::filesystem::create_directories(dir / "keyring-home");
  const std::string home = (dir / "keyring-home").string();
  // The keyring's password arrives on its standard input, which must end.
  keyring_ = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "printf %s test-password | exec \"$0\" --foreground --unlock --components=secrets",
                               *keyring},
      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + home,
                               "XDG_DATA_HOME=" + home},
      (dir / "keyring.log").string());
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    skip_reason_ = std::string("cannot reach the bus: ") + (error ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  bool up = wait_until([&] { return name_has_owner(bus, kSecretsName); }, kHangBound);
  g_object_unref(bus);
  if (!up) skip_reason_ = "gnome-keyring-daemon did not offer the secret service: " + slurp(dir / "keyring.log");
}

SecretServiceDaemon::~SecretServiceDaemon() = default;

std::string keep_session_token(std::unique_ptr<SecretServiceDaemon>& daemon, const std::filesystem::path& dir,
                               std::string_view token, std::string& skip) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  daemon = std::make_unique<SecretServiceDaemon>(bus ? bus : "", dir);
  if (!daemon->skip_reason().empty()) {
    skip = daemon->skip_reason();
    return skip;
  }
  auto stored = secure_storage::TokenStore(platform::linux_secrets::make_secret_store(
                                               std::string(build_info::bundle_identifier()), "session_token",
                                               std::string(edition::kProductName) + " sign-in"))
                    .store_token(token);
  // The service's connection is kept for the process: a later test's desktop
  // has a bus of its own.
  secret_service_disconnect();
  return stored ? std::string() : "storing the token: " + stored.error();
}

SignedInUser::SignedInUser() { account.answer("/v1/identity/link", 200, "{}"); }

void SignedInUser::into(DictationDesktop& desktop, nlohmann::json& config) {
  DictationDesktop::Setup setup;
  setup.session_bus = true;
  setup.before_program = [this](const std::vector<std::string>&) {
    return keep_session_token(keyring, keyring_dir.path(), "session-token-1", skip);
  };
  desktop.set_up(setup);
  config["account_service_url"] = account.base_url();
  config["auth"] = {{"user", {{"id", "user-1"}, {"displayName", "Ann"}, {"avatarUrl", nullptr}}},
                    {"membership", nullptr},
                    {"labFeatureGrants", {{"enabledFeatures", {"labs.agent_trace_viewer"}}, {"userId", "user-1"}}}};
  config["chat"] = {{"application_status", "approved"}, {"application_submitted_at", 1797600000000}};
}

}  // namespace test_support
