// A page call the runtime has no room for: both shells' page paths answer it
// at once that the program is busy, in the user's language, and never leave
// it to end without an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/edition.hpp"
#include "platform/fake/shell.hpp"
#include "platform/shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

namespace {

using test_support::Gate;

// A runtime of one worker that holds a job, and its one queue place taken.
struct FullRuntime {
  FullRuntime() {
    runtime.post("busy", [this] { gate.pass(); });
    EXPECT_TRUE(test_support::wait_until([&] { return gate.waiting == 1; }));
    EXPECT_TRUE(runtime.post("queued", [] {}).posted());
  }
  ~FullRuntime() { gate.release(); }
  rt::ManualClock clock;
  rt::Runtime runtime{clock, {}, {.max_workers = 1, .max_queued = 1}};
  Gate gate;
};

const std::string kBusy = std::string(edition::text("朗笺正忙，未能执行 get_config，请稍后再试",
                                                    "Plinva is busy and could not run get_config. Try again in a moment"));

TEST(PageCalls, TheSequencesRefusalIsAnsweredThatTheProgramIsBusy) {
  FullRuntime full;
  auto calls = full.runtime.sequence("window main", platform::kWindowCallQueue);
  std::optional<Result<std::string>> answer;
  bool ran = false;
  EXPECT_FALSE(platform::post_page_call_job(calls, "get_config", [&] { ran = true; },
                                            [&](Result<std::string> r) { answer = std::move(r); }));
  ASSERT_TRUE(answer) << "answered at once";
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), kBusy);
  EXPECT_FALSE(ran);
}

TEST(PageCalls, TheFakeShellAnswersTheSameWords) {
  FullRuntime full;
  platform::fake::FakeShellOptions options;
  options.runtime = &full.runtime;
  platform::fake::FakeShell shell(options);
  std::optional<Result<std::string>> answer;
  shell.post_page_call(platform::InvokeRequest{"get_config", "main", "main", {}, "{}"},
                       [&](Result<std::string> r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), kBusy);
}

}  // namespace
