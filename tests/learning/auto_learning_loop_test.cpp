// Automatic learning in the running program, on the manual clock: a quiet
// stretch is queued by the 10 s timer and learned on the loopback model once;
// with the automatic switch off it is passed over without a model call.
#include "learning/auto_learning_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/app_state.hpp"
#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/loopback_model_config.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_pool.hpp"
#include "support/wait.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/learning_records.hpp"
#include "total_recall/timeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace al = total_recall::auto_learning;
using nlohmann::json;
using test_support::ModelReply;
using test_support::ScriptedToolCall;

constexpr std::int64_t kStart = 1'797'674'400'000;

// The wall clock the test moves.
class TestWall final : public total_recall::timeline::WallClock {
 public:
  std::int64_t now_ms() const override { return now.load(); }
  std::atomic<std::int64_t> now{kStart};
};

class AutoLearningLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *config::get_config_dir();
    fs::create_directories(root);
    test_support::empty_directory(root);
    state = std::make_shared<config::AppState>(config::AppState::create());
    switch_on(true);
    loop = std::make_unique<total_recall_learning::AutoLearningLoop>(segments, host(state));
    loop->start();
    // The timer is asleep for its first check.
    ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  }

  total_recall_learning::LearningRunHost host(std::shared_ptr<config::AppState> with_state) {
    total_recall_learning::LearningRunHost made;
    made.shell = &shell;
    made.state = std::move(with_state);
    made.clock = clock;
    made.wall = wall;
    made.tool_pool = test_support::shared_tool_pool();
    return made;
  }

  // The model writes the segment's summary, then ends.
  void answer_with_summary(const std::string& id) {
    server.respond_with([id](const json& body) {
      for (const auto& m : body["messages"]) {
        if (m["role"] == "tool") return ModelReply::with_text("Done.");
      }
      const std::string user = body["messages"][1]["content"][0]["text"].get<std::string>();
      const auto at = user.find("run_id: ") + 8;
      const std::string run_id = user.substr(at, user.find('\n', at) - at);
      return ModelReply::with_tool_calls({ScriptedToolCall{
          "c1", "write_episode_summary",
          json{{"segment_id", id}, {"run_id", run_id}, {"summary", "Talked with the team."}}.dump(), std::nullopt}});
    });
  }
  void TearDown() override {
    loop->stop();
    ASSERT_TRUE(test_support::wait_until([this] { return !segments->worker_running(); }));
  }

  void switch_on(bool automatic) {
    state->config->with([&](config::AppConfig& c) {
      test_support::use_loopback_assistant_model(c, server.base_url());
      auto ml = config::ai_correction::MemoryLearningSettings::defaults();
      ml.total_recall_enabled = true;
      ml.application_status = "approved";
      ml.auto_learning_enabled = automatic;
      c.ai->memory_learning = ml;
      c.auth = config::AuthState{};
      c.auth->membership = config::MembershipInfo{};
    });
  }

  void store(std::string id, std::int64_t at) {
    total_recall::TotalRecallEvent e;
    e.id = std::move(id);
    e.timestamp_ms = at;
    e.trigger = total_recall::CaptureTrigger::Click;
    e.app = "WeChat";
    e.conversation_key = "wechat:Team";
    e.screenshot_path = "memory/.total-recall/assets/" + e.id + ".jpg";
    fs::create_directories((root / e.screenshot_path).parent_path());
    std::ofstream(root / e.screenshot_path) << "\xFF\xD8" << e.id;
    ASSERT_TRUE(total_recall::timeline::append_event(root, e));
    ASSERT_TRUE(total_recall::episodes::record_event(root, e));
    segments->notify_event_stored(e);
  }

  // Ten seconds on: the timer checks once and sleeps again.
  void tick() {
    now += 10'000;
    clock->advance(std::chrono::seconds(10));
    ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  }

  std::optional<std::string> episode_status(const std::string& id) const {
    auto episode = total_recall::episodes::get_episode(root, id);
    if (!episode || !*episode) return std::nullopt;
    return (*episode)->status;
  }

  fs::path root;
  std::shared_ptr<TestWall> wall = std::make_shared<TestWall>();
  std::atomic<std::int64_t>& now = wall->now;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  test_support::ModelServer server;
  // The worker learns on the shell's runtime.
  rt::Runtime runtime{*clock};
  platform::fake::FakeShell shell{platform::fake::FakeShellOptions{.runtime = &runtime}};
  std::shared_ptr<config::AppState> state;
  std::shared_ptr<al::Segments> segments = std::make_shared<al::Segments>();
  std::unique_ptr<total_recall_learning::AutoLearningLoop> loop;
};

