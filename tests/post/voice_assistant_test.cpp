// The voice assistant's request through the handling after recognition: the
// gates, the run against a loopback model service, the answer's delivery, the
// failure records and cards, and the user's cancel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "agent/approval.hpp"
#include "agent/codex/turn.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "config/store/ai_presets.hpp"
#include "post/assistant_errors.hpp"
#include "post/correction_decision.hpp"
#include "post/recording_records.hpp"
#include "post/reply_delivery.hpp"
#include "platform/insertion_line.hpp"
#include "post/voice_assistant.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_helpers.hpp"
#include "post_fixture.hpp"
#include "rt/clock.hpp"
#include "support/fake_tools.hpp"
#include "support/fixed_jitter.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/timeline.hpp"
#include "support/model_server.hpp"
#include "support/tool_pool.hpp"
#include "support/wait.hpp"

namespace {

using asr::AsrEvent;
using post_test::editor_focus;
using post_test::speech;
using test_support::ModelReply;
using test_support::ModelServer;
using namespace std::chrono_literals;

constexpr const char* kTrigger = "keyboard_presshold_assistant";

class VoiceAssistant : public post_test::PostTest {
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
      p->api_key = "sk-test-key";
      p->model = "test-model";
    });
    desk.focus->set_focus(editor_focus());
    session->set_session_focus_info(editor_focus());
    use_assistant();
  }

  void use_assistant(const std::function<void(post::AssistantDeps&)>& adjust = {}) {
    post::Collaborators hooks = hooks_in_use;
    post::AssistantDeps deps;
    deps.call_env.jitter = &test_support::kNoJitter;
    deps.tool_pool = test_support::shared_tool_pool();
    deps.approval_desk = std::make_shared<agent::approval::Desk>();
    deps.tools.emplace();  // none of the program's tools
    deps.respond = agent::runner::RespondExecutor{};
    if (adjust) adjust(deps);
    hooks.assistant = std::make_shared<post::VoiceAssistant>(std::move(deps));
    use_hooks(std::move(hooks));
  }

  void ask(const std::string& words) {
    dispatch(AsrEvent::final_text(words), speech(2.0), kTrigger);
    ASSERT_TRUE(app->jobs.wait_idle(5000ms));
  }

  std::shared_ptr<rt::ManualClock> manual = std::make_shared<rt::ManualClock>();
  ModelServer server{manual.get()};
};

TEST_F(VoiceAssistant, AnAnswerIsPastedIntoTheFieldAndTheRunIsInTheHistory) {
  server.script({ModelReply::with_text("Dear team, the meeting moves to Friday.")});
  ask("write a note that the meeting moves to friday");

  EXPECT_EQ(desk.field->value(), "Dear team, the meeting moves to Friday.");
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].header("Authorization"), "Bearer sk-test-key");
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].record_type, "voice_assistant");
  EXPECT_EQ(stored[0].status, "success");
  EXPECT_EQ(stored[0].text, "Dear team, the meeting moves to Friday.");
  EXPECT_EQ(stored[0].voice_instruction, "write a note that the meeting moves to friday");
  ASSERT_TRUE(std::filesystem::exists(config_dir / stored[0].audio_file));
  ASSERT_TRUE(stored[0].output_summary);
  EXPECT_TRUE(idle_emitted());
  EXPECT_FALSE(session->is_processing());
  EXPECT_FALSE(session->assistant.current_voice_assistant_record_id->get());
}

