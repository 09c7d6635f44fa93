#pragma once
// A scripted stand-in for helper programs: answers by the command line and
// records every call. Thread-safe.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_runner.hpp"

namespace platform::fake {

class FakeRunner final : public process_runner::Runner {
 public:
  // The answer for "program arg1 arg2 ..."; unknown command lines fail to start.
  void answer(const std::string& command_line, Result<process_runner::Output> output);
  std::vector<std::string> calls() const;

  Result<process_runner::Output> run(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Result<process_runner::Output>> answers_;
  std::vector<std::string> calls_;
};

}  // namespace platform::fake
