#include "recording/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/logging.hpp"
#include "recording_fixture.hpp"

namespace recording_test {
namespace {

using recording::IdleReason;
using recording::Phase;
using recording::Session;

TEST(Session, AFreshSessionIsIdleWithNothingKept) {
  Session s;
  EXPECT_EQ(s.phase(), Phase::Idle);
  EXPECT_EQ(s.trigger_source->get(), "unknown");
  EXPECT_EQ(s.recording_mode(), config::RecordingMode::None);
  EXPECT_EQ(static_cast<std::uint8_t>(s.recording_mode()), 0);
  EXPECT_FALSE(s.is_recording() || s.is_processing() || s.is_streaming_asr());
  EXPECT_FALSE(s.assistant.agent_running->load());
  EXPECT_FALSE(s.assistant.run->request_cancel()) << "no run to cancel";
  EXPECT_FALSE(s.processing_task->get() || s.current_session->get() || s.pending_undo_snapshot->get());
}

void arrange(Session& s, Phase phase) {
  if (phase == Phase::Idle) return;
  ASSERT_TRUE(s.begin_recording());
  if (phase == Phase::Processing) ASSERT_TRUE(s.claim_stop());
}

std::string text_of(std::optional<Phase> phase) {
  if (!phase) return "none";
  return std::string(recording::to_status_text(*phase));
}

// Every claim the flow makes, from every phase: what it answers and where it leaves the phase.
TEST(Session, EachClaimMovesOnlyFromItsPhase) {
  struct Case {
    Phase from;
    const char* step;
    std::function<std::string(Session&)> run;
    std::string answer;
    Phase to;
  };
  auto yes_no = [](bool b) { return std::string(b ? "true" : "false"); };
  auto begin = [&](Session& s) { return yes_no(s.begin_recording()); };
  auto stop = [&](Session& s) { return yes_no(s.claim_stop()); };
  auto cancel = [](Session& s) { return text_of(s.claim_cancel()); };
  auto resume = [&](Session& s) { return yes_no(s.resume_processing()); };
  auto mark = [](Session& s) {
    s.mark_processing();
    return std::string();
  };
  auto end = [](Session& s) {
    s.end_recording();
    return std::string();
  };
  auto forget = [](Session& s) {
    s.forget_previous_run();
    return std::string();
  };
  const std::vector<Case> cases = {
      {Phase::Idle, "begin_recording", begin, "true", Phase::Recording},
      {Phase::Recording, "begin_recording", begin, "false", Phase::Recording},
      {Phase::Processing, "begin_recording", begin, "false", Phase::Processing},
      {Phase::Recording, "claim_stop", stop, "true", Phase::Processing},
      {Phase::Idle, "claim_stop", stop, "false", Phase::Idle},
      {Phase::Processing, "claim_stop", stop, "false", Phase::Processing},
      {Phase::Recording, "claim_cancel", cancel, "recording", Phase::Idle},
      {Phase::Processing, "claim_cancel", cancel, "processing", Phase::Idle},
      {Phase::Idle, "claim_cancel", cancel, "none", Phase::Idle},
      {Phase::Idle, "resume_processing", resume, "true", Phase::Processing},
      {Phase::Recording, "resume_processing", resume, "false", Phase::Recording},
      {Phase::Processing, "resume_processing", resume, "false", Phase::Processing},
      {Phase::Idle, "mark_processing", mark, "", Phase::Processing},
      {Phase::Recording, "mark_processing", mark, "", Phase::Recording},
      {Phase::Processing, "mark_processing", mark, "", Phase::Processing},
      {Phase::Recording, "end_recording", end, "", Phase::Idle},
      {Phase::Processing, "end_recording", end, "", Phase::Processing},
      {Phase::Processing, "forget_previous_run", forget, "", Phase::Idle},
      {Phase::Recording, "forget_previous_run", forget, "", Phase::Recording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(recording::to_status_text(c.from)) + " " + c.step);
    Session s;
    arrange(s, c.from);
    s.set_streaming(true);
    EXPECT_EQ(c.run(s), c.answer);
    EXPECT_EQ(s.phase(), c.to);
    // Only the start's forgetting of the previous run touches the streaming flag.
    EXPECT_EQ(s.is_streaming_asr(), std::string_view(c.step) != "forget_previous_run");
  }
}

TEST(Session, OfStopsAndCancelsAtOnceExactlyOneWins) {
  for (int round = 0; round < 50; ++round) {
    Session s;
    ASSERT_TRUE(s.begin_recording());
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        bool claimed = i % 2 ? s.claim_stop() : s.claim_cancel() == Phase::Recording;
        if (claimed) ++won;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
  }
}

TEST(Session, TheEndOfABatchRunForgetsOnlyWhatNothingNewerOwns) {
  struct Case {
    const char* name;
    bool reset_mode;
    bool newer_recording;
    bool undo_offer;
    config::RecordingMode mode_after;
    bool artefacts_kept;
  };
  using config::RecordingMode;
  for (Case c : {Case{"normal run", true, false, false, RecordingMode::None, false},
                 Case{"undo run", false, false, false, RecordingMode::Toggle, false},
                 Case{"newer recording", true, true, false, RecordingMode::Toggle, true},
                 Case{"undo offer", true, false, true, RecordingMode::None, true}}) {
    SCOPED_TRACE(c.name);
    Session s;
    if (c.newer_recording) ASSERT_TRUE(s.begin_recording());
    if (c.undo_offer) s.pending_undo_snapshot->set(std::make_shared<recording::UndoSnapshot>());
    s.set_recording_mode(RecordingMode::Toggle);
    s.last_samples->set({1, 2, 3});
    s.processing_trigger_source->set("keyboard_toggle");
    s.finish_processing_run(c.reset_mode);
    EXPECT_EQ(s.recording_mode(), c.mode_after);
    EXPECT_EQ(!s.last_samples->get().empty(), c.artefacts_kept);
    EXPECT_EQ(s.processing_trigger_source->get().has_value(), c.artefacts_kept);
  }
}

// --- the ways back to idle ---

class LeaveForIdle : public RecordingTest {
 protected:
  // A recording in `from`, streaming in toggle mode, with its artefacts, an
  // armed processing timeout, the output muted and the overlay up.
  void arrange_run(Phase from) {
    arrange(*session, from);
    session->set_streaming(true);
    session->set_recording_mode(RecordingMode::Toggle);
    session->last_samples->set(speech(10));
    session->processing_trigger_source->set("keyboard_toggle");
    session->processing_timeout_task->set(runtime->post_after("timeout", std::chrono::hours(1), [] {}));
    ASSERT_TRUE(app->output_mute->apply_mute());
    ASSERT_TRUE(shell->get_window("overlay")->show());
  }
  bool artefacts_cleared() {
    return session->last_samples->get().empty() && !session->processing_trigger_source->get();
  }
  bool capture_reset() {
    return !session->is_streaming_asr() && session->recording_mode() == RecordingMode::None;
  }
  bool timeout_aborted() { return !session->processing_timeout_task->get(); }
  bool output_restored() { return !output->muted("Speakers"); }
  void TearDown() override {
    if (auto task = session->processing_timeout_task->take()) {
      task->cancel();
      EXPECT_TRUE(task->wait_for(kHangBound));
    }
    RecordingTest::TearDown();
  }
};

// What each reason does when nothing newer owns the state.
TEST_F(LeaveForIdle, EachReasonResetsAnnouncesAndRestoresWhatItsRowSays) {
  struct Case {
    IdleReason reason;
    Phase from;
    Phase to;
    bool clears;
    bool resets;
    bool aborts_timeout;
    bool announces;
    bool hides;
    bool restores_output;
  };
  using enum IdleReason;
  const Phase R = Phase::Recording, P = Phase::Processing, I = Phase::Idle;
  const std::vector<Case> cases = {
      {GateRefused, R, I, false, false, false, true, false, false},
      {StartFailed, R, I, false, true, false, true, true, false},
      {ShortRecording, P, I, true, false, false, true, true, false},
      {StreamingSessionGone, P, I, true, true, false, true, true, true},
      {StopFailed, P, I, true, true, false, true, true, true},
      {ProcessingFailed, P, I, false, false, true, true, true, false},
      {ProcessingTimeout, P, I, true, true, false, true, true, false},
      {Cancelled, I, I, true, false, false, true, false, false},
      {Finished, P, I, true, false, false, true, true, false},
      {RecognitionError, P, I, false, false, false, true, true, false},
      {EmptyResult, P, I, true, false, false, true, false, false},
      {RecognitionFailed, P, I, false, false, false, true, true, false},
      {MissingCredentials, P, I, false, false, false, true, true, false},
      {MemberFailure, P, I, false, false, false, true, false, false},
      {StreamingEnded, P, I, true, true, false, false, false, false},
      {StreamingError, P, P, false, false, false, true, true, false},
      {StreamingSilentCapture, P, P, false, false, false, true, true, false},
      {StreamingResultDropped, P, P, false, false, false, true, true, false},
      {StreamingMemberFailure, P, P, false, false, false, true, true, false},
      {UndoExpired, I, I, false, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    fresh();
    arrange_run(c.from);
    EXPECT_TRUE(recording::leave_for_idle(*app, c.reason));
    EXPECT_EQ(session->phase(), c.to);
    EXPECT_EQ(artefacts_cleared(), c.clears);
    EXPECT_EQ(capture_reset(), c.resets);
    EXPECT_EQ(timeout_aborted(), c.aborts_timeout);
    EXPECT_EQ(statuses(), c.announces ? std::vector<std::string>{"idle"} : std::vector<std::string>{});
    EXPECT_EQ(overlay_visible(), !c.hides);
    EXPECT_EQ(output_restored(), c.restores_output);
  }
}

// What each stale way back finds when a newer recording runs, or when an undo
// offer is on screen over a processing run: left alone, or not.
TEST_F(LeaveForIdle, StaleReasonsLeaveANewerRecordingOrAnUndoOfferAlone) {
  struct Case {
    IdleReason reason;
    bool spares_recording;
    bool spares_undo_offer;
  };
  using enum IdleReason;
  const std::vector<Case> cases = {
      {StopFailed, true, true},
      {ProcessingFailed, true, true},
      // The processing is over whatever the overlay shows; only a recording keeps it.
      {ProcessingTimeout, true, false},
      {Finished, true, true},
      {EmptyResult, true, true},
      {RecognitionFailed, true, true},
      {MissingCredentials, true, true},
      {MemberFailure, true, true},
      {StreamingEnded, true, true},
      {StreamingError, true, true},
      {StreamingSilentCapture, true, true},
      {StreamingResultDropped, true, true},
      {StreamingMemberFailure, true, false},
      {UndoExpired, true, true},
  };
  for (const auto& c : cases) {
    for (bool undo : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.reason)) + (undo ? " undo offer" : " newer recording"));
      fresh();
      arrange_run(undo ? Phase::Processing : Phase::Recording);
      if (undo) session->pending_undo_snapshot->set(std::make_shared<recording::UndoSnapshot>());
      const bool spared = undo ? c.spares_undo_offer : c.spares_recording;
      EXPECT_EQ(recording::leave_for_idle(*app, c.reason), !spared);
      if (!spared) continue;
      EXPECT_EQ(session->phase(), undo ? Phase::Processing : Phase::Recording);
      EXPECT_FALSE(artefacts_cleared());
      EXPECT_FALSE(capture_reset());
      EXPECT_FALSE(timeout_aborted());
      EXPECT_TRUE(statuses().empty());
      EXPECT_TRUE(overlay_visible());
      EXPECT_FALSE(output_restored());
    }
  }
}

