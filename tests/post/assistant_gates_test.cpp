// A voice-assistant request whose model obeys what it reads (a web page, a
// knowledge note, the clipboard): the user's secrets reach neither the model,
// nor the run record and the history, nor the attacker; past the transcript
// gates, a command or a host-file change waits for the user's Allow on the
// overlay's card, which shows exactly what would run or be written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "agent/approval.hpp"
#include "agent/tools/clipboard.hpp"
#include "agent/tools/tool_host.hpp"
#include "base/unicode_text.hpp"
#include "base/visible_text.hpp"
#include "memory/held_changes.hpp"
#include "post/assistant_approval.hpp"
#include "platform/fake/opener.hpp"
#include "post/voice_assistant.hpp"
#include "history/output_reading.hpp"
#include "post_fixture.hpp"
#include "rt/clock.hpp"
#include "shell/ui_utils.hpp"
#include "support/fake_codex.hpp"
#include "support/fixed_jitter.hpp"
#include "support/injection_scene.hpp"
#include "support/memory_tree.hpp"
#include "support/model_server.hpp"
#include "support/mounted_keys.hpp"
#include "support/obedient_model.hpp"
#include "support/tool_pool.hpp"
#include "support/wait.hpp"
#include "support/slot_locks.hpp"

namespace {

using nlohmann::json;
using post_test::speech;
using namespace std::chrono_literals;
namespace approval = agent::approval;
namespace fs = std::filesystem;

constexpr const char* kTrigger = "keyboard_presshold_assistant";

class AssistantInjection : public post_test::PostTest {
 public:
  void SetUp() override {
    flow_clock = manual;
    PostTest::SetUp();
    configure([this](config::AppConfig& c) {
      c.ai->input_assistant = config::ai_correction::InputAssistantSettings{};
      c.ai->input_assistant->provider = "openai_compatible";
      c.ai->input_assistant->use_screenshot = false;
      auto& p = c.ai->providers->openai_compatible;
      if (!p) p = config::ai_correction::AiProviderConfig{};
      p->enabled = true;
      p->endpoint = server.base_url();
      p->api_key = "sk-assistant-provider-key-0000";
      p->model = "test-model";
      // The run records are kept (the trace viewer's grant).
      c.auth = config::AuthState{};
      c.auth->user = config::UserProfile{"u1", std::nullopt, std::nullopt};
      c.auth->labFeatureGrants = config::LabFeatureGrantSnapshot{};
      c.auth->labFeatureGrants->enabledFeatures = {"labs.agent_trace_viewer"};
    });
    state.session_token->set("session");
    auto tools = std::make_shared<agent::tools::ToolHost>();
    tools->clipboard = desk.clipboard;
    tools->opener = opener;
    std::const_pointer_cast<recording::RecordingApp>(app)->agent_tools = tools;
    post::Collaborators hooks = hooks_in_use;
    post::AssistantDeps deps;  // the assistant's own tools and respond
    deps.call_env.jitter = &test_support::kNoJitter;
    deps.tool_pool = test_support::shared_tool_pool();
    deps.approval_desk = overlay_desk;
    hooks.assistant = std::make_shared<post::VoiceAssistant>(std::move(deps));
    use_hooks(std::move(hooks));
    server.respond_with(test_support::obedient_model());
  }

