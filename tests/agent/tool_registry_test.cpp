#include "agent/tool_registry.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"
#include "support/fake_tools.hpp"

namespace {

using agent::tool_registry::ToolRegistry;
using nlohmann::json;
namespace reg = agent::tool_registry;
namespace ts = test_support;

class Registry : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  ToolRegistry registry{clock};
  agent::types::ToolContext context;
};

TEST_F(Registry, KeepsFirstRegistrationOrderAndReplacesByName) {
  registry.register_tool(ts::echo_tool("b", "first"));
  registry.register_tool(ts::echo_tool("a"));
  registry.register_tool(ts::echo_tool("b", "second"));
  EXPECT_EQ(registry.order(), (std::vector<std::string>{"b", "a"}));
  auto defs = registry.definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "b");
  EXPECT_EQ(registry.execute("b", json::object(), context)->output, "second");
}

TEST_F(Registry, UnknownNameFailsBeforeTheRateLimit) {
  registry.register_tool(ts::echo_tool("echo"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(registry.execute("echo", json::object(), context));
  EXPECT_EQ(registry.execute("nope", json::object(), context).error(), "Unknown tool: nope");
  EXPECT_EQ(registry.execute("echo", json::object(), context).error(),
            "Rate limit: 50 tool calls in 600 seconds (max 50). Please slow down.");
  clock->advance(std::chrono::seconds(600));
  EXPECT_TRUE(registry.execute("echo", json::object(), context));
}

TEST_F(Registry, ToolErrorsPassUnchangedAndDurationIsAlwaysTheRegistrys) {
  registry.register_tool(ts::failing_tool("bad", "disk on fire"));
  EXPECT_EQ(registry.execute("bad", json::object(), context).error(), "disk on fire");
  auto slow = std::make_shared<ts::ScriptedTool>("slow", [this](const json&, std::stop_token) {
    clock->advance(std::chrono::milliseconds(1234));
    agent::types::ToolResult r;
    r.duration_ms = 5;
    return Result<agent::types::ToolResult>(r);
  });
  registry.register_tool(slow);
  EXPECT_EQ(registry.execute("slow", json::object(), context)->duration_ms, 1234u);
}

TEST_F(Registry, OutputBudgetsCutByCharactersAndRespectAReadToolsOwnCut) {
  struct Case {
    const char* tool;
    std::size_t chars;
    bool already_truncated;
    bool cut;
  };
  const Case cases[] = {
      {"read_file", 30000, false, true},    {"read_file", 30000, true, false},
      {"read_knowledge_note", 24000, false, false}, {"clipboard", 20000, false, true},
      {"clipboard", 20000, true, true},     {"clipboard", 16000, false, false},
  };
  for (const auto& c : cases) {
    registry.register_tool(ts::huge_tool(c.tool, c.chars));
    auto r = registry.execute(c.tool, json{{"already_truncated", c.already_truncated}}, context);
    ASSERT_TRUE(r);
    const std::size_t budget = reg::is_read_tool(c.tool) ? 24000 : 16000;
    if (c.cut) {
      EXPECT_LE(unicode_text::count_chars(r->output), budget) << c.tool;
      EXPECT_TRUE(r->output.ends_with(fmt::format("(Output truncated: {} \u2192 {} chars)", c.chars, budget)))
          << r->output.substr(r->output.size() - 60);
    } else {
      EXPECT_EQ(r->output.size(), c.chars) << c.tool;
    }
    EXPECT_EQ(r->truncated, c.cut || c.already_truncated) << c.tool;
  }
}

TEST_F(Registry, ModelContextSetsBothBudgets) {
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {1000, 2000, 24000}, {8192, 9830, 24000}, {127999, 16000, 24000}, {128000, 16000, 80000},
      {200000, 16000, 120000},
  };
  for (const auto& [window, max_chars, read_chars] : cases) {
    registry.set_model_context("m", window);
    EXPECT_EQ(registry.max_output_chars, max_chars) << window;
    EXPECT_EQ(registry.read_file_max_output_chars, read_chars) << window;
  }
}

TEST(OutputCleaning, RemovesLongDataUrisAndMinifiedLinesExceptForReadTools) {
  const std::string short_uri = "data:image/png;base64," + std::string(150, 'A');
  const std::string long_uri = "data:image/png;base64," + std::string(300, 'A');
  const std::string text = "a " + short_uri + "\nb " + long_uri + " c\r\n" + std::string(2001, 'z') + "\n" +
                           std::string(2001, 'y') + " spaced\n";
  EXPECT_EQ(reg::sanitize_output_for_tool("shell", text),
            "a " + short_uri + "\nb [base64 data removed] c\n[long binary/minified line removed]\n" +
                std::string(2001, 'y') + " spaced");
  EXPECT_EQ(reg::sanitize_output_for_tool("read_file", text), text);
  EXPECT_EQ(reg::sanitize_output_for_tool("x", "data:;base64," + std::string(300, 'A')),
            "data:;base64," + std::string(300, 'A'));
}

TEST(OutputCutting, KeepsHeadAndTailWhenTheEndLooksLikeAVerdict) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += fmt::format("line {}\n", i);
  text += "Traceback: boom\n";
  const std::string cut = reg::truncate_head_tail(text, 16000);
  EXPECT_LE(unicode_text::count_chars(cut), 16000u);
  EXPECT_NE(cut.find("middle content omitted"), std::string::npos);
  EXPECT_NE(cut.find("Traceback: boom"), std::string::npos);
  EXPECT_TRUE(cut.starts_with("line 0\n"));

  const std::string plain(20000, 'q');
  const std::string head_only = reg::truncate_head_tail(plain, 16000);
  EXPECT_EQ(head_only.find("middle content omitted"), std::string::npos);
  EXPECT_EQ(unicode_text::count_chars(head_only), 16000u);
  // Characters, not bytes: a Chinese text keeps whole characters.
  const std::string chinese = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "\u6c49";
    return s;
  }();
  const std::string cut_chinese = reg::truncate_head_tail(chinese, 5000);
  EXPECT_TRUE(unicode_text::is_valid_utf8(cut_chinese));
  EXPECT_EQ(unicode_text::count_chars(cut_chinese), 5000u);
}

}  // namespace
