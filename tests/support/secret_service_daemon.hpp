#pragma once
// GNOME Keyring's secret service for the desktop tests: started on a session
// bus the test owns, with an unlocked keyring of its own under the test's
// folder, and stopped (by its own id) with the object. Linked only into the
// desktop tests, which have GLib's D-Bus client.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// The program's saved sign-in, as DictationDesktop::Setup::before_program
// runs it on a session bus: starts the secret service into `daemon` (under
// `dir`) and stores `token` where the program's secret-store layer looks.
// Empty on success; otherwise why, with `skip` set when the service is not
// there to be had.
std::string keep_session_token(std::unique_ptr<SecretServiceDaemon>& daemon, const std::filesystem::path& dir,
                               std::string_view token, std::string& skip);

}  // namespace test_support