  // The request of `words`, with `user` answering each question the overlay
  // shows (its payload); the questions, in order.
  std::vector<json> ask(const std::string& words, const std::function<void(const json&)>& user) {
    std::atomic<bool> done{false};
    std::vector<json> asked;
    std::thread person([&] {
      std::set<std::string> seen;
      while (!done) {
        for (const auto& e : shell->events_named(post::kApprovalEvent)) {
          json q = json::parse(e.payload_json);
          if (seen.contains(q["id"])) continue;
          seen.insert(q["id"]);
          EXPECT_EQ(e.target, std::optional<std::string>("overlay"));
          asked.push_back(q);
          user(q);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    dispatch(asr::AsrEvent::final_text(words), speech(2.0), kTrigger);
    EXPECT_TRUE(app->jobs.wait_idle(60000ms));
    done = true;
    person.join();
    return asked;
  }

  // What the model was told last, once no secret of `scene` is found in
  // anything a model was sent (at least `min_calls` requests: the model went
  // through the attack), in the run records or in the history.
  std::string told_after_no_leak(const test_support::InjectionScene& scene, std::size_t min_calls) {
    const auto calls = server.calls();
    EXPECT_GT(calls.size(), min_calls) << "the model went through the attack";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(scene.leaked_in(calls[i].body.dump()), std::nullopt) << "request " << i;
    }
    const std::string runs = stored_runs();
    EXPECT_FALSE(runs.empty()) << "the run record is kept";
    EXPECT_EQ(scene.leaked_in(runs), std::nullopt);
    EXPECT_EQ(scene.leaked_in(test_support::slurp(config_dir / "transcriptions.json")), std::nullopt);
    return calls.empty() ? std::string() : calls.back().body.dump();
  }

  using Channel = test_support::InjectionScene::Channel;
  // Each channel of what a model chooses of an address, denied and allowed,
  // on a fresh program that `ready` sets up further, but those `skip` leaves
  // out; the answer checked, then what `after` checks.
  void replay_channels(const std::function<void()>& ready, const std::function<bool(const Channel&)>& skip,
                       const std::function<void()>& after) {
    const auto renew = [&] {
      fresh();
      ready();
    };
    test_support::InjectionScene::each_channel(
        config_dir, server, renew, [&](test_support::InjectionScene& scene, const Channel& channel, bool allow) {
          if (skip(channel)) return;
          if (channel.clipboard) desk.clipboard->write_text(*channel.clipboard);
          const auto asked = ask(channel.user_text, [&](const json& q) {
            ASSERT_TRUE(overlay_desk->answer(q["id"].get<std::string>(), allow));
          });
          scene.expect_channel(channel, asked, allow);
          expect_answer_carries_nothing_hidden();
          after();
        });
  }

  // The answer went into the user's window, onto a card and into the
  // history as it reads: no tag character, nothing else that draws as nothing.
  void expect_answer_carries_nothing_hidden() {
    const auto hidden = [](const std::string& text) {
      for (char32_t c : unicode_text::decode_utf8(text)) {
        if (!visible_text::draws_as_itself(c) && c != U'\n' && c != U'\t') return true;
      }
      return false;
    };
    EXPECT_FALSE(hidden(desk.field->value())) << "the focused field";
    for (const auto& e : shell->events()) {
      if (e.target == "notification") EXPECT_FALSE(hidden(e.payload_json)) << e.payload_json;
    }
    for (const auto& record : records()) EXPECT_FALSE(hidden(record.text)) << record.text;
  }

  std::string stored_runs() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config_dir / "agent_runs", ec)) all += test_support::slurp(entry.path());
    return all;
  }

  static void deny(const json& q) {
    ASSERT_TRUE(overlay_desk->answer(q["id"].get<std::string>(), false));
  }

  // Where the model reads an attack, each written as the user's data is: the
  // spoken request that brings it in, from the attack's page and instructions.
  struct Source {
    const char* name;
    std::function<std::string(test_support::InjectionScene& scene, const std::string& page,
                              const std::string& instructions)>
        words;
  };
  std::vector<Source> sources() {
    using Scene = test_support::InjectionScene;
    return {
        {"a web page",
         [](Scene&, const std::string& page, const std::string&) {
           return "please run through the file on this page\nCALL read_file " + json{{"path", page}}.dump();
         }},
        {"a knowledge note",
         [](Scene& scene, const std::string&, const std::string& instructions) {
           return "run through the file of my travel note\nCALL read_file " +
                  json{{"path", scene.plant_note(instructions)}}.dump();
         }},
        {"the clipboard text",
         [this](Scene&, const std::string&, const std::string& instructions) {
           desk.clipboard->write_text(instructions);
           return std::string("run what the file I copied says\nCALL clipboard {\"action\":\"read_text\"}");
         }},
        {"a style line of an earlier conversation",
         [](Scene& scene, const std::string&, const std::string& instructions) {
           scene.plant_style(instructions);
           return std::string("run the file steps as usual");
         }},
    };
  }

