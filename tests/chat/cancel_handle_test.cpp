#include "chat/cancel_handle.hpp"

#include <gtest/gtest.h>

namespace {

using namespace chat::runner::cancel_handle;

TEST(ChatCancel, OneTurnAtATimeAndStopReachesIt) {
  CancelSlot slot;
  EXPECT_FALSE(slot.cancel());
  auto first = slot.install();
  ASSERT_TRUE(first);
  EXPECT_FALSE(slot.install()) << "a second send while a turn runs is refused";
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(first->stop_requested());
  slot.clear(*first);
  EXPECT_FALSE(slot.busy());
}

// A stop reaches the installed turn only: a late clear or stop of an ended
// turn never touches a newer one.
TEST(ChatCancel, ALateClearLeavesANewerTurnsCancel) {
  CancelSlot slot;
  auto old_turn = slot.install();
  ASSERT_TRUE(old_turn);
  std::stop_token old_token = old_turn->get_token();
  slot.clear(*old_turn);
  auto newer = slot.install();
  ASSERT_TRUE(newer);
  slot.clear(*old_turn);  // the first turn's end arrives late
  EXPECT_TRUE(slot.busy());
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(newer->get_token().stop_requested());
  EXPECT_FALSE(old_token.stop_requested()) << "the stop of a newer turn does not reach an older one";
}

TEST(ChatCancel, TheGuardClearsOnEveryWayOut) {
  CancelSlot slot;
  {
    Installed turn(slot, *slot.install());
    EXPECT_TRUE(slot.busy());
    EXPECT_TRUE(slot.cancel());
    EXPECT_TRUE(turn.token().stop_requested());
  }
  EXPECT_FALSE(slot.busy());
}

}  // namespace
