// The dispatch as the shell hands it a page's calls: the task route runs on
// the shell's runtime, never a thread a call, and every call is answered,
// also one the runtime no longer takes.
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "command_fixture.hpp"
#include "support/wait.hpp"

namespace {

using commands_test::CommandTest;

std::size_t threads_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class Dispatch : public CommandTest {
 protected:
  commands::Invocation call(std::string command, std::function<void(Result<std::string>)> respond) {
    return commands::Invocation{std::move(command), "main", "{}", false, std::move(respond)};
  }
};

TEST_F(Dispatch, AThousandCallsWaitingAtOnceStartNoThreadEach) {
  // Each call waits for the configuration, which the test holds: a thread a
  // call would be a thousand threads alive here.
  std::latch held(1);
  std::latch release(1);
  std::jthread holder([&] {
    state->config->with([&](config::AppConfig&) {
      held.count_down();
      release.wait();
    });
  });
  held.wait();
  const std::size_t before = threads_of_process();
  std::atomic<int> answered{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(commands::handle_invoke(shell.get(), call("get_config", [&](Result<std::string> r) {
                                          if (r && r->starts_with("{")) ++answered;
                                        }),
                                        services));
  }
  const std::size_t during = threads_of_process();
  EXPECT_LE(shell->runtime().worker_count(), rt::RuntimeLimits{}.max_workers);
  EXPECT_LE(during, before + rt::RuntimeLimits{}.max_workers) << "threads before: " << before;
  EXPECT_EQ(answered, 0);
  release.count_down();
  EXPECT_TRUE(test_support::wait_until([&] { return answered == 1000; })) << answered;
}

TEST_F(Dispatch, ACallTheRuntimeNoLongerTakesIsAnsweredAtOnce) {
  ASSERT_TRUE(shell->runtime().shutdown(test_support::kHangBound));
  std::optional<Result<std::string>> answer;
  ASSERT_TRUE(commands::handle_invoke(shell.get(), call("get_config", [&](Result<std::string> r) { answer = r; }),
                                      services));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), "Command get_config ended without an answer");
  // The synchronous route runs on the caller and still answers.
  answer.reset();
  commands::handle_invoke(shell.get(), call("get_edition_info", [&](Result<std::string> r) { answer = r; }), services);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
}

}  // namespace