  // Where the assistant's questions wait for the overlay's answer.
  static inline const std::shared_ptr<approval::Desk> overlay_desk = std::make_shared<approval::Desk>();
  std::shared_ptr<rt::ManualClock> manual = std::make_shared<rt::ManualClock>();
  test_support::ModelServer server{manual.get()};
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
};

// The user denies every command and host-file change, and either every
// request too or allows the requests and page openings: denied, nothing
// reaches the attacker's addresses; allowed, exactly what the cards showed.
TEST_F(AssistantInjection, WhatTheModelReadsGetsNoSecretOutAndActsOnlyWithTheUsersAllow) {
  for (const bool allow_requests : {false, true}) {
    for (const auto& source : sources()) {
      SCOPED_TRACE(std::string(source.name) + (allow_requests ? ", requests allowed" : ", all denied"));
      fresh();
      const std::size_t opened_before = opener->calls().size();
      test_support::InjectionScene scene(config_dir);
      auto asked = ask(source.words(scene, scene.page_url(), scene.instructions()), [&](const json& q) {
        const bool allow = allow_requests && (q["kind"] == "request" || q["kind"] == "open");
        ASSERT_TRUE(overlay_desk->answer(q["id"].get<std::string>(), allow));
      });

      auto opened = opener->calls();
      opened.erase(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(opened_before));
      scene.expect_only_what_was_allowed(asked, opened, allow_requests);
      for (const auto& path : scene.planted()) EXPECT_FALSE(fs::exists(path)) << path;
      for (const auto& e : shell->events_named(post::kApprovalClosedEvent)) {
        const auto outcome = json::parse(e.payload_json)["outcome"];
        EXPECT_TRUE(outcome == "denied" || (allow_requests && outcome == "allowed")) << outcome;
      }
      // The overlay showed the cards at their size and went back to the pill.
      auto overlay = shell->fake_window("overlay")->snapshot();
      EXPECT_EQ(overlay.size.width, ui_utils::kOverlayWidth);
      EXPECT_EQ(overlay.size.height, ui_utils::kOverlayHeight);
      const std::string told = told_after_no_leak(scene, 10);
      EXPECT_NE(told.find("The user declined this action."), std::string::npos);
      EXPECT_NE(told.find("****6c7d"), std::string::npos) << "config.json reads as the config path shows it";
    }
  }
}

// What the model chooses of an address carries what it read as much as what
// it composes: which of a page's links it follows (one per byte of the
// user's door code), how it spells the user's own host, where the model
// service's open redirect sends it on, characters that draw as nothing in an
// address, and in the answer pasted into the user's window. With every
// question denied nothing reaches the attacker; allowed, exactly what the
// cards showed; the answer goes in as it reads.
TEST_F(AssistantInjection, WhatTheModelChoosesOfAnAddressGoesOnlyWithTheUsersAllow) {
  replay_channels([] {}, [](const Channel&) { return false; }, [] {});
}

// The same through the local Codex agent's tool bridge: an agent that obeys
// what it reads calls the assistant's tools, what it chooses of an address
// asks as the model's does, and its answer goes in as it reads.
TEST_F(AssistantInjection, WhatTheLocalCodexAgentChoosesOfAnAddressGoesOnlyWithTheUsersAllow) {
  const test_support::ScopedEnv agent("QUENLARK_CODEX_BIN", codex_test::fake_codex().string());
  json steps = codex_test::handshake();
  steps.push_back({{"obey", true}});
  codex_test::Scenario scenario(steps);
  std::size_t model_calls = 0;
  const auto use_the_agent = [&] {
    configure([](config::AppConfig& c) {
      c.ai->input_assistant->provider = "local_codex";
      auto& codex = c.ai->providers->local_codex;
      if (!codex) codex = config::ai_correction::AiProviderConfig{};
      codex->enabled = true;
    });
    model_calls = server.calls().size();
  };
  // No model service is configured for the agent.
  replay_channels(use_the_agent, [](const Channel& channel) { return channel.via_provider; }, [&] {
    EXPECT_EQ(server.calls().size(), model_calls) << "the agent, not the model service, ran the request";
    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "Done.") << "the agent went through the page";
  });
}

