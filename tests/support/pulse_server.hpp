#pragma once
// A private PulseAudio server for the tests that record: a null sink
// ("testsink") whose monitor is remapped into an ordinary source ("loopmic"), so that what a test plays into the sink is what the
// microphone records. Stopped (by its own id) when the object goes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process_runner.hpp"
#include "base/result.hpp"

namespace test_support {

class PulseServer {
 public:
  // `name` is the server's folder under the test run's root.
  explicit PulseServer(const std::string& name = "pulse");
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // False when the server could not be started here (or did not answer).
  bool ready() const { return ready_; }
  // The server address for PULSE_SERVER or a client's options.
  std::string server() const { return "unix:" + socket_; }
  // The address the server named `name` has once it runs (a client may be
  // pointed at it before).
  static std::string address_of(const std::string& name);
  // Runs a PulseAudio tool (pactl, pacat, paplay) against this server.
  Result<process_runner::Output> tool(const std::string& program, std::vector<std::string> args) const;
  // Ends the server as a crash would: its clients are dropped and its socket
  // is left in place. Returns the socket's path.
  std::filesystem::path crash();

 private:
  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_support
