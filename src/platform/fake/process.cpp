#include "platform/fake/process.hpp"

namespace platform::fake {

void FakeRunner::answer(const std::string& command_line, Result<process_runner::Output> output) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(command_line, std::move(output));
}

std::vector<std::string> FakeRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Result<process_runner::Output> FakeRunner::run(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  std::lock_guard lock(mutex_);
  calls_.push_back(line);
  auto it = answers_.find(line);
  if (it == answers_.end()) return fail("Failed to start " + program + ": No such file or directory");
  return it->second;
}

}  // namespace platform::fake