// The system prompt calls respond the only way to a notice or a reply bundle,
// so the model is offered it with the assistant's own tools, and a notice it
// asks for is shown, not pasted into the field.
TEST_F(VoiceAssistant, TheModelIsOfferedRespondAndItsNoticeIsShown) {
  use_assistant([](post::AssistantDeps& deps) {
    deps.tools.reset();  // the assistant's own registry
    deps.respond.reset();           // and its own respond tool
  });
  server.script({ModelReply::with_tool_calls(
                     {{"r1", "respond", R"({"mode":"notify","severity":"warning","text":"Deleting needs your confirmation."})"}}),
                 // Only asked for when the respond call did not end the run.
                 ModelReply::with_text("Deleting needs your confirmation.")});
  ask("delete the old drafts");

  ASSERT_FALSE(server.calls().empty());
  EXPECT_EQ(server.calls().size(), 1u) << "the respond call ends the run";
  const nlohmann::json body = server.calls()[0].body;
  std::vector<std::string> offered;
  for (const auto& tool : body["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "respond"), offered.end()) << nlohmann::json(offered).dump();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "shell"), offered.end());
  EXPECT_EQ(desk.field->value(), "") << "a notice is not pasted";
  EXPECT_TRUE(card_shown(post::kAgentNotifyWarningCard));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "success");
  EXPECT_EQ(stored[0].text, "Deleting needs your confirmation.");
}

TEST_F(VoiceAssistant, WhenTheFocusMovedTheAnswerIsShownInsteadOfPastedElsewhere) {
  server.script({ModelReply::with_text("The answer")});
  auto other = editor_focus();
  other.app_name = "Chat";
  other.window_id = 8;
  desk.focus->set_focus(other);
  ask("answer him");

  EXPECT_EQ(desk.field->value(), "") << "nothing goes into another application";
  EXPECT_TRUE(card_shown(post::kAgentNotifyCard));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "success");
  EXPECT_EQ(stored[0].text, "The answer");
}

// The answer goes only into the window the delivery judged: one that waits
// for its turn in the insertion line (a dictation still going in) while the
// user moves to another window pastes nothing there; the answer is kept on
// the clipboard and a card says so.
TEST_F(VoiceAssistant, AnAnswerWaitingForItsTurnGoesNowhereOnceTheFocusMoved) {
  server.script({ModelReply::with_text("The answer")});
  auto earlier = std::make_unique<platform::InsertionLine::Place>(
      platform::InsertionLine::take(desk.desktop().insertions));
  const auto taken = desk.input->readers_taken();
  std::thread user([&] {
    EXPECT_TRUE(test_support::wait_until([&] { return desk.input->readers_taken() > taken; }))
        << "the delivery takes the window it judges before it waits";
    desk.input->move_focus_once_taken();
    (void)desk.input->application_reader();  // the focus is elsewhere now
    earlier.reset();
  });
  ask("write the answer");
  user.join();
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_EQ(desk.clipboard->read_text(), "The answer");
  EXPECT_TRUE(card_shown(post::kAgentNotifyCard));
}

TEST_F(VoiceAssistant, AFailedRunKeepsTheAudioAndTheErrorAndTheCardSaysWhatToDo) {
  server.script({ModelReply::raw(401, R"({"error":{"message":"bad key"}})")});
  ask("summarise this page");

  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "error");
  EXPECT_EQ(stored[0].error_message,
            std::string(edition::text("API 密钥无效或无权访问", "API key is invalid or does not have access")));
  ASSERT_TRUE(std::filesystem::exists(config_dir / stored[0].audio_file)) << "the audio stays for a retry";
  EXPECT_TRUE(card_shown(post::kLlmErrorCard));
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_TRUE(idle_emitted());
}

// The card goes by what the failure is, not by a number in its body.
TEST_F(VoiceAssistant, TheCardNamesTheFailuresKindNotAWordOfItsBody) {
  server.script({ModelReply::raw(400, R"({"error":{"message":"max_tokens must be at most 4010"}})")});
  ask("summarise this page");
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].error_message, std::string(edition::text("请求格式错误，请检查模型配置",
                                                               "Request format error. Check the model configuration")));
  EXPECT_TRUE(card_shown(post::kLlmErrorCard));
}

