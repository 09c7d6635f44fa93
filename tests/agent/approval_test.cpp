// What acts outside the program's data waits for the user: the desk's
// answers, the two-minute limit on the run's clock, the stop, and the tool
// calls that run only once allowed (and the time spent asking is not theirs).
#include "agent/approval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "agent/tool_calls.hpp"
#include "agent/tools/write_file.hpp"
#include "config/dir.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_pool.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
namespace approval = agent::approval;
namespace tc = agent::tool_calls;
namespace types = agent::types;
using namespace std::chrono_literals;

// A tool that says it would run the command of its arguments (none without
// one) and counts how often it ran.
class CommandTool : public agent::tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "cmd"; }
  types::ToolDefinition definition() const override { return {"cmd", "", types::ToolParameterSchema{}}; }
  Result<types::ToolResult> execute(json, const types::ToolContext&, std::stop_token) const override {
    ++runs;
    types::ToolResult result;
    result.output = "ran";
    return result;
  }
  std::optional<types::OutsideAction> outside_action(const json& arguments, const types::ToolContext&) const override {
    if (!arguments.contains("command")) return std::nullopt;
    return types::OutsideAction{types::ActionKind::Command, "run", arguments["command"].get<std::string>()};
  }
  mutable std::atomic<int> runs{0};
};

struct Fixture {
  Fixture() {
    registry->register_tool(tool);
    gate->asks = {types::ActionKind::Command};
    gate->desk = desk_;
    gate->show = [this](const approval::Question& q) {
      std::lock_guard lock(mutex);
      shown.push_back(q);
    };
    gate->closed = [this](const approval::Question& q, approval::Ending e) {
      std::lock_guard lock(mutex);
      closed.emplace_back(q.id, e);
    };
    context->approval = gate;
    context->app.tool_pool = test_support::shared_tool_pool();
  }
  tc::Env env() { return {registry, context, clock, cancel.get_token()}; }
  // The next question once it is open and shown: it opens first, so that no
  // answer finds it missing, and is shown after.
  std::string next_question() {
    std::string id;
    EXPECT_TRUE(test_support::wait_until([&] {
      auto open = desk().open_ids();
      if (open.empty()) return false;
      std::lock_guard lock(mutex);
      if (std::none_of(shown.begin(), shown.end(), [&](const auto& q) { return q.id == open.front(); })) return false;
      id = open.front();
      return true;
    }));
    return id;
  }
  approval::Desk& desk() { return *desk_; }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<CommandTool> tool = std::make_shared<CommandTool>();
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry =
      std::make_shared<agent::tool_registry::ToolRegistry>(clock);
  std::shared_ptr<approval::Desk> desk_ = std::make_shared<approval::Desk>();
  std::shared_ptr<approval::Gate> gate = std::make_shared<approval::Gate>();
  std::shared_ptr<types::ToolContext> context = std::make_shared<types::ToolContext>();
  std::stop_source cancel;
  std::mutex mutex;
  std::vector<approval::Question> shown;
  std::vector<std::pair<std::string, approval::Ending>> closed;
};

types::ToolCall call_of(std::string id, json args) {
  return types::ToolCall{std::move(id), "cmd", std::move(args), std::nullopt, std::nullopt};
}

std::future<tc::Outcome> start(const types::ToolCall& call, tc::Env env) {
  return std::async(std::launch::async, [call, env] { return tc::run_one(call, env); });
}

TEST(Approval, TheUsersAnswerDecidesWhetherTheCallRuns) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const std::string& id)> user;
    approval::Ending ending;
  };
  const Case cases[] = {
      {"Allow", [](Fixture& f, const std::string& id) { ASSERT_TRUE(f.desk().answer(id, true)); },
       approval::Ending::Allowed},
      {"Deny", [](Fixture& f, const std::string& id) { ASSERT_TRUE(f.desk().answer(id, false)); },
       approval::Ending::Denied},
      // Two minutes on the run's clock, not on the wall's.
      {"no answer",
       [](Fixture& f, const std::string&) {
         ASSERT_TRUE(f.clock->wait_for_sleepers(1, test_support::kHangBound));
         f.clock->advance(119s);
         EXPECT_EQ(f.desk().open_ids().size(), 1u) << "still open a second before the limit";
         f.clock->advance(1s);
       },
       approval::Ending::TimedOut},
      {"Stop", [](Fixture& f, const std::string&) { f.cancel.request_stop(); }, approval::Ending::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto outcome = start(call_of("c1", {{"command", "ls ~"}}), f.env());
    const std::string id = f.next_question();
    ASSERT_EQ(f.shown.size(), 1u);
    EXPECT_EQ(f.shown[0].id, id);
    EXPECT_EQ(f.shown[0].call_id, "c1");
    EXPECT_EQ(f.shown[0].action.subject, "ls ~");
    c.user(f, id);
    auto result = outcome.get();
    ASSERT_EQ(f.closed.size(), 1u);
    EXPECT_EQ(f.closed[0], std::make_pair(id, c.ending));
    EXPECT_TRUE(f.desk().open_ids().empty());
    if (c.ending == approval::Ending::Allowed) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(f.tool->runs, 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, tc::FailureKind::Declined);
      EXPECT_EQ(result.error().text, approval::kDeclinedText);
      EXPECT_EQ(tc::model_text(result.error()), "The user declined this action.") << "no \"Error: \" before it";
      EXPECT_EQ(f.tool->runs, 0);
    }
    // An answer after the question ended finds nothing to answer.
    EXPECT_EQ(f.desk().answer(id, true).error(), approval::kNoSuchQuestion);
  }
}

