#pragma once
// Runs a helper program with a time limit and collects its output. The program
// is started directly (no shell), so arguments are never interpreted. The run
// ends at the program's own end or its limit, and whatever the program
// started ends with it.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace process_runner {

struct Output {
  int exit_code = -1;  // -1 when ended by a signal
  std::string stdout_text;
  std::string stderr_text;
};

// Thread-safe.
class Runner {
 public:
  virtual ~Runner() = default;
  // Fails when the program cannot be started or does not end within `limit`
  // (it is ended then); a non-zero exit is an Output, not a failure.
  virtual Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) = 0;
};

// Real processes.
class SystemRunner final : public Runner {
 public:
  Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) override;
};

}  // namespace process_runner