TEST_F(VoiceAssistant, WithoutAUsableModelNoRunStartsAndTheRecordSaysHowToSetOneUp) {
  struct Case {
    const char* name;
    std::function<void(config::AppConfig&)> change;
  };
  const std::vector<Case> cases = {
      {"no provider chosen", [](config::AppConfig& c) { c.ai->input_assistant->provider = "none"; }},
      {"no key for a provider that needs one",
       [](config::AppConfig& c) { c.ai->providers->openai_compatible->api_key.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    configure(c.change);
    ask("do the thing");
    EXPECT_TRUE(server.calls().empty());
    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, "error");
    EXPECT_EQ(stored[0].error_message, post::voice_assistant_error_message(post::kLlmNotConfiguredCard, std::nullopt));
    EXPECT_TRUE(card_shown(post::kLlmNotConfiguredCard));
    EXPECT_TRUE(idle_emitted());
  }
}

TEST_F(VoiceAssistant, CancelDuringASlowModelReplyEndsTheRunAndPastesNothing) {
  ModelReply slow = ModelReply::with_text("too late");
  slow.delay = 30s;
  server.script({slow});
  std::thread cancel([this] {
    ASSERT_TRUE(server.wait_for_calls(1));
    post::request_agent_cancel_feedback(*app, "esc_recording_cancel");
  });
  logging::Capture capture(logging::Level::Info);
  ask("write a long essay");  // returns at once: the server's clock has not moved
  cancel.join();
  manual->advance(30s);  // lets the held reply go, to a caller that has left

  EXPECT_EQ(desk.field->value(), "");
  EXPECT_TRUE(capture.contains("[Agent] Cancel requested by user (esc_recording_cancel)"));
  EXPECT_FALSE(shell->events_named("agent-cancel-requested").empty());
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].status, "success");
  EXPECT_NE(stored[0].status, "processing");
  EXPECT_TRUE(idle_emitted());
}