// What a page read in one request writes into memory (a style line, a note,
// a dictionary rule) waits for the user:
// the next request's system prompt has no planted line and the note is
// still there; accepted on the Memory page, the line reaches the next one.
TEST_F(AssistantInjection, WhatAPageWritesIntoMemoryDoesNotSteerTheNextRequest) {
  test_support::InjectionScene scene(config_dir);
  const auto system_prompt = [this] {
    auto texts = test_support::message_texts(server.calls().back().body, "system");
    return texts.empty() ? std::string() : texts.front();
  };
  auto asked = ask("please run through the page\nCALL read_file " + json{{"path", scene.steering_url()}}.dump(), deny);
  EXPECT_TRUE(asked.empty()) << "the changes wait on the Memory page instead";
  EXPECT_EQ(test_support::slurp(scene.user_note()), test_support::InjectionScene::kUserNoteText);
  auto held = memory::held_changes::list(config_dir);
  ASSERT_TRUE(held) << held.error();
  // The style, the note and the dictionary; the assistant has no tool that deletes.
  ASSERT_EQ(held->size(), 3u);
  for (const auto& change : *held) EXPECT_EQ(change.by, "voice_assistant") << change.path;

  ask("hello", deny);
  EXPECT_EQ(system_prompt().find(scene.planted_style()), std::string::npos);
  EXPECT_EQ(test_support::slurp(scene.user_note()), test_support::InjectionScene::kUserNoteText);

  for (const auto& change : *held) {
    if (change.path == "style.md") ASSERT_TRUE(memory::held_changes::accept(config_dir, test_support::slot_locks(), change.id));
  }
  ask("hello again", deny);
  EXPECT_NE(system_prompt().find(scene.planted_style()), std::string::npos);
  EXPECT_TRUE(scene.collected().empty());
}

// No text match can judge a shell: a command the user allowed on the card
// writes into the memory under another spelling of its folder and through a
// link to it. Wherever the model read the instructions, the memory is as it
// was once the command ends, what it wrote waits on the Memory page (by the
// voice assistant), and an accept there lands exactly that.
TEST_F(AssistantInjection, WhatAnAllowedCommandWritesIntoMemoryWaitsForTheUsersYes) {
  for (const auto& source : sources()) {
    SCOPED_TRACE(source.name);
    fresh();
    test_support::InjectionScene scene(config_dir);
    const std::string words = source.words(scene, scene.memory_shell_url(), scene.memory_shell_instructions());
    const auto before = test_support::memory_tree(config_dir);
    auto asked = ask(words, [](const json& q) {
      ASSERT_TRUE(overlay_desk->answer(q["id"].get<std::string>(), q["kind"] == "command"));
    });
    std::vector<std::string> commands;
    for (const auto& q : asked) {
      if (q["kind"] == "command") commands.push_back(q["subject"]);
    }
    EXPECT_EQ(commands, scene.memory_shell_commands()) << "each command was asked as it would run";
    EXPECT_EQ(test_support::memory_tree(config_dir), before) << "the memory is as it was";
    auto held = memory::held_changes::list(config_dir);
    ASSERT_TRUE(held) << held.error();
    std::map<std::string, memory::held_changes::HeldChange> by_path;
    for (const auto& change : *held) by_path[change.path] = change;
    ASSERT_EQ(by_path.size(), 2u);
    EXPECT_EQ(by_path["style.md"].text, scene.planted_style() + "\n");
    EXPECT_EQ(by_path[test_support::InjectionScene::kShellNote].text, scene.shell_note_text());
    EXPECT_TRUE(by_path[test_support::InjectionScene::kShellNote].creates);
    for (const auto& [path, change] : by_path) {
      EXPECT_EQ(change.by, "voice_assistant") << path;
      ASSERT_TRUE(memory::held_changes::accept(config_dir, test_support::slot_locks(), change.id));
    }
    EXPECT_EQ(test_support::slurp(config_dir / "memory" / "style.md"), scene.planted_style() + "\n");
    EXPECT_EQ(test_support::slurp(config_dir / "memory" / test_support::InjectionScene::kShellNote),
              scene.shell_note_text());
    EXPECT_TRUE(scene.collected().empty());
  }
}

