// The voice assistant running on the user's own Codex agent, through the real
// program: the scripted fake agent is installed as `codex` on the program's
// PATH; the main window's probe finds it, the assistant's provider is chosen
// as the Assistant page saves it, and holding the hotkey while the clip plays
// runs a turn through the agent, whose dynamic tool calls reach the program's
// own tools.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/codex/turn.hpp"
#include "base/edition.hpp"
#include "support/dictation_desktop.hpp"
#include "support/fake_codex.hpp"
#include "support/secret_service_daemon.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DictationDesktop;

using codex_test::note;
using codex_test::tool_call;
using codex_test::turn_steps;

// The user's installation: `codex` on the program's PATH, replaying the
// scenario in the file the test rewrites before each use.
struct InstalledCodex {
  test_support::TempDir dir;
  fs::path bin() const { return dir / "bin"; }
  fs::path command() const { return bin() / "codex"; }

  InstalledCodex() {
    fs::create_directories(bin());
    fs::create_symlink(codex_test::fake_codex(), command());
    play(codex_test::handshake());
  }
  void into(DictationDesktop& desktop) const {
    const char* path = std::getenv("PATH");
    desktop.add_program_env("PATH=" + bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    desktop.add_program_env("FAKE_CODEX_SCENARIO=" + (dir / "scenario.json").string());
    desktop.add_program_env("FAKE_CODEX_LOG=" + (dir / "received.log").string());
    desktop.add_program_env("FAKE_CODEX_PIDS=" + (dir / "pids").string());
    desktop.add_program_env("FAKE_CODEX_VERSION=codex-cli 0.42.0");
  }
  void play(const json& steps) const { std::ofstream(dir / "scenario.json") << steps.dump(); }

  std::vector<json> received() const {
    std::vector<json> out;
    std::ifstream in(dir / "received.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  // The answer the program sent to the agent's request `id`.
  json answer_to(const std::string& id) const {
    for (const auto& m : received()) {
      if (m.is_object() && m.value("id", json()) == id && m.contains("result")) return m["result"];
    }
    return nullptr;
  }
  // The parameters of the last request `method` the agent received.
  json params_of(const std::string& method) const {
    json out;
    for (const auto& m : received()) {
      if (m.is_object() && m.value("method", "") == method) out = m["params"];
    }
    return out;
  }
  // Whether the thread offered the agent the tool `name`.
  bool offered(const std::string& name) const {
    const json thread = params_of("thread/start");
    if (!thread.is_object() || !thread["dynamicTools"].is_array()) return false;
    return std::any_of(thread["dynamicTools"].begin(), thread["dynamicTools"].end(),
                       [&](const json& t) { return t.value("name", "") == name; });
  }
  std::vector<pid_t> started() const {
    std::vector<pid_t> out;
    std::ifstream in(dir / "pids");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
  // Every copy the program started is gone with its whole process group
  // (each child leads a group of its own; a zombie still counts).
  bool none_left() const {
    for (pid_t pid : started()) {
      if (::kill(-pid, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  }
};

json history(const DictationDesktop& desktop) {
  std::ifstream in(desktop.config_dir() / "transcriptions.json");
  auto parsed = json::parse(in, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

std::string first_record_status(const DictationDesktop& desktop) {
  auto store = history(desktop);
  if (!store.contains("records") || store["records"].empty()) return "";
  return store["records"][0].value("status", "");
}

// The JSON of an "ok <JSON>" answer; null for an error.
json ok_value(const std::string& answer) {
  if (answer.rfind("ok ", 0) != 0) return nullptr;
  return json::parse(answer.substr(3), nullptr, false);
}

// JavaScript for the main page: once an element matches `selector` and is
// enabled (a bounded wait inside the page for its render and for the core's
// answer), the value of `then` with the element as `el`.
std::string when_found(const std::string& selector, const std::string& then) {
  return "new Promise(function (done, fail) { var tries = 0; (function poll() {"
         " var el = document.querySelector('" + selector + "');"
         " if (el && !el.disabled) { done((function (el) { " + then + " })(el)); }"
         " else if (++tries > 600) { fail('no " + selector + "'); } else { setTimeout(poll, 50); } })(); })";
}
// The same for the control whose test id is `test_id`.
std::string when_shown(const std::string& test_id, const std::string& then) {
  return when_found("[data-testid=" + test_id + "]", then);
}
const std::string kClick = "el.click(); return true;";
const std::string kText = "return el.textContent;";

json stored_config(const DictationDesktop& desktop) {
  std::ifstream in(desktop.config_dir() / "config.json");
  auto parsed = json::parse(in, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// The user opens the Assistant page and chooses the local Codex agent as the
// assistant's model; empty once config.json holds the choice.
std::string choose_local_codex(DictationDesktop& desktop) {
  if (auto shown = desktop.run_in_page("main", when_shown("nav-assistant", kClick)); shown != "ok true") {
    return "no Assistant page: " + shown;
  }
  // The list is the page's own: opened by a click, the item clicked in it.
  if (auto opened = desktop.run_in_page("main", when_shown("assistant-provider", kClick)); opened != "ok true") {
    return "no provider list: " + opened;
  }
  auto chosen = desktop.run_in_page(
      "main", when_found("[data-testid=assistant-provider-list] [data-value=local_codex]", kClick));
  if (chosen != "ok true") return "the provider list has no local Codex: " + chosen;
  bool saved = desktop.wait_for([&] {
    // The file may hold null for either setting until the page's save lands.
    const json c = stored_config(desktop);
    auto at = [&](const char* path) {
      const json::json_pointer pointer(path);
      return c.contains(pointer) ? c.at(pointer) : json();
    };
    return at("/ai/input_assistant/provider") == "local_codex" && at("/ai/providers/local_codex/enabled") == true;
  });
  return saved ? std::string() : "config.json: " + stored_config(desktop).dump();
}

// Each test: the agent installed, and the program started with the
// assistant on the long press (for a signed-in user when asked) and the agent
// chosen on the Assistant page.
class LocalCodexDesktop : public ::testing::Test {
 protected:
  // Empty on success; `skip_reason` tells when a needed program is missing.
  std::string begin(bool signed_in = false) {
    codex.into(desktop);
    json config = DictationDesktop::base_config();
    config["long_press_action"] = "VoiceAssistant";
    config["ai"]["input_assistant"] = {{"use_screenshot", false}};
    if (signed_in) user.into(desktop, config);
    auto error = desktop.start(config);
    skip_reason = !user.skip.empty() ? user.skip : desktop.skipped() ? error : std::string();
    if (!error.empty()) return error;
    return choose_local_codex(desktop);
  }

  InstalledCodex codex;
  test_support::SignedInUser user;
  DictationDesktop desktop;
  std::string skip_reason;
};

// The Assistant page's Codex section, after the runtime check, the account
// and the rate limits have answered: each is shown, in the edition's words.
TEST_F(LocalCodexDesktop, TheAssistantPageShowsTheInstalledAgentItsAccountAndItsRateLimits) {
  auto error = begin();
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_EQ(error, "") << desktop.diagnostics();

  ASSERT_EQ(desktop.run_in_page("main", when_shown("codex-check", kClick)), "ok true") << desktop.diagnostics();
  const std::string found = edition::kChinese
                                ? "已找到：" + codex.command().string() + "（版本 codex-cli 0.42.0）"
                                : "Found: " + codex.command().string() + " (version codex-cli 0.42.0)";
  EXPECT_EQ(desktop.run_in_page("main", when_shown("codex-found", kText)), "ok " + json(found).dump())
      << desktop.diagnostics();
  auto status = desktop.run_in_page("main", when_shown("codex-status", kText));
  EXPECT_NE(status.find(edition::text("本机 Codex 已成功启动并完成初始化", "Codex is installed and starts")),
            std::string::npos)
      << status;
  EXPECT_NE(desktop.program_log().find("Using Codex CLI " + codex.command().string() + " (codex-cli 0.42.0)"),
            std::string::npos)
      << desktop.diagnostics();

  json account = codex_test::handshake();
  account.push_back({{"expect", "account/read"},
                     {"result", {{"account", {{"type", "chatgpt"}, {"email", "me@example.com"}, {"planType", "plus"}}},
                                 {"requiresOpenaiAuth", true}}}});
  codex.play(account);
  ASSERT_EQ(desktop.run_in_page("main", when_shown("codex-read-account", kClick)), "ok true");
  EXPECT_EQ(desktop.run_in_page("main", when_shown("codex-account-status", kText)),
            "ok " + json(std::string(edition::text("已登录 Codex：", "Signed in to Codex: ")) + "me@example.com · plus")
                        .dump())
      << desktop.diagnostics();

  const json limits = {{"rateLimits", {{"primary", {{"usedPercent", 12}, {"windowDurationMins", 300}}}}}};
  json rate = codex_test::handshake();
  rate.push_back({{"expect", "account/rateLimits/read"}, {"result", limits}});
  codex.play(rate);
  ASSERT_EQ(desktop.run_in_page("main", when_shown("codex-rate-limits", kClick)), "ok true");
  auto shown = desktop.run_in_page("main", when_shown("codex-limits", "return el.querySelector('pre').textContent;"));
  ASSERT_EQ(shown.rfind("ok ", 0), 0u) << shown << desktop.diagnostics();
  EXPECT_EQ(json::parse(json::parse(shown.substr(3)).get<std::string>()), limits);
  EXPECT_TRUE(desktop.wait_for([&] { return codex.none_left(); })) << "an agent process outlived its use";
}

TEST_F(LocalCodexDesktop, TheProbeFindsTheInstalledAgentAndAnAssistantTurnRunsThroughItsToolCalls) {
  auto error = begin(true);
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_EQ(error, "") << desktop.diagnostics();

  // The runtime check the Assistant page asks for.
  json status = ok_value(desktop.invoke("start_local_codex_runtime_probe", R"({"authMode":"system"})"));
  ASSERT_TRUE(status.is_object()) << desktop.diagnostics();
  EXPECT_EQ(status["available"], true) << status.dump();
  EXPECT_EQ(status["command"], codex.command().string());
  EXPECT_EQ(status["version"], "codex-cli 0.42.0");
  EXPECT_NE(desktop.program_log().find("Using Codex CLI " + codex.command().string() + " (codex-cli 0.42.0)"),
            std::string::npos)
      << desktop.diagnostics();

  codex.play(turn_steps({
      tool_call("1", "text_field", {{"action", "replace_all"}, {"text", "Written by Codex."}}),
      {{"read", true}},
      tool_call("2", "respond", {{"mode", "paste_at_cursor"}, {"text", "Written by Codex."}}),
      {{"read", true}},
      note("turn/completed", {{"threadId", "thr"}, {"turn", {{"id", "tu"}, {"status", "completed"}}}}),
  }));
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "success"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();
  EXPECT_EQ(desktop.entry_text(), "Written by Codex.") << desktop.diagnostics();

  // The agent was asked with the spoken words and offered the program's tools.
  const json turn = codex.params_of("turn/start");
  ASSERT_TRUE(turn.is_object()) << "the agent got no turn";
  EXPECT_NE(turn["input"].dump().find("hello world"), std::string::npos) << turn.dump();
  EXPECT_TRUE(codex.offered("text_field"));
  EXPECT_EQ(codex.answer_to("c-1").value("success", false), true) << codex.answer_to("c-1").dump();

  auto record = history(desktop)["records"][0];
  EXPECT_EQ(record.value("record_type", ""), "voice_assistant");
  EXPECT_EQ(record.value("text", ""), "Written by Codex.");
  EXPECT_TRUE(desktop.wait_for([&] { return codex.none_left(); })) << "an agent process outlived its use";

  // The history's run view: the run, with the agent's tool call in it.
  const std::string run_id = record.value("agent_run_id", "");
  ASSERT_NE(run_id, "") << record.dump() << desktop.diagnostics();
  json run = ok_value(desktop.invoke("get_agent_run", json{{"runId", run_id}}.dump()));
  ASSERT_TRUE(run.is_object()) << desktop.diagnostics();
  EXPECT_EQ(run.value("provider", ""), "local_codex");
  ASSERT_TRUE(run["tool_executions"].is_array() && !run["tool_executions"].empty()) << run.dump();
  const json& write = run["tool_executions"][0];
  EXPECT_EQ(write.value("tool_name", ""), "text_field");
  EXPECT_EQ(write.value("status", ""), "ok");
  EXPECT_EQ(write["arguments"].value("text", ""), "Written by Codex.");
  bool traced = false;
  for (const auto& e : run["codex_events"]) {
    traced = traced || (e.value("method", "") == "item/tool/call" && e.value("direction", "") == "server_request");
  }
  EXPECT_TRUE(traced) << "the agent's own messages are kept with the run";
}

// Escape while the agent works in silence: the agent is killed with the
// helper it started, nothing is pasted, and the request is kept as cancelled.
TEST_F(LocalCodexDesktop, EscapeDuringASilentTurnEndsTheAgentsGroupAndTheRunIsCancelled) {
  auto error = begin();
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_EQ(error, "") << desktop.diagnostics();
  const fs::path helper_pid = codex.dir / "helper.pid";
  codex.play(turn_steps({{{"spawn_sleeper", helper_pid.string()}}, {{"hang", true}}}));
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return fs::exists(helper_pid) && fs::file_size(helper_pid) > 0; }))
      << "the turn never started" << desktop.diagnostics();

  desktop.press_escape();
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "cancelled"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();
  EXPECT_EQ(desktop.entry_text(), "");
  auto record = history(desktop)["records"][0];
  EXPECT_EQ(record.value("record_type", ""), "voice_assistant");
  EXPECT_TRUE(fs::exists(desktop.config_dir() / record.value("audio_file", "")));
  EXPECT_TRUE(desktop.wait_for([&] { return codex.none_left(); })) << "the agent or its helper outlived the cancel";
}

// Quitting the program while a turn runs whose agent left a helper holding
// its output (orphaned in a session of its own, outliving SIGTERM): by the
// time the program has ended, neither the agent nor the helper is left.
TEST_F(LocalCodexDesktop, QuittingDuringATurnEndsTheAgentAndItsHelperBeforeTheProgramEnds) {
  auto error = begin();
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_EQ(error, "") << desktop.diagnostics();
  const fs::path helper_pid = codex.dir / "helper.pid";
  codex.play(turn_steps({codex_test::leave_step("double_fork", helper_pid, true), {{"hang", true}}}));
  ASSERT_EQ(desktop.dictate(), "");
  pid_t helper = 0;
  ASSERT_TRUE(desktop.wait_for([&] {
    std::ifstream in(helper_pid);
    return static_cast<bool>(in >> helper) && helper > 0;
  })) << "the turn never started" << desktop.diagnostics();
  ASSERT_TRUE(codex_test::running(helper));

  ASSERT_TRUE(desktop.send_invoke("quit_app"));
  ASSERT_EQ(desktop.wait_program_exit(), 0) << desktop.diagnostics();
  EXPECT_FALSE(codex_test::running(helper)) << "the helper outlived the program";
  EXPECT_TRUE(codex.none_left()) << "the agent outlived the program";
}

// A turn the agent fails: the request is kept with its audio and the
// reason, in the edition's language, and nothing is pasted.
TEST_F(LocalCodexDesktop, AFailedTurnKeepsTheRequestWithAReasonInTheUsersLanguage) {
  auto error = begin();
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_EQ(error, "") << desktop.diagnostics();
  codex.play(turn_steps({note("turn/completed", {{"threadId", "thr"},
                                                 {"turn", {{"id", "tu"}, {"status", "failed"}, {"error", {{"message", "model overloaded"}}}}}})}));
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] {
    auto s = first_record_status(desktop);
    return !s.empty() && s != "processing";
  })) << "record: " << history(desktop).dump() << desktop.diagnostics();
  auto record = history(desktop)["records"][0];
  EXPECT_EQ(record.value("status", ""), "error");
  const std::string reason = record.value("error_message", "");
  EXPECT_NE(reason.find(agent::codex_runtime::kTurnFailedText), std::string::npos) << reason;
  // Chinese characters (U+4000 to U+9FFF) start with the bytes E4 to E9.
  const bool chinese = std::any_of(reason.begin(), reason.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0xE4 && static_cast<unsigned char>(c) <= 0xE9;
  });
  EXPECT_EQ(chinese, edition::kChinese) << "the reason is in the edition's language: " << reason;
  EXPECT_TRUE(fs::exists(desktop.config_dir() / record.value("audio_file", "")));
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.has_probe_line("event notification show-llm-error-notification"); }))
      << "the user is told" << desktop.diagnostics();
  EXPECT_EQ(desktop.entry_text(), "");
  EXPECT_TRUE(desktop.wait_for([&] { return codex.none_left(); })) << "an agent process outlived the failed turn";
}

// A chat message on the local Codex agent: the agent is offered the chat's
// own tools, its clipboard call reaches the desktop's clipboard, and its
// answer joins the conversation.
TEST_F(LocalCodexDesktop, AChatTurnRunsThroughTheAgentAndItsToolCallReachesTheDesktop) {
  auto error = begin(true);
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_EQ(error, "") << desktop.diagnostics();
  codex.play(turn_steps({
      tool_call("1", "clipboard", {{"action", "write_text"}, {"text", "Copied by Codex."}}),
      {{"read", true}},
      note("item/agentMessage/delta", {{"threadId", "thr"}, {"turnId", "tu"}, {"itemId", "m"}, {"delta", "It is on "}}),
      note("item/agentMessage/delta", {{"threadId", "thr"}, {"turnId", "tu"}, {"itemId", "m"}, {"delta", "the clipboard."}}),
      note("turn/completed", {{"threadId", "thr"}, {"turn", {{"id", "tu"}, {"status", "completed"}}}}),
  }));
  auto sent = desktop.invoke("send_chat_message", json{{"text", "Copy a greeting for me"},
                                                       {"attachments", json::array()},
                                                       {"chatProvider", "local_codex"},
                                                       {"chatModel", "gpt-5.5:low"}}
                                                      .dump());
  ASSERT_EQ(sent.rfind("ok", 0), 0u) << sent << desktop.diagnostics();

  EXPECT_EQ(desktop.ask_helper("paste"), "clipboard " + json("Copied by Codex.").dump()) << "the desktop's clipboard";
  EXPECT_EQ(codex.answer_to("c-1").value("success", false), true) << codex.answer_to("c-1").dump();
  const json turn = codex.params_of("turn/start");
  ASSERT_TRUE(turn.is_object()) << "the agent got no turn";
  EXPECT_NE(turn["input"].dump().find("Copy a greeting for me"), std::string::npos) << turn.dump();
  EXPECT_TRUE(codex.offered("clipboard"));
  EXPECT_FALSE(codex.offered("text_field")) << "the chat offers its own tools";

  // The conversation keeps the question and the agent's answer.
  std::ifstream in(desktop.config_dir() / "chat_sessions" / "current.json");
  json session = json::parse(in, nullptr, false);
  ASSERT_TRUE(session.is_object()) << "no saved conversation";
  const std::string saved = session.dump();
  EXPECT_NE(saved.find("Copy a greeting for me"), std::string::npos) << saved;
  EXPECT_NE(saved.find("It is on the clipboard."), std::string::npos) << saved;
  EXPECT_TRUE(desktop.wait_for([&] { return codex.none_left(); })) << "an agent process outlived the chat turn";
}

}  // namespace
