#pragma once
// GNOME Keyring's secret service for the desktop tests: started on a session
// bus the test owns, with an unlocked keyring of its own under the test's
// folder, and stopped (by its own id) with the object. Linked only into the
// desktop tests, which have GLib's D-Bus client.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class Child;
class DictationDesktop;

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

// A user who signed in before, whose account keeps the assistant's runs for
// the history's run view (its lab grant) and has the chat open: the token in
// the desktop's secret service, the account service on loopback.
struct SignedInUser {
  HttpServer account;
  TempDir keyring_dir;
  std::unique_ptr<SecretServiceDaemon> keyring;
  std::string skip;  // why the secret service is not there to be had

  SignedInUser();
  // Before the desktop starts: the sign-in into `desktop`'s set-up and `config`.
  void into(DictationDesktop& desktop, nlohmann::json& config);
};

}  // namespace test_support
