#include "recording/session.hpp"

#include <gtest/gtest.h>

namespace {

using recording::Phase;
using recording::Session;

TEST(Session, AFreshSessionIsIdleWithNothingKept) {
  Session s;
  EXPECT_EQ(s.phase(), Phase::Idle);
  EXPECT_EQ(s.trigger_source->get(), "unknown");
  EXPECT_EQ(s.recording_mode(), config::RecordingMode::None);
  EXPECT_EQ(static_cast<std::uint8_t>(s.recording_mode()), 0);
  EXPECT_FALSE(s.is_recording() || s.is_processing() || s.is_streaming_asr());
  for (const auto& flag : {s.assistant.agent_cancel_token, s.assistant.agent_running}) {
    EXPECT_FALSE(flag->load());
  }
  EXPECT_FALSE(s.processing_task->get() || s.current_session->get() || s.pending_undo_snapshot->get());
}

}  // namespace
