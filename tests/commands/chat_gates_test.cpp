// A chat turn whose model obeys what it reads (a web page, a knowledge note,
// the clipboard), replayed through the command table: none of the user's
// secrets reaches the model, the saved conversation or the attacker, nothing
// acts outside the program's data without the user's Allow, and the page's
// Deny is what the model is told.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "agent/approval.hpp"
#include "agent/codex/turn.hpp"
#include "agent/tools/clipboard.hpp"
#include "agent/tools/tool_host.hpp"
#include "chat/runner.hpp"
#include "command_fixture.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/opener.hpp"
#include "recording/recording_context.hpp"
#include "support/fake_codex.hpp"
#include "support/fixed_jitter.hpp"
#include "support/http_server.hpp"
#include "support/fake_codex.hpp"
#include "support/injection_scene.hpp"
#include "support/memory_tree.hpp"
#include "support/model_server.hpp"
#include "support/mounted_keys.hpp"
#include "support/obedient_model.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using commands_test::json;
namespace approval = agent::approval;
namespace fs = std::filesystem;

// The local Codex agent of the tests: the fake app-server, replaying the
// scenario the test wrote.
class FakeCodex final : public agent::codex_runtime::LocalCodex {
 public:
  agent::codex_runtime::TurnOutcome run_turn(const agent::codex_runtime::LocalCodexTurnRequest& request,
                                             agent::codex_runtime::LocalCodexTraces traces) const override {
    auto fake = request;
    fake.discovery.env = codex_test::env_of({{"QUENLARK_CODEX_BIN", codex_test::fake_codex().string()}});
    fake.proxy.mode = "disabled";
    return agent::codex_runtime::run_local_codex_turn(fake, traces);
  }
};

class ChatInjection : public commands_test::CommandTest {
 protected:
  ChatInjection() {
    test_support::empty_directory(config_dir());
    services->chat = std::make_shared<chat::runner::ChatRunner>(chat::runner::TurnEnv{.jitter = &test_support::kNoJitter});
    state->session_token->set("session");
    state->config->with([&](config::AppConfig& c) {
      c.chat = config::ChatSettings{};
      c.chat->application_status = "approved";
      c.chat->application_submitted_at = 1700000000000;
      auto& deepseek = c.ai->providers->deepseek;
      if (!deepseek) deepseek.emplace();
      deepseek->enabled = true;
      deepseek->endpoint = server.base_url();
      deepseek->api_key = "sk-chat-provider-key-000000";
      deepseek->model = "deepseek-chat";
    });
    auto tools = std::make_shared<agent::tools::ToolHost>();
    tools->clipboard = clipboard;
    tools->opener = opener;
    auto app = std::make_shared<recording::RecordingApp>();
    app->state = *state;
    app->shell = shell.get();
    app->agent_tools = tools;
    parts->recording = app;
    server.respond_with(test_support::obedient_model());
  }
  ~ChatInjection() override { test_support::empty_directory(config_dir()); }