// The user allows a change of the place the question shows; a folder on the
// way swapped for a link while they read it makes the call end unrun rather
// than write where the link leads.
TEST(Approval, AChangeRunsOnlyWhereTheUserAllowedIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool swap;
  };
  const Case cases[] = {{"the folder as it was", false}, {"the folder swapped for a link", true}};
  const fs::path home = test_support::sandbox_root() / "home";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const auto* name : {"Docs", "Docs.old", "Elsewhere"}) {
      fs::remove(home / name, ec);
      fs::remove_all(home / name, ec);
    }
    fs::create_directories(home / "Docs");
    fs::create_directories(home / "Elsewhere");
    Fixture f;
    f.registry->register_tool(std::make_shared<agent::tools::write_file::WriteFileTool>());
    f.gate->asks.push_back(types::ActionKind::HostFileChange);
    f.context->data_dir = *config::get_config_dir();
    const types::ToolCall call{"w1", "write_file", json{{"path", "~/Docs/todo.txt"}, {"content", "new"}}, std::nullopt,
                               std::nullopt};
    auto outcome = start(call, f.env());
    const std::string id = f.next_question();
    ASSERT_EQ(f.shown.size(), 1u);
    EXPECT_EQ(f.shown[0].action.subject, (fs::canonical(home / "Docs") / "todo.txt").string());
    if (c.swap) {
      fs::rename(home / "Docs", home / "Docs.old");
      fs::create_directory_symlink(home / "Elsewhere", home / "Docs");
    }
    ASSERT_TRUE(f.desk().answer(id, true));
    auto result = outcome.get();
    EXPECT_FALSE(fs::exists(home / "Elsewhere" / "todo.txt")) << "nothing lands where the link leads";
    if (c.swap) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, approval::kChangedText);
    } else {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_TRUE(fs::exists(home / "Docs" / "todo.txt"));
    }
    for (const auto* name : {"Docs", "Docs.old", "Elsewhere"}) {
      fs::remove(home / name, ec);
      fs::remove_all(home / name, ec);
    }
  }
}

TEST(Approval, OnlyWhatTheGateCoversIsAsked) {
  Fixture f;
  // The tool says nothing would happen outside: it runs at once.
  ASSERT_TRUE(tc::run_one(call_of("c1", json::object()), f.env()));
  // Another kind than the gate asks about runs at once too.
  f.gate->asks = {types::ActionKind::HttpRequest};
  ASSERT_TRUE(tc::run_one(call_of("c2", {{"command", "ls"}}), f.env()));
  // Without a gate nothing is asked.
  f.context->approval.reset();
  ASSERT_TRUE(tc::run_one(call_of("c3", {{"command", "ls"}}), f.env()));
  EXPECT_TRUE(f.shown.empty());
  EXPECT_EQ(f.tool->runs, 3);
}

// Calls of one reply are asked about one by one before any of them starts,
// and the time the user took does not count against their limit.
TEST(Approval, CallsOfOneReplyAreAskedInOrderAndTheirLimitStartsAfterTheAnswers) {
  Fixture f;
  const std::vector<types::ToolCall> calls = {call_of("a", {{"command", "one"}}), call_of("b", {{"command", "two"}})};
  auto outcomes = std::async(std::launch::async, [&] {
    std::vector<const types::ToolCall*> pointers{&calls[0], &calls[1]};
    return tc::run_together(pointers, f.env());
  });
  std::string first = f.next_question();
  f.clock->advance(100s);
  ASSERT_TRUE(f.desk().answer(first, false));
  ASSERT_TRUE(test_support::wait_until([&] {
    auto open = f.desk().open_ids();
    return !open.empty() && open.front() != first;
  }));
  f.clock->advance(100s);
  ASSERT_TRUE(f.desk().answer(f.desk().open_ids().front(), true));
  auto results = outcomes.get();
  ASSERT_EQ(f.shown.size(), 2u);
  EXPECT_EQ(f.shown[0].action.subject, "one");
  EXPECT_EQ(f.shown[1].action.subject, "two");
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().kind, tc::FailureKind::Declined);
  ASSERT_TRUE(results[1]) << "200 s of asking are not the call's 120 s: " << results[1].error().text;
  EXPECT_EQ(f.tool->runs, 1);
}

TEST(Approval, QuestionsHaveUnguessableIdsAndThePagesForm) {
  Fixture f;
  auto one = start(call_of("c1", {{"command", "ls"}}), f.env());
  const std::string id = f.next_question();
  EXPECT_EQ(id.size(), 36u) << "a random UUID";
  json page = approval::question_json(f.shown.at(0));
  EXPECT_EQ(page, (json{{"id", id}, {"tool_call_id", "c1"}, {"tool", "cmd"}, {"kind", "command"}, {"verb", "run"},
                        {"subject", "ls"}}));
  // Another surface's desk knows nothing of it.
  approval::Desk overlay;
  EXPECT_FALSE(overlay.answer(id, true));
  ASSERT_TRUE(f.desk().answer(id, false));
  EXPECT_FALSE(one.get());
}

}  // namespace