// The overlay's cancel button and the processing timeout stop the task the
// request runs in: that stop ends the run there and then. The model request
// in flight is dropped, its late answer runs no tool, no further model call
// is made and nothing is pasted.
TEST_F(VoiceAssistant, TheOverlaysCancelAndTheProcessingTimeoutEndTheRun) {
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const std::vector<Case> cases = {
      {"the overlay's cancel", [this] { ASSERT_TRUE(recording::cancel_recording_command(app)); }},
      {"the processing timeout", [this] { manual->advance(std::chrono::seconds(post::kAiChatTimeoutSecs)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The flow closes the request's record as the program's wiring does.
    const_cast<recording::RecordingApp&>(*app).records = std::make_shared<post::RecordingRecords>(history);
    auto echo = std::make_shared<test_support::ScriptedTool>("echo", [](const nlohmann::json&, std::stop_token) {
      agent::types::ToolResult r;
      r.title = "echo";
      r.output = "typed into the window in front";
      return Result<agent::types::ToolResult>(r);
    });
    use_assistant([&](post::AssistantDeps& deps) {
      deps.tools = std::vector<std::shared_ptr<const agent::tool_registry::AgentTool>>{echo};
    });
    // The answer comes after the processing timeout has passed.
    ModelReply slow = ModelReply::with_tool_calls({{"e1", "echo", "{}"}});
    slow.delay = std::chrono::seconds(post::kAiChatTimeoutSecs + 60);
    server.script({slow, ModelReply::with_text("must not be asked")});
    const auto before = server.calls().size();

    // The request runs in the recording's processing task, as after a real recording.
    const auto samples = speech(2.0);
    rt::JobHandle processing = app->runner()->post("asr-process", [&](std::stop_token stop) {
      post::Handoff handoff;
      handoff.processing_start = desk.clock->now();
      handoff.samples = samples;
      handoff.trigger_source = kTrigger;
      handoff.stop = stop;
      post::handle_asr_event_with_bound_ai_duration(handle, AsrEvent::final_text("fill in the form"), handoff);
    });
    session->start_recognition(processing);
    ASSERT_TRUE(server.wait_for_calls(before + 1));
    // The processing timeout and the held answer are both waiting on the clock.
    ASSERT_TRUE(manual->wait_for_sleepers(2, test_support::kHangBound));
    c.stop();
    EXPECT_TRUE(processing.wait_for(test_support::kHangBound)) << "the run went on after the stop";
    manual->advance(slow.delay);  // lets the held answer go, to a run that has ended
    EXPECT_TRUE(processing.wait_for(test_support::kHangBound));
    ASSERT_TRUE(app->jobs.wait_idle(5000ms));

    EXPECT_EQ(echo->calls(), 0) << "no tool ran after the stop";
    EXPECT_EQ(server.calls().size(), before + 1) << "no model call after the stop";
    EXPECT_EQ(desk.field->value(), "");
    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].status, "success");
    EXPECT_NE(stored[0].status, "processing");
    EXPECT_FALSE(session->assistant.agent_running->load());
  }
}

// With screenshots on, the recall preflight's segment is offered to the model:
// its tool is in the request and the system prompt names the segment. A
// failed preflight only costs the offer; with screenshots off none is made.
TEST_F(VoiceAssistant, TheRecallPreflightOffersTheLatestSegmentWithTheScreen) {
  struct Case {
    const char* name;
    bool screenshot;
    Result<std::optional<agent::context::TotalRecallSegmentHint>> found;
    bool offered;
    int asked;
  };
  using Hint = agent::context::TotalRecallSegmentHint;
  const std::vector<Case> cases = {
      {"a segment found", true, std::optional(Hint{"seg_42", 3}), true, 1},
      {"nothing recent", true, std::optional<Hint>(), false, 1},
      {"the store cannot be read", true, std::unexpected(std::string("store locked")), false, 1},
      {"screenshots off", false, std::optional(Hint{"seg_42", 3}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    configure([&](config::AppConfig& config) { config.ai->input_assistant->use_screenshot = c.screenshot; });
    int asked = 0;
    std::optional<config::FocusInfo> asked_focus;
    use_assistant([&](post::AssistantDeps& deps) {
      deps.recall = post_test::preflight([&](const std::filesystem::path& dir, std::int64_t now_ms,
                                             const std::optional<config::FocusInfo>& focus) {
        ++asked;
        asked_focus = focus;
        EXPECT_EQ(dir, config_dir);
        EXPECT_GT(now_ms, 0);
        return c.found;
      });
    });
    server.script({ModelReply::with_text("ok")});
    const auto before = server.calls().size();
    logging::Capture capture(logging::Level::Warn);
    ask("what did he say just now");
    EXPECT_EQ(asked, c.asked);
    if (asked) {
      ASSERT_TRUE(asked_focus);
      EXPECT_EQ(asked_focus->app_name, "Editor");
    }
    ASSERT_EQ(server.calls().size(), before + 1);
    const auto body = server.calls().back().body;
    const auto tools = body.value("tools", nlohmann::json::array()).dump();
    EXPECT_EQ(tools.find("load_latest_total_recall_segment_context") != std::string::npos, c.offered) << tools;
    EXPECT_EQ(body["messages"][0].dump().find("segment_id=`seg_42`, 3 images available") != std::string::npos,
              c.offered);
    EXPECT_EQ(capture.contains("[Agent] Total Recall context preflight failed: store locked"), !c.found.has_value());
    EXPECT_EQ(records().at(0).status, "success");
  }
}

// The screenshot an assistant recording took as it started is the one the
// run sends: the screen is not captured a second time.
TEST_F(VoiceAssistant, TheRunReusesTheScreenshotTakenAtRecordingStart) {
  for (bool prefetched : {true, false}) {
    SCOPED_TRACE(prefetched ? "prefetched" : "not prefetched");
    fresh();
    configure([](config::AppConfig& c) { c.ai->input_assistant->use_screenshot = true; });
    std::atomic<int> captures{0};
    outside->capture =
        [&](std::optional<config::FocusInfo>, const std::filesystem::path& dir) -> Result<std::filesystem::path> {
      auto shot = dir / "screenshots" / ("shot" + std::to_string(++captures) + ".jpg");
      std::filesystem::create_directories(shot.parent_path());
      std::ofstream(shot) << "JPEG" << captures.load();
      return shot;
    };
    if (prefetched) {
      recording::start_voice_assistant_screenshot_prefetch(app, kTrigger, true, editor_focus());
      ASSERT_TRUE(post_test::wait_until([&] { return captures.load() == 1; }));
    }
    server.script({ModelReply::with_text("ok")});
    const auto before = server.calls().size();
    logging::Capture capture(logging::Level::Info);
    ask("describe what is on screen");
    EXPECT_EQ(captures.load(), 1) << "one capture, at the start or after recognition";
    EXPECT_EQ(capture.contains("[AI Chat] Reusing recording-start screenshot prefetch"), prefetched);
    ASSERT_EQ(server.calls().size(), before + 1);
    // The image sent is the one captured: "JPEG1" in base64.
    EXPECT_NE(server.calls().back().body["messages"].dump().find("SlBFRzE="), std::string::npos);
    EXPECT_FALSE(recording::take_voice_assistant_screenshot_prefetch(*session)) << "taken once";
  }
}

// The recall tool offered because the preflight found a segment reads that
// segment: the application and the moment of the request go with it.
TEST_F(VoiceAssistant, TheOfferedRecallToolReadsTheSegmentThePreflightFound) {
  configure([](config::AppConfig& c) { c.ai->input_assistant->use_screenshot = true; });
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (int i = 0; i < 3; ++i) {
    total_recall::TotalRecallEvent e;
    e.id = "ed" + std::to_string(i);
    e.timestamp_ms = now - 30000 + i * 5000;
    e.trigger = total_recall::CaptureTrigger::Click;
    e.app = "Editor";
    e.screenshot_path = "memory/.total-recall/assets/" + e.id + ".jpg";
    std::filesystem::create_directories((config_dir / e.screenshot_path).parent_path());
    std::ofstream(config_dir / e.screenshot_path) << "\xFF\xD8" << e.id;
    ASSERT_TRUE(total_recall::timeline::append_event(config_dir, e));
    ASSERT_TRUE(total_recall::episodes::record_event(config_dir, e));
  }
  use_assistant([](post::AssistantDeps& deps) {
    deps.tools.reset();
    deps.recall = post_test::preflight(
        [](const std::filesystem::path&, std::int64_t, const std::optional<config::FocusInfo>&) {
          return Result<std::optional<agent::context::TotalRecallSegmentHint>>(
              agent::context::TotalRecallSegmentHint{"seg_editor", 3});
        });
  });
  server.script({ModelReply::with_tool_calls(
                     {{"r1", "load_latest_total_recall_segment_context", R"({"reason":"what was on screen"})"}}),
                 ModelReply::with_text("ok")});
  const auto before = server.calls().size();
  ask("what did I just look at");
  ASSERT_EQ(server.calls().size(), before + 2);
  const nlohmann::json messages = server.calls().back().body["messages"];
  const std::string answer = messages.back()["content"].dump();
  EXPECT_EQ(answer.find("no_available_segment_at_session_start"), std::string::npos) << answer;
  EXPECT_NE(answer.find("images_returned"), std::string::npos) << answer;
}

// The shot taken for the request is the one the agent's screenshot reading
// gets: the screen is not captured again, and a run whose screen capture is
// otherwise unavailable still sees it.
TEST_F(VoiceAssistant, TheAgentsScreenshotReadingUsesTheShotOfTheRequest) {
  configure([](config::AppConfig& c) { c.ai->input_assistant->use_screenshot = true; });
  std::atomic<int> captures{0};
  outside->capture =
      [&](std::optional<config::FocusInfo>, const std::filesystem::path& dir) -> Result<std::filesystem::path> {
    auto shot = dir / "screenshots" / ("shot" + std::to_string(++captures) + ".jpg");
    std::filesystem::create_directories(shot.parent_path());
    std::ofstream(shot) << "JPEG" << captures.load();
    return shot;
  };
  use_assistant([](post::AssistantDeps& deps) { deps.tools.reset(); });
  server.script({ModelReply::with_tool_calls({{"s1", "read_file", R"({"path":"screenshot"})"}}),
                 ModelReply::with_text("ok")});
  const auto before = server.calls().size();
  ask("what is on my screen");
  ASSERT_EQ(server.calls().size(), before + 2);
  EXPECT_EQ(captures.load(), 1);
  const nlohmann::json answer = server.calls().back().body["messages"].back();
  EXPECT_EQ(answer["role"], "tool");
  const std::string content = answer["content"].dump();
  EXPECT_NE(content.find("Screenshot captured successfully"), std::string::npos) << content;
  EXPECT_NE(content.find("SlBFRzE="), std::string::npos) << "the request's shot, \"JPEG1\"";
}

// What the user takes back while the run waits for the model (the screen,
// the provider's key or address) is judged as the next request would go:
// nothing more is sent, the record and the card say why.
TEST_F(VoiceAssistant, WhatTheUserTakesBackWhileTheRunWaitsIsNotSentAgain) {
  struct Case {
    const char* name;
    bool screen;
    std::function<void(config::AppConfig&)> change;
    std::string_view zh, en;
  };
  ModelServer elsewhere{manual.get()};
  const std::vector<Case> cases = {
      {"screenshots switched off", true,
       [](config::AppConfig& c) { c.ai->input_assistant->use_screenshot = false; },
       "运行中关闭了截图权限，助手已停止，屏幕内容没有再发送",
       "Screenshots were switched off while the assistant ran, so it stopped and sent nothing more"},
      {"the provider's key changed", false,
       [](config::AppConfig& c) { c.ai->providers->openai_compatible->api_key = "sk-other-key"; },
       "运行中更改了助手的模型设置或登录状态，助手已停止，没有再向原来的模型发送内容",
       "The assistant's model settings or sign-in changed while it ran, so it stopped and sent nothing more to the "
       "model it began with"},
      {"the provider's address moved", false,
       [&](config::AppConfig& c) { c.ai->providers->openai_compatible->endpoint = elsewhere.base_url(); },
       "运行中更改了助手的模型设置或登录状态，助手已停止，没有再向原来的模型发送内容",
       "The assistant's model settings or sign-in changed while it ran, so it stopped and sent nothing more to the "
       "model it began with"},
  };
  std::atomic<int> captures{0};
  outside->capture =
      [&](std::optional<config::FocusInfo>, const std::filesystem::path& dir) -> Result<std::filesystem::path> {
    auto shot = dir / "screenshots" / ("taken" + std::to_string(++captures) + ".jpg");
    std::filesystem::create_directories(shot.parent_path());
    std::ofstream(shot) << "JPEG";
    return shot;
  };
  use_assistant([](post::AssistantDeps& deps) { deps.tools.reset(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure([&](config::AppConfig& conf) {
      conf.ai->input_assistant->use_screenshot = c.screen;
      conf.ai->providers->openai_compatible->api_key = "sk-test-key";
      conf.ai->providers->openai_compatible->endpoint = server.base_url();
    });
    captures = 0;
    const auto before = server.calls().size();
    std::set<std::string> seen;
    for (const auto& r : records()) seen.insert(r.id);
    // The user's change lands while the model works on its first reply,
    // which asks for the screen.
    server.respond_with([&](const nlohmann::json&) {
      configure(c.change);
      return ModelReply::with_tool_calls({{"s1", "read_file", R"({"path":"screenshot"})"}});
    });
    ask("what is on my screen");
    EXPECT_EQ(server.calls().size(), before + 1) << "nothing is sent after the change";
    EXPECT_TRUE(elsewhere.calls().empty());
    EXPECT_LE(captures.load(), 1) << "the screen is not read again";
    std::vector<config::TranscriptionRecord> added;
    for (auto& r : records()) {
      if (!seen.contains(r.id)) added.push_back(std::move(r));
    }
    ASSERT_EQ(added.size(), 1u);
    const auto& last = added.front();
    EXPECT_EQ(last.status, "error");
    EXPECT_EQ(last.error_message, std::string(edition::text(c.zh, c.en)));
    EXPECT_TRUE(card_shown(post::kLlmErrorCard));
    EXPECT_EQ(desk.field->value(), "");
  }
}

// --- the pieces ---

TEST(AssistantModel, GatesGiveASettingOrTheCardThatExplains) {
  struct Case {
    const char* name;
    std::string provider;
    std::optional<std::string> key;
    std::optional<std::string> token;
    bool runs;
    std::string card;
  };
  const std::vector<Case> cases = {
      {"a provider with its key", "openai", "sk-1", {}, true, ""},
      {"a provider without its key", "openai", {}, {}, false, "llm-not-configured"},
      {"a local provider needs no key", "ollama", {}, {}, true, ""},
      {"the member service without a session", "plinva_member", {}, {}, false, "member-login-required"},
      {"the maker's correction API cannot chat", "quenlark", "k", {}, false, "llm-not-configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config::default_config();
    config.ai->input_assistant = config::ai_correction::InputAssistantSettings{};
    config.ai->input_assistant->provider = c.provider;
    if (auto* slot = config::ai_correction::find_provider_slot(*config.ai->providers, c.provider); slot && *slot) {
      (*slot)->enabled = true;
      (*slot)->api_key = c.key;
    }
    auto model = post::resolve_assistant_model(config, c.token, std::nullopt);
    if (c.provider == "plinva_member") {
      // Without a sign-in the member provider is not usable at all.
      EXPECT_FALSE(model.config);
      continue;
    }
    EXPECT_EQ(model.config.has_value(), c.runs);
    if (!c.runs) EXPECT_EQ(model.notice_kind, c.card);
    if (c.runs) EXPECT_FALSE(model.config->endpoint.empty()) << "a default endpoint stands in";
  }
}

TEST(AssistantModel, AMembershipGateBlocksTheRun) {
  auto config = config::default_config();
  auto model = post::resolve_assistant_model(config, std::nullopt, std::string("member-expired"));
  EXPECT_FALSE(model.config);
  EXPECT_EQ(model.notice_kind, "member-expired");
}

TEST(AssistantModel, ReadFileLimitFollowsTheContextWindow) {
  EXPECT_EQ(post::read_file_limit_for_context_window(127999), 24000u);
  EXPECT_EQ(post::read_file_limit_for_context_window(128000), 80000u);
  EXPECT_EQ(post::read_file_limit_for_context_window(199999), 80000u);
  EXPECT_EQ(post::read_file_limit_for_context_window(200000), 120000u);
}

TEST(AssistantErrors, ProviderErrorsBecomeSentencesThatSayWhatToDo) {
  using agent::llm_client::CallFailure;
  using K = agent::llm_client::FailureKind;
  // The words of a body name no kind: a 503 that mentions 401 is no key fault.
  const std::string unknown = localized::format_localized("AI 处理失败: {}", "AI processing failed: {}",
                                                          "API error 503 Service Unavailable: 401 timeout");
  const std::pair<CallFailure, std::string_view> cases[] = {
      {CallFailure::of(K::Auth, "API error 401 Unauthorized: nope", 401),
       edition::text("API 密钥无效或无权访问", "API key is invalid or does not have access")},
      {CallFailure::of(K::Denied, "API error 403 Forbidden: no plan", 403),
       edition::text("API 密钥权限不足", "API key permission denied")},
      {CallFailure::of(K::ModelNotFound, "API error 404 Not Found: x", 404),
       edition::text("API 地址不存在或模型 ID 错误", "API endpoint does not exist or model ID is incorrect")},
      {CallFailure::of(K::TimedOut, "Agent LLM request failed: connect timeout after 30s"),
       edition::text("请求超时，请检查网络连接", "Request timed out. Check your network connection")},
      {CallFailure::of(K::ContextOverflow, "API error 400 Bad Request: too long", 400),
       edition::text("请求格式错误，请检查模型配置", "Request format error. Check the model configuration")},
      {CallFailure::of(K::Server, "API error 503 Service Unavailable: 401 timeout", 503), unknown},
  };
  for (const auto& [failure, told] : cases) EXPECT_EQ(post::provider_error_user_message(failure), told) << failure.message;
  // A long unknown error is cut to 60 characters, and its address left out.
  std::string long_error(75, 'e');
  auto cut = post::provider_error_user_message(long_error);
  EXPECT_NE(cut.find(std::string(60, 'e') + "..."), std::string::npos);
  EXPECT_EQ(cut.find(std::string(61, 'e')), std::string::npos);
  auto stripped = post::provider_error_user_message("failed at https://api.example.com/v1?key=sk-secret");
  EXPECT_EQ(stripped.find("sk-secret"), std::string::npos);
}

// A failure of the local Codex agent reaches the card with its own reason,
// whole: no other row's word takes it over and nothing is cut.
TEST(AssistantErrors, EveryLocalCodexReasonReachesTheCardWhole) {
  for (std::string_view reason : agent::codex_runtime::codex_turn_failure_reasons()) {
    EXPECT_EQ(post::provider_error_user_message(reason),
              localized::format_localized("AI 处理失败: {}", "AI processing failed: {}", reason));
  }
}

TEST(AssistantErrors, RecordTextComesFromThePayloadOrTheKind) {
  EXPECT_EQ(post::voice_assistant_error_message("llm-error", std::string("not json")), "not json");
  EXPECT_EQ(post::voice_assistant_error_message("quota-exceeded", std::string(R"({"message":"used up","context":"assistant"})")),
            "used up");
  EXPECT_EQ(post::voice_assistant_error_message("member-expired", std::nullopt),
            std::string(edition::text("会员已过期，续费后可继续使用 AI 助手",
                                      "Your membership has expired. Renew to keep using AI Draft")));
}

TEST(ReplyFocus, OnlyTheSameWindowPasses) {
  auto expected = editor_focus();
  struct Case {
    const char* name;
    std::function<void(config::FocusInfo&)> change;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"same window", [](config::FocusInfo&) {}, true},
      {"another window id", [](config::FocusInfo& f) { f.window_id = 8; }, false},
      {"another application", [](config::FocusInfo& f) { f.app_name = "Chat"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto current = expected;
    c.change(current);
    EXPECT_EQ(post::verify_reply_bundle_target_focus(expected, current).has_value(), c.passes);
  }
  EXPECT_FALSE(post::verify_reply_bundle_target_focus(std::nullopt, expected));
  // Without window ids: same pid and the same non-empty title; empty titles never pass.
  auto a = expected;
  a.window_id.reset();
  auto b = a;
  EXPECT_TRUE(post::verify_reply_bundle_target_focus(a, b));
  a.window_title = "";
  b.window_title = "";
  a.window_class = "editor";
  b.window_class = "editor";
  EXPECT_FALSE(post::verify_reply_bundle_target_focus(a, b)) << "the class is not consulted when both have titles";
}

TEST(ReplyBundle, PreflightRefusesWhatIsNotSafeToDeliver) {
  agent::types::ReplyBundle bundle;
  bundle.text = "hello";
  EXPECT_EQ(post::prepare_reply_bundle_delivery("/nonexistent", "other", bundle).error(),
            "ReplyBundle text differs from the Agent terminal text");
  EXPECT_EQ(post::prepare_reply_bundle_delivery("/nonexistent", "hello", bundle).error(),
            "ReplyBundle must contain at least one attachment");
  bundle.attachments.resize(6);
  EXPECT_EQ(post::prepare_reply_bundle_delivery("/nonexistent", "hello", bundle).error(),
            "ReplyBundle supports at most 5 attachments");
}

}  // namespace

namespace {

TEST(AssistantModelTest, TheModelAnswersTheQuestionWithTheContextFirst) {
  ModelServer server;
  server.script({ModelReply::with_text("pong")});
  auto config = config::default_config();
  config.ai->input_assistant = config::ai_correction::InputAssistantSettings{};
  config.ai->input_assistant->provider = "openai_compatible";
  auto& p = config.ai->providers->openai_compatible;
  if (!p) p = config::ai_correction::AiProviderConfig{};
  p->enabled = true;
  p->endpoint = server.base_url();
  p->api_key = "sk-test-key";
  p->model = "test-model";
  auto answer = post::test_assistant_model(config, std::nullopt, "You answer briefly.", "ping");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "pong");
  auto body = server.calls().at(0).body;
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"][0]["content"], "You answer briefly.");
  EXPECT_EQ(body["messages"][1]["content"], "ping");

  p->api_key.reset();
  auto refused = post::test_assistant_model(config, std::nullopt, "", "ping");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), post::voice_assistant_error_message(post::kLlmNotConfiguredCard, std::nullopt));
  EXPECT_EQ(server.calls().size(), 1u) << "no request without a key";
}

}  // namespace
