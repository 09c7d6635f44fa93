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

namespace {

TEST(ChatCancel, StopAsksTheInstalledTurnsTokenOnly) {
  using namespace chat::runner::cancel_handle;
  CancelSlot slot;
  auto first = slot.install();
  ASSERT_TRUE(first);
  std::stop_token token = slot.stop_token(*first);
  EXPECT_TRUE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  slot.clear(*first);
  auto second = slot.install();
  ASSERT_TRUE(second);
  EXPECT_FALSE(slot.stop_token(*first).stop_possible()) << "an ended turn's flag names no token";
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(slot.stop_token(*second).stop_requested());
  EXPECT_FALSE(token.stop_requested()) << "the stop of a newer turn does not reach an older one";
}

}  // namespace
