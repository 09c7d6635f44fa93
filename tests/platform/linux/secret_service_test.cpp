// The secret store on this desktop against a private secret service: a
// D-Bus session bus of this test's own and GNOME Keyring on it with an
// unlocked keyring in the sandbox. Skips where either cannot be started.
#include "platform/linux/secret_service.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Child;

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

// A session bus with GNOME Keyring's secret service on it, for this process.
class PrivateSecretService {
 public:
  PrivateSecretService() {
    auto daemon = test_support::find_program("dbus-daemon");
    auto keyring = test_support::find_program("gnome-keyring-daemon");
    if (!daemon || !keyring) {
      skip_reason_ = "dbus-daemon or gnome-keyring-daemon is not installed";
      return;
    }
    bus_ = std::make_unique<Child>(std::vector<std::string>{*daemon, "--session", "--nofork", "--nopidfile",
                                                            "--print-address"},
                                   std::vector<std::string>{}, Child::Pipes{});
    auto address = bus_->read_line(30s);
    if (!address || address->empty()) {
      skip_reason_ = "dbus-daemon did not start";
      return;
    }
    // Everything in this process talks to this bus from now on.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    // The keyring's password arrives on its standard input, which must end.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "printf %s test-password | exec \"$0\" --foreground --unlock --components=secrets",
                                 *keyring},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + *address},
        (test_support::sandbox_root() / "keyring.log").string());
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      skip_reason_ = std::string("cannot reach the private bus: ") + (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    bool up = test_support::wait_until([&] { return name_has_owner(bus, kSecretsName); }, 30s);
    g_object_unref(bus);
    if (!up) skip_reason_ = "gnome-keyring-daemon did not offer the secret service: " +
                            test_support::slurp(test_support::sandbox_root() / "keyring.log");
  }

  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::string skip_reason_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
};

TEST(SecretService, StoresReadsReplacesAndRemovesTheItem) {
  PrivateSecretService service;
  if (!service.skip_reason().empty()) GTEST_SKIP() << service.skip_reason();
  auto store = platform::linux_secrets::make_secret_store("com.example.plinva.test", "session_token", "Plinva sign-in");
  auto other = platform::linux_secrets::make_secret_store("com.example.other", "session_token", "Other");

  auto empty = store->retrieve();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, std::nullopt);
  ASSERT_TRUE(store->store("tok-1"));
  ASSERT_TRUE(store->store("tok-2 ünïcode"));
  EXPECT_EQ(*store->retrieve(), "tok-2 ünïcode");
  EXPECT_EQ(*other->retrieve(), std::nullopt) << "another application's item is never matched";
  ASSERT_TRUE(store->remove());
  EXPECT_EQ(*store->retrieve(), std::nullopt);
  EXPECT_TRUE(store->remove()) << "removing nothing is not an error";
}

TEST(SecretService, WithoutAServiceEveryCallFails) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinva-test-no-bus", 1);
  auto store = platform::linux_secrets::make_secret_store("com.example.plinva.test", "session_token", "Plinva");
  EXPECT_FALSE(store->store("tok"));
  EXPECT_FALSE(store->retrieve());
  EXPECT_FALSE(store->remove());
}

}  // namespace
