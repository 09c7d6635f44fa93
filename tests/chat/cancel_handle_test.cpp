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
  EXPECT_TRUE((*first)->load());
  slot.clear(*first);
  EXPECT_FALSE(slot.busy());
}

TEST(ChatCancel, ALateClearLeavesANewerTurnsFlag) {
  CancelSlot slot;
  auto old_flag = slot.install();
  ASSERT_TRUE(old_flag);
  slot.clear(*old_flag);
  auto newer = slot.install();
  ASSERT_TRUE(newer);
  slot.clear(*old_flag);  // the first turn's end arrives late
  EXPECT_TRUE(slot.busy());
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE((*newer)->load());
  EXPECT_FALSE((*old_flag)->load());
}

TEST(ChatCancel, TheGuardClearsOnEveryWayOut) {
  CancelSlot slot;
  {
    Installed turn(slot, *slot.install());
    EXPECT_TRUE(slot.busy());
  }
  EXPECT_FALSE(slot.busy());
}

}  // namespace