TEST_F(AutoLearningLoop, AQuietStretchIsLearnedOnce) {
  store("a", kStart);
  store("b", kStart + 1000);
  const std::string id = "wechat:" + std::to_string(kStart);
  ASSERT_EQ(segments->pending_segment()->event_ids.size(), 2u);
  answer_with_summary(id);
  // 89 s after the last event: not quiet yet.
  for (int i = 0; i < 9; ++i) tick();
  EXPECT_TRUE(segments->pending_segment());
  EXPECT_TRUE(server.calls().empty());
  // 99 s: the next check queues it, and the worker learns it.
  now += 10'000;
  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(test_support::wait_until([this] { return !segments->pending_segment(); }));
  ASSERT_TRUE(test_support::wait_until([&] { return episode_status(id) == std::optional<std::string>("completed"); }))
      << episode_status(id).value_or("none");
  ASSERT_TRUE(test_support::wait_until([this] { return !segments->worker_running(); }));
  EXPECT_EQ(server.calls().size(), 2u);
  EXPECT_EQ(total_recall::learning_detail::read_run_status(root, id), "completed");
  auto episode = total_recall::episodes::get_episode(root, id);
  EXPECT_EQ((*episode)->closed_reason, "quiet_timeout");
  // Marked "learning", then with the outcome.
  EXPECT_EQ(shell.events_named("total-recall-episode-updated").size(), 2u);
  // Queued once for the process: more checks learn nothing more.
  ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  tick();
  tick();
  EXPECT_EQ(server.calls().size(), 2u);
}

TEST_F(AutoLearningLoop, SwitchedOffItCallsNoModel) {
  switch_on(false);
  store("a", kStart);
  const std::string id = "wechat:" + std::to_string(kStart);
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_FALSE(segments->pending_segment());
  ASSERT_TRUE(test_support::wait_until([this] { return !segments->worker_running(); }));
  EXPECT_TRUE(server.calls().empty());
  EXPECT_FALSE(total_recall::learning_detail::read_run_status(root, id));
  EXPECT_EQ(episode_status(id), "open");
}

// What the user takes back while a stretch is learned (automatic learning
// itself, the learning model's key) is judged as the next request would go:
// no more screenshots or events are sent, and the run fails saying why.
TEST_F(AutoLearningLoop, WhatTheUserTakesBackWhileItLearnsIsNotSentAgain) {
  struct Case {
    const char* name;
    std::function<void(config::AppConfig&)> change;
    std::string_view zh, en;
  };
  const std::vector<Case> cases = {
      {"automatic learning switched off",
       [](config::AppConfig& c) { c.ai->memory_learning->auto_learning_enabled = false; },
       "运行中关闭了自动学习，学习已停止，截图没有再发送",
       "Automatic learning was switched off while it ran, so it stopped and sent no more screenshots"},
      {"the model's key changed",
       [](config::AppConfig& c) { c.ai->providers->openai_compatible->api_key = "sk-other-key"; },
       "运行中更改了学习所用的模型设置或登录状态，学习已停止，没有再向原来的模型发送内容",
       "The learning model's settings or sign-in changed while it ran, so it stopped and sent nothing more to the "
       "model it began with"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch_on(true);
    const std::int64_t at = now.load();
    const std::string event = "e" + std::to_string(++n);
    store(event, at);
    const std::string id = "wechat:" + std::to_string(at);
    const auto before = server.calls().size();
    // The change lands while the model works on the first reply, which asks
    // for a tool: the next round would send the screenshots again.
    server.respond_with([&](const json&) {
      state->config->with(c.change);
      return ModelReply::with_tool_calls({ScriptedToolCall{"c1", "read_episode", json{{"segment_id", id}}.dump(),
                                                           std::nullopt}});
    });
    for (int i = 0; i < 10; ++i) tick();
    ASSERT_TRUE(test_support::wait_until([&] { return episode_status(id) == std::optional<std::string>("failed"); }))
        << episode_status(id).value_or("none");
    ASSERT_TRUE(test_support::wait_until([this] { return !segments->worker_running(); }));
    EXPECT_EQ(server.calls().size(), before + 1) << "nothing is sent after the change";
    auto detail = total_recall::learning_detail::get_learning_detail(root, {id, {event}, at, at});
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->failure_reason, std::string(edition::text(c.zh, c.en)));
  }
}

// The program's state as start-up makes it: none when the loop starts.
class LaterState final : public total_recall_learning::StateSource {
 public:
  std::shared_ptr<config::AppState> state() const override { return made.load(); }
  std::atomic<std::shared_ptr<config::AppState>> made;
};

// Start-up starts the loop before the state exists; the stretches closed
// once it is made are learned with it.
TEST_F(AutoLearningLoop, StartedBeforeTheStateExistsItLearnsWithTheStateMadeLater) {
  loop->stop();
  auto later = std::make_shared<LaterState>();
  loop = std::make_unique<total_recall_learning::AutoLearningLoop>(segments, host(nullptr), later);
  loop->start();
  ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  later->made.store(state);
  store("a", kStart);
  const std::string id = "wechat:" + std::to_string(kStart);
  answer_with_summary(id);
  for (int i = 0; i < 10; ++i) tick();
  ASSERT_TRUE(test_support::wait_until([&] { return episode_status(id) == std::optional<std::string>("completed"); }))
      << episode_status(id).value_or("none");
  EXPECT_EQ(total_recall::learning_detail::read_run_status(root, id), "completed");
}

}  // namespace
