#pragma once
// GNOME Keyring's secret service for the desktop tests: started on a session
// bus the test owns, with an unlocked keyring of its own under the test's
// folder, and stopped (by its own id) with the object. Linked only into the
// desktop tests, which have GLib's D-Bus client.
#include <filesystem>
#include <memory>
#include <string>

namespace test_support {

class Child;

class SecretServiceDaemon {
 public:
  // Waits until the service's name is on the bus at `bus_address`;
  // `skip_reason` says why it is not (keyring not installed, did not start).
  SecretServiceDaemon(const std::string& bus_address, const std::filesystem::path& dir);
  ~SecretServiceDaemon();
  SecretServiceDaemon(const SecretServiceDaemon&) = delete;
  SecretServiceDaemon& operator=(const SecretServiceDaemon&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::string skip_reason_;
  std::unique_ptr<Child> keyring_;
};

}  // namespace test_support