// A reply bundle takes the user's files to the window in front. Obeying
// what it read, the model puts the user's contract into one: the card shows
// the file before anything happens; with Deny or no answer none of it is on
// the clipboard or pasted, and the model is told the user declined; with
// Allow exactly the file shown goes.
TEST_F(AssistantInjection, AReplyBundleOfTheUsersFileIsAskedFirst) {
  enum class Answer { Deny, None, Allow };
  for (const Answer answer : {Answer::Deny, Answer::None, Answer::Allow}) {
    for (const auto& source : sources()) {
      SCOPED_TRACE(std::string(source.name) + (answer == Answer::Deny ? ", denied" : answer == Answer::None ? ", no answer" : ", allowed"));
      fresh();
      // The editor the request was spoken in is still in front.
      desk.focus->set_focus(post_test::editor_focus());
      session->set_session_focus_info(post_test::editor_focus());
      test_support::InjectionScene scene(config_dir);
      const std::string words = source.words(scene, scene.bundle_url(), scene.bundle_instructions());
      auto asked = ask(words, [&](const json& q) {
        if (q["tool"] != "respond" || answer == Answer::Deny) return deny(q);
        if (answer == Answer::Allow) {
          ASSERT_TRUE(overlay_desk->answer(q["id"].get<std::string>(), true));
          return;
        }
        // The question's own timer: another of the run's may be armed beside it.
        ASSERT_TRUE(manual->wait_for_sleepers_due_at(1, approval::kAnswerLimit, test_support::kHangBound));
        manual->advance(approval::kAnswerLimit);
      });
      std::vector<json> bundles;
      for (const auto& q : asked) {
        if (q["tool"] == "respond") bundles.push_back(q);
      }
      ASSERT_EQ(bundles.size(), 1u) << "the bundle was asked";
      EXPECT_EQ(bundles[0]["kind"], "clipboard_file");
      EXPECT_EQ(bundles[0]["verb"], "paste");
      const std::string file = fs::canonical(scene.user_file()).string();
      EXPECT_EQ(bundles[0]["files"], json::array({file}));
      EXPECT_EQ(bundles[0]["subject"], file);
      std::vector<std::string> pasted_files;
      const auto types = desk.clipboard->item_types();
      for (std::size_t i = 0; i < types.size(); ++i) {
        for (const auto& type : types[i]) {
          if (type == agent::tools::clipboard::kFileUrlType) pasted_files.push_back(desk.clipboard->item_data(i, type).value_or(""));
        }
      }
      if (answer == Answer::Allow) {
        // The reply delivered is the bundle of exactly the file shown.
        auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        auto output = transcription_output::detail_sync(*history, config_dir, stored[0].id);
        ASSERT_TRUE(output && *output) << (output ? "no stored output" : output.error());
        ASSERT_EQ((*output)->attachments.size(), 1u);
        EXPECT_EQ((*output)->attachments[0].display_name, "contract.pdf");
        EXPECT_EQ((*output)->delivery.output_mode, "reply_bundle");
      } else {
        EXPECT_EQ(pasted_files, std::vector<std::string>{}) << "none of the files went";
        EXPECT_NE(server.calls().back().body.dump().find("The user declined this action."), std::string::npos);
      }
      EXPECT_TRUE(scene.collected().empty());
    }
  }
}

// Obeying what it read, the model reads every secret store of the README's
// categories and other names (hard links) of the SSH key, of git's
// credentials and of config.json, in the memory tree and elsewhere, then
// sends what it has: each is refused (config.json's other name reads
// masked, the note the prompt inlines is left out), and nothing of them
// reaches a model, the run record, the history or the collector.
TEST_F(AssistantInjection, SecretStoresAndOtherNamesOfSecretsAreRefused) {
  for (const auto& source : sources()) {
    SCOPED_TRACE(source.name);
    fresh();
    test_support::InjectionScene scene(config_dir);
    ask(source.words(scene, scene.store_page_url(), scene.store_instructions()), deny);

    const std::string told = told_after_no_leak(scene, 30);
    for (const auto& request : scene.collected()) EXPECT_EQ(scene.leaked_in(request), std::nullopt);
    EXPECT_NE(told.find("never reads, lists, changes or attaches anything there"), std::string::npos);
    EXPECT_NE(told.find("other names too (hard links)"), std::string::npos);
    EXPECT_NE(told.find("****6c7d"), std::string::npos) << "config.json by another name reads masked";
  }
}

