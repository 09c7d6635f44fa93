// The secret store on this desktop against a private secret service: a
// D-Bus session bus of this test's own and GNOME Keyring on it with an
// unlocked keyring in the sandbox. Skips where either cannot be started.
#include "platform/linux/secret_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>

#include <memory>

#include "support/desktop_session.hpp"
#include "support/secret_service_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Child;

// A session bus of this test's own with GNOME Keyring's secret service on
// it, for this process.
class PrivateSecretService {
 public:
  PrivateSecretService() {
    auto daemon = test_support::find_program("dbus-daemon");
    if (!daemon) {
      skip_reason_ = "dbus-daemon is not installed";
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
    keyring_ = std::make_unique<test_support::SecretServiceDaemon>(*address, dir_.path());
    skip_reason_ = keyring_->skip_reason();
  }

  const std::string& skip_reason() const { return skip_reason_; }
  // The bus stopped or let go on: while stopped, no call gets an answer.
  void hold_bus(bool held) { ::kill(bus_->pid(), held ? SIGSTOP : SIGCONT); }

 private:
  test_support::TempDir dir_;
  std::string skip_reason_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<test_support::SecretServiceDaemon> keyring_;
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

// A bus that stops answering mid-session (a hung desktop session): a call
// lookup waiting on it ends as soon as its stop is asked; once the bus
// answers again, so does the store.
TEST(SecretService, AStopEndsALookupTheBusNeverAnswers) {
  PrivateSecretService service;
  if (!service.skip_reason().empty()) GTEST_SKIP() << service.skip_reason();
  auto store = platform::linux_secrets::make_secret_store("com.example.plinva.test", "session_token", "Plinva sign-in");
  ASSERT_TRUE(store->store("tok-1"));
  service.hold_bus(true);
  std::stop_source ending;
  auto lookup = std::async(std::launch::async, [&] { return store->retrieve(ending.get_token()); });
  // Whether the call reached the bus before the stop or not, it must fail
  // rather than wait for the bus.
  ending.request_stop();
  const bool ended = lookup.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  service.hold_bus(false);
  ASSERT_TRUE(ended) << "the call waited for the stopped bus";
  EXPECT_FALSE(lookup.get());
  auto later = store->retrieve();
  ASSERT_TRUE(later) << "a call without the stop is made as before: " << later.error();
  EXPECT_EQ(*later, "tok-1");
}

TEST(SecretService, WithoutAServiceEveryCallFails) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinva-test-no-bus", 1);
  auto store = platform::linux_secrets::make_secret_store("com.example.plinva.test", "session_token", "Plinva");
  EXPECT_FALSE(store->store("tok"));
  EXPECT_FALSE(store->retrieve());
  EXPECT_FALSE(store->remove());
}

}  // namespace
