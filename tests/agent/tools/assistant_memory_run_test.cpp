// A scripted assistant run against a loopback model: it writes a knowledge
// note, edits it, and once the user accepted the note reads it back with its
// attached image, looks at the image by the ref the note handed out, and
// finds a past dictation.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/context.hpp"
#include "agent/registry.hpp"
#include "agent/runner.hpp"
#include "base/digest.hpp"
#include "chat/search_transcriptions.hpp"
#include "config/dir.hpp"
#include "history/transcription_store.hpp"
#include "memory/held_changes.hpp"
#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "support/fixed_jitter.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_pool.hpp"
#include "support/wait.hpp"
#include "support/slot_locks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ModelReply;
using test_support::ScriptedToolCall;

ModelReply call(std::string id, std::string name, const json& args) {
  return ModelReply::with_tool_calls({ScriptedToolCall{std::move(id), std::move(name), args.dump()}});
}

std::string tiny_png() {
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(2) + be32(2) + std::string("\x08\x02\0\0\0", 5);
}

// The last tool message of a request body, as text.
std::string last_tool_output(const json& body) {
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if ((*it)["role"] != "tool") continue;
    const json& content = (*it)["content"];
    if (content.is_string()) return content.get<std::string>();
    for (const auto& part : content) {
      if (part.value("type", "") == "text") return part["text"].get<std::string>();
    }
  }
  return {};
}

TEST(AssistantMemoryRun, WritesEditsReadsBackWithItsImageAndFindsADictation) {
  fs::path root = *config::get_config_dir();
  fs::create_directories(root);
  test_support::empty_directory(root);
  auto history = std::make_shared<transcription_storage::History>();
  {
    fs::create_directories(root / "memory" / "knowledge" / "assets");
    std::ofstream(root / "memory" / "knowledge" / "assets" / "logo.png", std::ios::binary) << tiny_png();
    config::TranscriptionStore store{"1.0", {}};
    config::TranscriptionRecord record;
    record.id = "r1";
    record.text = "remember the dentist on Friday";
    record.timestamp = 1709647620;
    store.records.push_back(record);
    ASSERT_TRUE(transcription_storage::write_transcription_store_atomic(
        *history, transcription_storage::store_path(root), store));
  }

  auto clock = std::make_shared<rt::ManualClock>();
  test_support::ModelServer server(clock.get());
  platform::fake::FakeShell shell;
  auto registry = agent::build_registry(clock);
  // The chat's look-up of past dictations joins this run's tools.
  registry->register_tool(std::make_shared<agent::tools::search_transcriptions::SearchTranscriptionsTool>());
  auto context = agent::create_tool_context({.shell = &shell, .history = history});
  ASSERT_TRUE(context) << context.error();
  std::shared_ptr<agent::types::ToolContext> run_context = *context;
  run_context->app.clock = clock;
  run_context->app.tool_pool = test_support::shared_tool_pool();

  server.script({
      call("c1", "write_file",
           {{"path", "memory/knowledge/menu.md"}, {"content", "# Menu\nOpen at nine.\n\n![logo](./assets/logo.png)\n"}}),
      call("c2", "edit_file", {{"path", "memory/knowledge/Menu.md"}, {"old_text", "nine"}, {"new_text", "ten"}}),
  });
  // The model picks the image by the ref the note read handed out.
  int answered = 0;
  bool waited = false;
  server.respond_with([&](const json& body) {
    ++answered;
    if (answered == 1) {
      // The note waits for the user, who accepts it on the Memory page.
      waited = !fs::exists(root / "memory" / "knowledge" / "Menu.md");
      auto held = memory::held_changes::list(root);
      for (const auto& change : held.value_or(std::vector<memory::held_changes::HeldChange>{})) {
        EXPECT_TRUE(memory::held_changes::accept(root, test_support::slot_locks(), change.id));
      }
      return call("c3", "read_knowledge_note", {{"location", "memory/knowledge/Menu.md"}});
    }
    if (answered == 2) {
      json note = json::parse(last_tool_output(body));
      return call("c4", "inspect_knowledge_asset", {{"attachment_ref", note["attachments"][0]["attachment_ref"]}});
    }
    if (answered == 3) return call("c5", "search_transcriptions", {{"query", "dentist"}});
    return ModelReply::with_text("The menu says ten; you dictated about the dentist.");
  });

  agent::types::AgentRunConfig config;
  config.provider = "custom";
  config.model = "m";
  config.endpoint = server.base_url();
  config.api_key = "sk-test-key-123";
  agent::runner::Messages messages = {json{{"role", "system"}, {"content", "sys"}},
                                      json{{"role", "user"}, {"content", "note the menu"}}};
  std::vector<json> api_tools = agent::context::tool_definitions_to_api_format(registry->definitions());
  agent::types::SessionUsage usage;
  std::vector<std::string> image_paths;
  std::vector<agent::types::LlmCallTrace> llm;
  std::vector<agent::types::ToolExecutionTrace> tools;
  std::vector<agent::types::AgentRuntimeTraceEvent> runtime;
  Result<agent::types::AgentRunOutcome> outcome = fail("not run");
  auto task = rt::spawn("memory-run", [&](std::stop_token) {
    agent::runner::LoopRun loop{.shell = &shell,
                                .clock = clock,
                                .run_id = "run_1_abc",
                                .messages = messages,
                                .api_tools = api_tools,
                                .config = config,
                                .registry = registry,
                                .context = run_context,
                                .usage = usage,
                                .cancel = {},
                                .context_image_paths = image_paths,
                                .llm_traces = llm,
                                .tool_traces = tools,
                                .runtime_traces = runtime,
                                .call_env = {.clock = clock.get(), .jitter = &test_support::kNoJitter}};
    outcome = agent::runner::run_agent_loop_with_messages(loop);
  });
  ASSERT_TRUE(task.join_for(test_support::kHangBound)) << "the run did not end";
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->final_text, "The menu says ten; you dictated about the dentist.");

  EXPECT_TRUE(waited) << "the note was written before the user's yes";
  ASSERT_EQ(tools.size(), 5u);
  for (const auto& trace : tools) EXPECT_EQ(trace.status, "ok") << trace.tool_name << ": " << trace.output;
  std::string note = test_support::slurp(root / "memory" / "knowledge" / "Menu.md");
  EXPECT_NE(note.find("Open at ten."), std::string::npos) << note;
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 6u);
  // The note as the model read it back, with its one attachment.
  json read_back = json::parse(last_tool_output(calls[3].body));
  EXPECT_NE(read_back["markdown"].get<std::string>().find("Open at ten."), std::string::npos) << read_back.dump();
  EXPECT_EQ(read_back["attachments"][0]["display_name"], "logo.png");
  // The image reached the model as a PNG, after the inspection's text.
  std::string request = calls[4].body.dump();
  EXPECT_NE(request.find("data:image/png;base64," + digest::base64(tiny_png())), std::string::npos);
  EXPECT_NE(last_tool_output(calls[5].body).find("remember the dentist on Friday"), std::string::npos);
  EXPECT_EQ(shell.events_named("memory-changed").size(), 2u);
}

}  // namespace
