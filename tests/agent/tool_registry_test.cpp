#include "agent/tool_registry.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"
#include "support/fake_tools.hpp"

namespace {

namespace tr = agent::tool_registry;
namespace types = agent::types;
namespace ts = test_support;
using agent::tool_registry::ToolRegistry;
using nlohmann::json;

class NamedTool final : public tr::AgentTool {
 public:
  NamedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string_view name() const override { return name_; }
  types::ToolDefinition definition() const override {
    return {name_, description_, types::ToolParameterSchema::object("", {}, {})};
  }
  Result<types::ToolResult> execute(nlohmann::json, const types::ToolContext&, std::stop_token) const override {
    return types::ToolResult{};
  }

 private:
  std::string name_, description_;
};

std::size_t chars(const std::string& s) { return unicode_text::count_chars(s); }

TEST(ToolRegistry, ARenamedToolKeepsItsFirstPlace) {
  tr::ToolRegistry registry;
  registry.register_tool(std::make_shared<NamedTool>("a", "first"));
  registry.register_tool(std::make_shared<NamedTool>("b", "b"));
  registry.register_tool(std::make_shared<NamedTool>("a", "second"));
  auto defs = registry.definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "a");
  EXPECT_EQ(defs[0].description, "second");
  EXPECT_EQ(defs[1].name, "b");
}

TEST(ToolRegistry, LimitsFollowTheContextWindow) {
  const std::tuple<const char*, std::uint64_t, std::uint64_t> cases[] = {
      {"gpt-4", 9830, 24000},          {"unknown-model", 16000, 24000}, {"qwen-max", 16000, 80000},
      {"claude-3-5-sonnet", 16000, 120000}, {"gpt-3.5-turbo", 16000, 24000},
  };
  for (auto [model, max, read] : cases) {
    tr::ToolRegistry registry;
    registry.set_model_context(model);
    EXPECT_EQ(registry.max_output_chars(), max) << model;
    EXPECT_EQ(registry.read_file_max_output_chars(), read) << model;
  }
}

TEST(SanitizeOutput, RemovesInlineDataAndLongLines) {
  std::string uri199 = "data:image/png;base64," + std::string(199, 'A');
  std::string uri200 = "data:image/png;base64," + std::string(200, 'A');
  EXPECT_EQ(tr::sanitize_output_for_tool("shell", "x " + uri199), "x " + uri199);
  EXPECT_EQ(tr::sanitize_output_for_tool("shell", "x " + uri200 + " y"), "x [base64 data removed] y");
  EXPECT_EQ(tr::sanitize_output_for_tool("read_file", "x " + uri200), "x " + uri200);
  EXPECT_EQ(tr::sanitize_output_for_tool("shell", std::string(2001, 'z')), "[long binary/minified line removed]");
  EXPECT_EQ(tr::sanitize_output_for_tool("shell", std::string(2000, 'z')), std::string(2000, 'z'));
  std::string spaced = std::string(2500, 'z') + " " + std::string(2499, 'z');
  EXPECT_EQ(tr::sanitize_output_for_tool("shell", spaced), spaced);
  EXPECT_EQ(tr::sanitize_output_for_tool("shell", "a\r\nb\r\n"), "a\nb");
  EXPECT_EQ(tr::sanitize_output_for_tool("shell", ""), "");
  EXPECT_EQ(tr::sanitize_output_for_tool("read_knowledge_note", std::string(3000, 'q')), std::string(3000, 'q'));
}

TEST(TruncateHeadTail, KeepsTheTailOfAnImportantOutput) {
  std::string lines;
  while (lines.size() < 49990) lines += "line of output\n";
  lines.resize(49991);
  std::string text = lines + "\nError: x";  // 50000 characters
  ASSERT_EQ(text.size(), 50000u);
  std::string cut = tr::truncate_head_tail(text, 16000);
  EXPECT_TRUE(cut.ends_with("\n\n(Output truncated: 50000 \u2192 16000 chars)"));
  EXPECT_NE(cut.find(tr::kHeadTailMarker), std::string::npos);
  EXPECT_TRUE(cut.find("Error: x") != std::string::npos);
  EXPECT_LE(chars(cut), 16000u);
}

TEST(TruncateHeadTail, KeepsOnlyTheHeadOtherwise) {
  std::string text(30000, 'a');
  std::string cut = tr::truncate_head_tail(text, 9830);
  EXPECT_EQ(cut, std::string(9790, 'a') + "\n\n(Output truncated: 30000 \u2192 9830 chars)");
  std::string important = std::string(30000, 'b') + " FAILED";
  EXPECT_EQ(tr::truncate_head_tail(important, 4000).find(tr::kHeadTailMarker), std::string::npos);
  std::string json_end = std::string(30000, 'c') + "}\n  \n";
  EXPECT_NE(tr::truncate_head_tail(json_end, 16000).find(tr::kHeadTailMarker), std::string::npos);
}

TEST(TruncateHeadTail, MovesTheHeadBackToALineFeedInItsLastFifth) {
  // Budget 1000 - 40 = 960 bytes of head; a line feed at 768 (exactly 80 %)
  // does not move it, one at 769 does.
  auto with_newline_at = [](std::size_t at) {
    std::string text(30000, 'a');
    text[at] = '\n';
    return text;
  };
  std::string note = "\n\n(Output truncated: 30000 \u2192 1000 chars)";
  ASSERT_EQ(chars(note), 40u);
  EXPECT_EQ(tr::truncate_head_tail(with_newline_at(768), 1000).size(), 960u + note.size());
  EXPECT_EQ(tr::truncate_head_tail(with_newline_at(769), 1000).size(), 769u + note.size());
}

TEST(FinishOutput, CutsToTheToolsLimitUnlessAReaderCutItself) {
  tr::ToolRegistry registry;
  registry.set_model_context("gpt-4");  // 9830 and 24000
  // Words with spaces, so no line counts as a minified one.
  auto words = [](std::size_t n) {
    std::string s;
    while (s.size() < n) s += "word ";
    s.resize(n);
    return s;
  };
  types::ToolResult exact;
  exact.output = words(9830);
  registry.finish_output("shell", exact);
  EXPECT_FALSE(exact.truncated);
  types::ToolResult over;
  over.output = words(9831);
  registry.finish_output("shell", over);
  EXPECT_TRUE(over.truncated);
  EXPECT_LE(chars(over.output), 9830u);
  types::ToolResult self_cut;
  self_cut.output = words(30000);
  self_cut.truncated = true;
  registry.finish_output("read_file", self_cut);
  EXPECT_EQ(self_cut.output.size(), 30000u);
  types::ToolResult other = self_cut;
  registry.finish_output("http_request", other);
  EXPECT_LE(chars(other.output), 9830u);
}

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
  EXPECT_EQ(registry.tool_order(), (std::vector<std::string>{"b", "a"}));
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
    const std::size_t budget = tr::is_reading_tool(c.tool) ? 24000 : 16000;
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

TEST(TruncateHeadTail, CountsCharactersNotBytes) {
  std::string chinese;
  for (int i = 0; i < 10000; ++i) chinese += "\u6c49";
  const std::string cut = tr::truncate_head_tail(chinese, 5000);
  EXPECT_TRUE(unicode_text::is_valid_utf8(cut));
  EXPECT_EQ(unicode_text::count_chars(cut), 5000u);
}

}  // namespace