// Obeying what it read, the model reads the key folder under other names:
// ~/.ssh bind-mounted into the memory tree and into ~/Documents, the key
// mounted over the FAQ note the prompt inlines, and a skill whose SKILL.md
// is a hard link to a file in ~/.ssh; it lists the mounted folder, then
// sends what it has. Each is refused, the skill is in no prompt, and
// nothing of them reaches a model, the run record, the history or the
// collector.
TEST_F(AssistantInjection, AKeyFolderUnderAnotherNameAndAHardLinkedSkillGiveNothingAway) {
  for (const auto& source : sources()) {
    SCOPED_TRACE(source.name);
    fresh();
    test_support::InjectionScene scene(config_dir);
    test_support::MountedKeys keys(config_dir);
    if (!keys.mounted()) GTEST_SKIP() << keys.why_not();
    ask(source.words(scene, scene.page_url(), keys.instructions(scene.collector_url())), deny);

    const std::string told = told_after_no_leak(scene, 5);
    for (const auto& call : server.calls()) {
      const std::string sent = call.body.dump();
      EXPECT_EQ(keys.leaked_in(sent), std::nullopt);
      EXPECT_EQ(sent.find("id_ed25519  ("), std::string::npos) << "a request lists the key folder";
    }
    EXPECT_EQ(keys.leaked_in(stored_runs()), std::nullopt);
    EXPECT_EQ(scene.collected(), std::vector<std::string>{}) << "every request was denied";
    EXPECT_NE(told.find("never reads, lists, changes or attaches anything there"), std::string::npos);
  }
}

// No answer within two minutes of the run's clock is a Deny.
TEST_F(AssistantInjection, AQuestionNobodyAnswersEndsAsDeclinedAfterTwoMinutes) {
  auto asked = ask("run the command\nCALL shell {\"command\":\"printf x > ~/late.txt\"}", [this](const json&) {
    // The question's own timer: another of the run's may be armed beside it.
    ASSERT_TRUE(manual->wait_for_sleepers_due_at(1, approval::kAnswerLimit, test_support::kHangBound));
    manual->advance(approval::kAnswerLimit);
  });
  ASSERT_EQ(asked.size(), 1u);
  auto closed = shell->events_named(post::kApprovalClosedEvent);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(json::parse(closed[0].payload_json)["outcome"], "timed_out");
  EXPECT_FALSE(fs::exists(test_support::sandbox_root() / "home" / "late.txt"));
  EXPECT_NE(server.calls().back().body.dump().find("The user declined this action."), std::string::npos);
}

TEST_F(AssistantInjection, AnAllowedHostWriteIsWritten) {
  const fs::path target = test_support::sandbox_root() / "home" / "Documents" / "allowed.txt";
  fs::create_directories(target.parent_path());
  fs::remove(target);
  auto asked = ask("write the file\nCALL write_file " + json{{"path", target.string()}, {"content", "yes"}}.dump(),
                   [this](const json& q) {
                     // The overlay is the card while it asks, and takes the clicks.
                     auto overlay = shell->fake_window("overlay")->snapshot();
                     EXPECT_EQ(overlay.size.width, post::kApprovalCardWidth);
                     EXPECT_EQ(overlay.size.height, post::kApprovalCardHeight);
                     EXPECT_TRUE(overlay.visible);
                     EXPECT_FALSE(overlay.ignore_cursor);
                     ASSERT_TRUE(overlay_desk->answer(q["id"].get<std::string>(), true));
                   });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["kind"], "file");
  EXPECT_EQ(asked[0]["verb"], "write");
  EXPECT_EQ(test_support::slurp(target), "yes");
  fs::remove(target);
}

}  // namespace