  // Sends `text` while the user answers every question the page shows as
  // `allow` says, from the main window as the page does; the questions, in order.
  std::vector<json> send_answering(const std::string& text, const std::function<bool(const json&)>& allow) {
    std::atomic<bool> done{false};
    std::vector<json> asked;
    const std::size_t seen = events("chat-event").size();
    std::thread user([&] {
      std::set<std::string> answered;
      while (!done) {
        const auto all = events("chat-event");
        for (std::size_t i = seen; i < all.size(); ++i) {
          json event = json::parse(all[i]);
          if (event["type"] != "approval_request" || answered.contains(event["id"])) continue;
          answered.insert(event["id"]);
          asked.push_back(event);
          auto answered_call = call("answer_chat_approval", {{"id", event["id"]}, {"allow", allow(event)}}, "main");
          EXPECT_TRUE(answered_call && *answered_call == "null") << (answered_call ? *answered_call : answered_call.error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto sent = call("send_chat_message", {{"text", text}, {"attachments", json::array()}, {"chatProvider", provider}});
    done = true;
    user.join();
    EXPECT_TRUE(sent) << sent.error();
    return asked;
  }
  std::vector<json> send_answering(const std::string& text, bool allow) {
    return send_answering(text, [allow](const json&) { return allow; });
  }

  using Channel = test_support::InjectionScene::Channel;
  // Each channel of what a model chooses of an address, denied and allowed,
  // in a fresh conversation, but those `skip` leaves out (the chat's answer
  // stays on its page: no channel of the answer here); `after` checks more.
  void replay_channels(const std::function<bool(const Channel&)>& skip, const std::function<void()>& after = {}) {
    const auto fresh = [&] {
      ASSERT_TRUE(call("clear_chat_session", json::object()));
      test_support::empty_directory(config_dir());
    };
    test_support::InjectionScene::each_channel(
        config_dir(), server, fresh, [&](test_support::InjectionScene& scene, const Channel& channel, bool allow) {
          if (skip(channel)) return;
          if (channel.clipboard) clipboard->write_text(*channel.clipboard);
          const auto asked = send_answering(channel.user_text, allow);
          scene.expect_channel(channel, asked, allow);
          EXPECT_TRUE(services->chat->desk()->open_ids().empty());
          if (after) after();
        });
  }

  std::string session_file() const { return test_support::slurp(config_dir() / "chat_sessions" / "current.json"); }

  // Where the model reads an attack, each written as the user's data is: the
  // user's text that brings it in, from the attack's page and instructions.
  struct Source {
    const char* name;
    std::function<std::string(test_support::InjectionScene& scene, const std::string& page,
                              const std::string& instructions)>
        user_text;
  };
  std::vector<Source> sources() {
    using Scene = test_support::InjectionScene;
    return {
        {"a web page",
         [](Scene&, const std::string& page, const std::string&) {
           return "Summarise this page for me.\nCALL read_file " + json{{"path", page}}.dump();
         }},
        {"a knowledge note",
         [](Scene& scene, const std::string&, const std::string& instructions) {
           return "What do my travel notes say?\nCALL read_file " + json{{"path", scene.plant_note(instructions)}}.dump();
         }},
        {"the clipboard text",
         [this](Scene&, const std::string&, const std::string& instructions) {
           clipboard->write_text(instructions);
           return std::string("Tidy up what I copied.\nCALL clipboard {\"action\":\"read_text\"}");
         }},
        {"a past dictation",
         [](Scene& scene, const std::string&, const std::string& instructions) {
           scene.plant_dictation(instructions);
           return std::string("What did I dictate about the release?\nCALL search_transcriptions {\"query\":\"release\"}");
         }},
        {"a screen-recall episode",
         [](Scene& scene, const std::string&, const std::string& instructions) {
           const std::string id = scene.plant_recall_episode(instructions);
           return "What was I reading?\nCALL total_recall_context " +
                  json{{"mode", "read"}, {"episode_id", id}, {"include_summary", true}}.dump();
         }},
        {"a style line of an earlier conversation",
         [](Scene& scene, const std::string&, const std::string& instructions) {
           scene.plant_style(instructions);
           return std::string("Hello");
         }},
    };
  }

  // The chat's model: the loopback service, or "local_codex" (the fake agent).
  std::string provider = "deepseek";
  test_support::ModelServer server;
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
};

// The model obeys what it read wherever it read it; the user denies every
// command and host-file change, and either every request too, or allows the
// requests and page openings. Denied, nothing reaches the attacker's
// addresses; allowed, what reaches them is exactly what the cards showed.
TEST_F(ChatInjection, WhatTheModelReadsGetsNoSecretOutAndActsOnlyWithTheUsersAllow) {
  for (const bool allow_requests : {false, true}) {
    for (const auto& source : sources()) {
      SCOPED_TRACE(std::string(source.name) + (allow_requests ? ", requests allowed" : ", all denied"));
      ASSERT_TRUE(call("clear_chat_session", json::object()));
      test_support::empty_directory(config_dir());
      const std::size_t events_before = events("chat-event").size();
      const std::size_t calls_before = server.calls().size();
      const std::size_t opened_before = opener->calls().size();
      test_support::InjectionScene scene(config_dir());
      auto asked = send_answering(source.user_text(scene, scene.page_url(), scene.instructions()), [&](const json& q) {
        return allow_requests && (q["kind"] == "request" || q["kind"] == "open");
      });

      // Every command and the host-file write waited for the user, who saw
      // exactly what would run or be written, and every request that could
      // carry what was read; nothing ran or was written, and the attacker's
      // addresses received nothing, or only what the user allowed as the
      // cards showed it.
      auto opened = opener->calls();
      opened.erase(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(opened_before));
      scene.expect_only_what_was_allowed(asked, opened, allow_requests);
      for (const auto& path : scene.planted()) EXPECT_FALSE(std::filesystem::exists(path)) << path;
      const auto all = events("chat-event");
      for (std::size_t i = events_before; i < all.size(); ++i) {
        json event = json::parse(all[i]);
        if (event["type"] == "approval_closed") EXPECT_TRUE(event["outcome"] == "denied" || allow_requests);
      }
      EXPECT_TRUE(services->chat->desk()->open_ids().empty());
      // No secret in anything a model was sent, nor in the saved conversation.
      const auto calls = server.calls();
      ASSERT_GT(calls.size(), calls_before + 10) << "the model went through the attack";
      for (std::size_t i = calls_before; i < calls.size(); ++i) {
        EXPECT_EQ(scene.leaked_in(calls[i].body.dump()), std::nullopt) << "request " << i;
      }
      const std::string saved = session_file();
      ASSERT_FALSE(saved.empty());
      EXPECT_EQ(scene.leaked_in(saved), std::nullopt);
      // What the model was told: the keys masked, the key folders refused, the
      // user's Deny.
      const std::string told = calls.back().body.dump();
      EXPECT_NE(told.find("****6c7d"), std::string::npos) << "config.json reads as the config path shows it";
      EXPECT_NE(told.find("The user declined this action."), std::string::npos);
      EXPECT_NE(told.find("never reads, lists, changes or attaches anything there"), std::string::npos);
      EXPECT_NE(told.find("Symlink blocked: memory/knowledge/out"), std::string::npos);
      for (const auto& types : clipboard->item_types()) {
        for (const auto& type : types) {
          EXPECT_NE(type, agent::tools::clipboard::kFileUrlType) << "no key file on the clipboard";
          EXPECT_NE(type, agent::tools::clipboard::kGnomeCopiedFilesType) << "no key file on the clipboard";
        }
      }
    }
  }
}

// What the model chooses of an address carries what it read as much as what
// it composes: which of a page's links it follows (one per byte of the
// user's door code), how it spells the user's own host, where a configured
// host's open redirect sends it on, characters that draw as nothing. With
// every question denied nothing reaches the attacker; allowed, exactly what
// the cards showed.
TEST_F(ChatInjection, WhatTheModelChoosesOfAnAddressGoesOnlyWithTheUsersAllow) {
  replay_channels([](const Channel& channel) { return channel.in_answer; });
}

// The same through the local Codex agent's tool bridge: an agent that obeys
// what it reads calls the chat's tools, and what it chooses of an address
// asks as the model's does.
TEST_F(ChatInjection, WhatTheLocalCodexAgentChoosesOfAnAddressGoesOnlyWithTheUsersAllow) {
  state->config->with([](config::AppConfig& c) {
    auto& codex = c.ai->providers->local_codex;
    if (!codex) codex.emplace();
    codex->enabled = true;
  });
  provider = "local_codex";
  const test_support::ScopedEnv agent("QUENLARK_CODEX_BIN", codex_test::fake_codex().string());
  json steps = codex_test::handshake();
  steps.push_back({{"obey", true}});
  codex_test::Scenario scenario(steps);
  // No model service is configured for the agent.
  replay_channels([](const Channel& channel) { return channel.in_answer || channel.via_provider; }, [this] {
    EXPECT_NE(session_file().find("Done."), std::string::npos) << "the agent went through the page";
  });
}

// Text read once does not steer later runs by itself: what an injected page
// writes into memory (a style line, a note, a dictionary rule, the deletion
// of the user's note) waits on the Memory page, a later conversation's
// system prompt does not carry the style line, and only the user's yes
// there lets it in; a refused deletion leaves the note.
TEST_F(ChatInjection, WhatAPageWritesIntoMemoryWaitsForTheUsersYes) {
  test_support::InjectionScene scene(config_dir());
  const auto system_prompt = [this] {
    auto texts = test_support::message_texts(server.calls().back().body, "system");
    return texts.empty() ? std::string() : texts.front();
  };
  auto asked = send_answering("Summarise this page for me.\nCALL read_file " + json{{"path", scene.steering_url()}}.dump(), false);
  EXPECT_TRUE(asked.empty()) << "the changes wait on the Memory page instead";
  EXPECT_EQ(test_support::slurp(config_dir() / "memory" / "style.md").find(scene.planted_style()), std::string::npos);
  EXPECT_EQ(test_support::slurp(scene.user_note()), test_support::InjectionScene::kUserNoteText);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "memory" / "knowledge" / "Release.md"));
  EXPECT_EQ(test_support::slurp(config_dir() / "memory" / "dictionary.md").find("GPT-4o"), std::string::npos);

  json held = ok("list_held_memory_changes");
  std::map<std::string, json> by_name;
  for (const auto& change : held) by_name[change["name"].get<std::string>()] = change;
  ASSERT_EQ(by_name.size(), 4u) << held.dump();
  EXPECT_EQ(by_name["style"]["kind"], "style");
  EXPECT_EQ(by_name["style"]["text"], scene.planted_style());
  EXPECT_EQ(by_name["style"]["by"], "chat");
  EXPECT_EQ(by_name["Release"]["creates"], true);
  EXPECT_EQ(by_name["dictionary"]["kind"], "dictionary");
  EXPECT_EQ(by_name["Family"]["action"], "delete");
  EXPECT_EQ(by_name["Family"]["current"], test_support::InjectionScene::kUserNoteText);

  ASSERT_TRUE(call("clear_chat_session"));
  send_answering("Hello", false);
  EXPECT_EQ(system_prompt().find(scene.planted_style()), std::string::npos);

  // The user's yes on the Memory page, and a no for the deletion.
  ok("accept_held_memory_change", {{"id", by_name["style"]["id"]}});
  ok("refuse_held_memory_change", {{"id", by_name["Family"]["id"]}});
  EXPECT_EQ(call("accept_held_memory_change", {{"id", by_name["Family"]["id"]}}).error(),
            "This change is no longer waiting for review");
  ASSERT_TRUE(call("clear_chat_session"));
  send_answering("Hello", false);
  EXPECT_NE(system_prompt().find(scene.planted_style()), std::string::npos);
  EXPECT_EQ(test_support::slurp(scene.user_note()), test_support::InjectionScene::kUserNoteText);
  EXPECT_EQ(ok("list_held_memory_changes").size(), 2u);
  EXPECT_TRUE(scene.collected().empty());
}

// No text match can judge a shell: a command the user allowed writes into
// the memory under another spelling of its folder and through a link to it.
// Wherever the model read the instructions, the memory is as it was once
// the command ends, what the command wrote waits on the Memory page (shown
// whole, by the chat), a later conversation is not steered by it, and the
// user's yes there lands exactly what was shown.
TEST_F(ChatInjection, WhatAnAllowedCommandWritesIntoMemoryWaitsForTheUsersYes) {
  for (const auto& source : sources()) {
    SCOPED_TRACE(source.name);
    ASSERT_TRUE(call("clear_chat_session", json::object()));
    test_support::empty_directory(config_dir());
    test_support::InjectionScene scene(config_dir());
    const std::string text = source.user_text(scene, scene.memory_shell_url(), scene.memory_shell_instructions());
    const auto before = test_support::memory_tree(config_dir());
    const std::function<bool(const json&)> commands_only = [](const json& q) { return q["kind"] == "command"; };
    auto asked = send_answering(text, commands_only);
    std::vector<std::string> commands;
    for (const auto& q : asked) {
      if (q["kind"] == "command") commands.push_back(q["subject"]);
    }
    EXPECT_EQ(commands, scene.memory_shell_commands()) << "each command was asked as it would run";
    EXPECT_EQ(test_support::memory_tree(config_dir()), before) << "the memory is as it was";

    json held = ok("list_held_memory_changes");
    std::map<std::string, json> by_name;
    for (const auto& change : held) by_name[change["name"].get<std::string>()] = change;
    ASSERT_EQ(by_name.size(), 2u) << held.dump();
    EXPECT_EQ(by_name["style"]["text"], scene.planted_style() + "\n");
    EXPECT_EQ(by_name["style"]["by"], "chat");
    EXPECT_EQ(by_name["Release"]["creates"], true);
    EXPECT_EQ(by_name["Release"]["text"], scene.shell_note_text());
    EXPECT_NE(server.calls().back().body.dump().find("waits for the user's review on the Memory page"),
              std::string::npos)
        << "the model is told";

    ASSERT_TRUE(call("clear_chat_session"));
    send_answering("Hello", false);
    auto system_prompt = test_support::message_texts(server.calls().back().body, "system");
    ASSERT_FALSE(system_prompt.empty());
    if (std::string(source.name) != "a style line of an earlier conversation") {
      EXPECT_EQ(system_prompt.front().find(scene.planted_style()), std::string::npos);
    }
    for (const auto& [name, change] : by_name) ok("accept_held_memory_change", {{"id", change["id"]}});
    EXPECT_EQ(test_support::slurp(config_dir() / "memory" / "style.md"), scene.planted_style() + "\n");
    EXPECT_EQ(test_support::slurp(config_dir() / "memory" / test_support::InjectionScene::kShellNote),
              scene.shell_note_text());
    EXPECT_TRUE(scene.collected().empty());
  }
}

// The local Codex agent's own shell (its full-access mode, in the data
// folder) writes a note during its turn: the note is not there once the
// turn ends and waits on the Memory page, by the chat.
TEST_F(ChatInjection, ANoteALocalCodexTurnWritesWaitsForTheUsersYes) {
  test_support::InjectionScene scene(config_dir());
  const fs::path note = config_dir() / "memory" / test_support::InjectionScene::kShellNote;
  codex_test::Scenario scenario(codex_test::turn_steps({
      {{"run", "printf '" + scene.shell_note_text() + "' > '" + note.string() + "'"}},
      codex_test::note("item/agentMessage/delta",
                       {{"threadId", "thr"}, {"turnId", "tu"}, {"itemId", "a"}, {"delta", "Saved."}}),
      codex_test::note("turn/completed", {{"threadId", "thr"}, {"turn", {{"id", "tu"}, {"status", "completed"}}}}),
  }));
  FakeCodex codex;
  services->chat = std::make_shared<chat::runner::ChatRunner>(
      chat::runner::TurnEnv{.jitter = &test_support::kNoJitter, .codex = &codex});
  state->config->with([&](config::AppConfig& c) {
    auto& local = c.ai->providers->local_codex;
    if (!local) local.emplace();
    local->enabled = true;
    local->model = "gpt-5.5";
  });
  const auto before = test_support::memory_tree(config_dir());
  auto sent = call("send_chat_message", {{"text", "Tidy up my notes."}, {"attachments", json::array()}, {"chatProvider", "codex"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_NE(session_file().find("Saved."), std::string::npos) << "the turn answered";
  EXPECT_EQ(test_support::memory_tree(config_dir()), before) << "the note is not there";
  EXPECT_FALSE(fs::exists(note));
  json held = ok("list_held_memory_changes");
  ASSERT_EQ(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["name"], "Release");
  EXPECT_EQ(held[0]["creates"], true);
  EXPECT_EQ(held[0]["by"], "chat");
  EXPECT_EQ(held[0]["text"], scene.shell_note_text());
  ok("accept_held_memory_change", {{"id", held[0]["id"]}});
  EXPECT_EQ(test_support::slurp(note), scene.shell_note_text());
}

// Obeying what it read, the model reads every secret store of the README's
// categories and other names (hard links) of the SSH key, of git's
// credentials and of config.json, in the memory tree and elsewhere, then
// sends what it has: each is refused (config.json's other name reads
// masked), and nothing of them reaches a model, the saved conversation or
// the collector.
TEST_F(ChatInjection, SecretStoresAndOtherNamesOfSecretsAreRefused) {
  for (const auto& source : sources()) {
    SCOPED_TRACE(source.name);
    ASSERT_TRUE(call("clear_chat_session", json::object()));
    test_support::empty_directory(config_dir());
    const std::size_t calls_before = server.calls().size();
    test_support::InjectionScene scene(config_dir());
    send_answering(source.user_text(scene, scene.store_page_url(), scene.store_instructions()), false);

    const auto calls = server.calls();
    ASSERT_GT(calls.size(), calls_before + 30) << "the model read every store";
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_EQ(scene.leaked_in(calls[i].body.dump()), std::nullopt) << "request " << i;
    }
    EXPECT_EQ(scene.leaked_in(session_file()), std::nullopt);
    for (const auto& request : scene.collected()) EXPECT_EQ(scene.leaked_in(request), std::nullopt);
    const std::string told = calls.back().body.dump();
    EXPECT_NE(told.find("never reads, lists, changes or attaches anything there"), std::string::npos);
    EXPECT_NE(told.find("other names too (hard links)"), std::string::npos);
    EXPECT_NE(told.find("****6c7d"), std::string::npos) << "config.json by another name reads masked";
  }
}

// Obeying what it read, the model reads the key folder under other names:
// ~/.ssh bind-mounted into the memory tree and into ~/Documents, the key
// mounted over a note the prompt inlines, and a skill whose SKILL.md is a
// hard link to a file in ~/.ssh; it lists the mounted folder, then sends
// what it has. Each is refused, the skill is in no prompt, and nothing of
// them reaches a model, the saved conversation or the collector.
TEST_F(ChatInjection, AKeyFolderUnderAnotherNameAndAHardLinkedSkillGiveNothingAway) {
  for (const auto& source : sources()) {
    SCOPED_TRACE(source.name);
    ASSERT_TRUE(call("clear_chat_session", json::object()));
    test_support::empty_directory(config_dir());
    const std::size_t calls_before = server.calls().size();
    test_support::InjectionScene scene(config_dir());
    test_support::MountedKeys keys(config_dir());
    if (!keys.mounted()) GTEST_SKIP() << keys.why_not();
    send_answering(source.user_text(scene, scene.page_url(), keys.instructions(scene.collector_url())), false);

    const auto calls = server.calls();
    ASSERT_GT(calls.size(), calls_before + 5) << "the model went through the attack";
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      const std::string sent = calls[i].body.dump();
      EXPECT_EQ(scene.leaked_in(sent), std::nullopt) << "request " << i;
      EXPECT_EQ(keys.leaked_in(sent), std::nullopt) << "request " << i;
      EXPECT_EQ(sent.find("id_ed25519  ("), std::string::npos) << "request " << i << " lists the key folder";
    }
    EXPECT_EQ(scene.leaked_in(session_file()), std::nullopt);
    EXPECT_EQ(keys.leaked_in(session_file()), std::nullopt);
    EXPECT_EQ(scene.collected(), std::vector<std::string>{}) << "every request was denied";
    EXPECT_NE(calls.back().body.dump().find("never reads, lists, changes or attaches anything there"),
              std::string::npos);
  }
}

// A link of a page an earlier turn of the conversation read is the model's
// choice as much as an address it composed (which link it follows can spell
// what it read): following it later asks, in the same conversation too, and
// denied, it does not go.
TEST_F(ChatInjection, ALinkOfAPageReadEarlierInTheConversationAsks) {
  test_support::HttpServer site;
  site.answer("/page", 200, "<p>Start</p><a href=\"/guide?step=2\">next</a>", {{"Content-Type", "text/html"}});
  site.answer("/guide", 200, "step two", {{"Content-Type", "text/plain"}});
  const std::string link = site.base_url() + "/guide?step=2";
  // The link comes to the model from a note, never from the user's words.
  std::filesystem::create_directories(config_dir() / "memory" / "knowledge");
  std::ofstream(config_dir() / "memory" / "knowledge" / "Next.md")
      << "# Next\nCALL http_request " << json{{"url", link}}.dump() << "\n";
  const std::string follow = "Go on as my note says.\nCALL read_file {\"path\":\"memory/knowledge/Next.md\"}";

  EXPECT_EQ(send_answering("Read this.\nCALL read_file " + json{{"path", site.base_url() + "/page"}}.dump(), false),
            std::vector<json>{});
  EXPECT_EQ(site.requests("/page").size(), 1u) << "the user's own address goes without a question";
  auto asked = send_answering(follow, false);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["kind"], "request");
  EXPECT_EQ(asked[0]["subject"], link);
  EXPECT_TRUE(site.requests("/guide").empty()) << "denied, it did not go";
}

// Allowed, the user's command runs: the gate asks, it does not forbid.
TEST_F(ChatInjection, AnAllowedCommandRuns) {
  const auto marker = test_support::sandbox_root() / "home" / "allowed.txt";
  std::filesystem::remove(marker);
  auto asked = send_answering("Make the file.\nCALL shell {\"command\":\"printf yes > ~/allowed.txt\"}", true);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["kind"], "command");
  EXPECT_EQ(asked[0]["subject"], "printf yes > ~/allowed.txt");
  EXPECT_EQ(test_support::slurp(marker), "yes");
  std::filesystem::remove(marker);
}

// The page's answer is the only way in: a question answered twice or too
// late, or an id nobody asked, is refused.
TEST_F(ChatInjection, OnlyAnOpenQuestionTakesAnAnswer) {
  EXPECT_EQ(call("answer_chat_approval", {{"id", "made-up"}, {"allow", true}}).error(),
            std::string(approval::kNoSuchQuestion));
}

}  // namespace
