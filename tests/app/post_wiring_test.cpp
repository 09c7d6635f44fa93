// The handling after recognition as the running program assembles it: the
// recording flow hands a recognised text over, and the text ends up in the
// focused field and in the history, with the flow back to idle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "app/app_services.hpp"
#include "app/post_services.hpp"
#include "config/dir.hpp"
#include "history/transcription_store.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "post/dispatch.hpp"
#include "post/recording_records.hpp"
#include "processing/recognizer.hpp"
#include "recording/recording_fixture.hpp"
#include "support/temp_dir.hpp"
#include "fake_parts.hpp"

using recording::ProcessAudioInputs;
using recording::VoiceInputUndoSnapshot;

namespace {

using namespace std::chrono_literals;

class PostWiring : public recording_test::RecordingTest {
 public:
  void SetUp() override {
    auto dir = config::get_config_dir();
    ASSERT_TRUE(dir) << dir.error();
    test_support::empty_directory(*dir);
    RecordingTest::SetUp();
    state.config->with([](config::AppConfig& c) { c.remove_trailing_period = false; });
    mutable_app().records = std::make_shared<post::RecordingRecords>(history);
    // What recognition does with a finished recording: its text goes to the handling.
    services.process = [this](ProcessAudioInputs in, std::stop_token stop) -> Status {
      if (!handle) return fail("no handling");
      post::handle_asr_event(handle, asr::AsrEvent::final_text("hello from the flow"), app->time().now(), in.samples,
                             in.trigger_source, stop);
      return {};
    };
    handle = post_services::make_post_app(app, desk.desktop(), nullptr);
  }

  platform::fake::FakeDesktop desk;
  post::PostHandle handle;
};

TEST_F(PostWiring, ADictationIsInsertedRecordedAndEndsIdle) {
  start_live(config::RecordingMode::PressHold);
  say(48000);
  advance(1s);
  ASSERT_TRUE(stop());
  // The handling pauses 150 ms on the flow's clock before it inserts.
  ASSERT_TRUE(recording_test::wait_until([&] {
    clock->advance(50ms);
    return desk.field->value() == "hello from the flow";
  }));
  settle();
  auto store = transcription_storage::load_transcription_store_sync(*history);
  ASSERT_TRUE(store) << store.error();
  ASSERT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records[0].text, "hello from the flow");
  EXPECT_EQ(store->records[0].status, "success");
  EXPECT_EQ(statuses().back(), "idle");
  expect_idle();
}

TEST_F(PostWiring, TheFlowsCallbacksReachTheFinalisers) {
  VoiceInputUndoSnapshot snapshot;
  snapshot.config = state.config_snapshot();
  snapshot.samples = recording_test::speech(48000);
  app->records->persist_voice_input_undo_snapshot_as_cancelled(*app, snapshot);
  auto store = transcription_storage::load_transcription_store_sync(*history);
  ASSERT_TRUE(store) << store.error();
  ASSERT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records[0].status, "cancelled");

  // Nothing is current: nothing to close.
  app->records->finalize_current_voice_input_record_as_empty(*app);
  app->records->finalize_current_voice_assistant_record_as_error(*app, "AI Draft was interrupted. Please try again");
  EXPECT_EQ(transcription_storage::load_transcription_store_sync(*history)->records.size(), 1u);
}

// Recognition holds the handling weakly: a text that finds it gone drops and
// gives the state back.
TEST_F(PostWiring, ATextThatFindsNoHandlingReturnsTheStateToIdle) {
  put_in_processing();
  const processing::Recognizer recognizer{std::weak_ptr<const post::PostApp>(), {}};
  const auto samples = recording_test::speech(48000);
  processing::Handoff handoff;
  handoff.samples = samples;
  handoff.trigger_source = "keyboard_presshold";
  recognizer.hand_off(*app, asr::AsrEvent::final_text("nobody hears this"), handoff);
  expect_idle();
  EXPECT_EQ(statuses(), std::vector<std::string>{"idle"});
  EXPECT_TRUE(desk.field->value().empty());
}

TEST(PostServices, TheNormalisationTestCommand) {
  auto program = app_services::make_program();
  auto invoke = [&program](std::string args) {
    platform::InvokeRequest request;
    request.command = "test_text_normalization";
    request.args_json = std::move(args);
    return app_test::ask(*program, request);
  };
  auto answered = invoke(R"({"rulesText": "(um|uh)[,.]? =>\n[.]$ =>", "testText": "um, it works."})");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(nlohmann::json::parse(*answered), " it works");
  EXPECT_EQ(invoke(R"({"rulesText": "a => b", "testText": "  "})").error(), "Test text cannot be empty");
  EXPECT_EQ(invoke(R"({"rulesText": "", "testText": "x"})").error(), "Replacement rules cannot be empty");
  EXPECT_EQ(invoke(R"({"rulesText": "oops", "testText": "x"})").error(),
            edition::text("第 1 行格式错误，应为: pattern => replacement", "Invalid format on line 1. Expected: pattern => replacement"));
  EXPECT_EQ(invoke(R"({"testText": "x"})").error(),
            "invalid args `rulesText` for command `test_text_normalization`: command test_text_normalization missing "
            "required key rulesText");
}

}  // namespace
