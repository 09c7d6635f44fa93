#include "base/process_runner.hpp"

#include <cstring>

#include <fmt/core.h>

#include "base/child_process.hpp"

namespace process_runner {

// A helper's answers are lines of text; a flood of output is cut here.
constexpr std::size_t kKeepBytes = 16u << 20;

Result<Output> SystemRunner::run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  child_process::Launch launch;
  launch.program = program;
  launch.search_path = true;
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  rt::SystemClock clock;  // holds no state: one per run costs nothing
  auto ran = child_process::capture(launch, {.limit = limit, .keep_bytes = kKeepBytes}, clock);
  if (!ran) {
    if (ran.error().step == child_process::LaunchError::Step::Pipe) {
      return fail(fmt::format("Failed to create pipe: {}", std::strerror(ran.error().error)));
    }
    return fail(fmt::format("Failed to start {}: {}", program, std::strerror(ran.error().error)));
  }
  if (ran->timed_out) return fail(fmt::format("{} timed out after {} ms", program, limit.count()));
  Output result;
  result.exit_code = ran->exit_code();
  result.stdout_text = std::move(ran->output);
  result.stderr_text = std::move(ran->error);
  return result;
}

}  // namespace process_runner