TEST_F(LeaveForIdle, ARecognitionErrorEndsTheProcessingButSparesAnUndoOfferItsOverlay) {
  arrange_run(Phase::Processing);
  session->pending_undo_snapshot->set(std::make_shared<recording::UndoSnapshot>());
  std::optional<Phase> during;
  EXPECT_TRUE(recording::leave_for_idle(*app, IdleReason::RecognitionError, [&] { during = session->phase(); }));
  EXPECT_EQ(during, Phase::Idle) << "the record is written once the processing has ended";
  EXPECT_EQ(session->phase(), Phase::Idle);
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(overlay_visible());
}

TEST_F(LeaveForIdle, WhatAPathShowsComesBeforeThePagesHearOfIdle) {
  arrange_run(Phase::Processing);
  std::size_t statuses_during = 99;
  bool overlay_during = false;
  EXPECT_TRUE(recording::leave_for_idle(*app, IdleReason::MissingCredentials, [&] {
    statuses_during = statuses().size();
    overlay_during = overlay_visible();
  }));
  EXPECT_EQ(statuses_during, 0u);
  EXPECT_TRUE(overlay_during);
  EXPECT_EQ(statuses(), std::vector<std::string>{"idle"});
  EXPECT_FALSE(overlay_visible());
}

TEST_F(LeaveForIdle, AGuardedReasonSaysWhyItSkipped) {
  arrange_run(Phase::Recording);
  logging::Capture log(logging::Level::Info);
  EXPECT_FALSE(recording::leave_for_idle(*app, IdleReason::StreamingEnded));
  EXPECT_TRUE(log.contains("[IdleGuard] New recording active, skipping stale streaming ASR cleanup"));
}

}  // namespace
}  // namespace recording_test
