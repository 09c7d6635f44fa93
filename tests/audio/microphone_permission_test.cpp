#include "audio/microphone_permission.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/fake/microphone.hpp"
#include "support/wait.hpp"

namespace {

using platform::MicrophoneAuthorization;
using platform::fake::FakeMicrophoneAuthority;
using namespace std::chrono_literals;
using test_support::kHangBound;
using test_support::wait_until;

TEST(MicrophonePermissionTest, AnswersByTheSystemsDecision) {
  struct Case {
    MicrophoneAuthorization status;
    std::optional<bool> user_answer;
    bool expected;
    int settings_opened;
  };
  const Case cases[] = {
      {MicrophoneAuthorization::Authorized, std::nullopt, true, 0},
      {MicrophoneAuthorization::Denied, std::nullopt, false, 1},
      {MicrophoneAuthorization::Restricted, std::nullopt, false, 1},
      {MicrophoneAuthorization::NotDetermined, true, true, 0},
      {MicrophoneAuthorization::NotDetermined, false, false, 0},
  };
  for (const auto& c : cases) {
    FakeMicrophoneAuthority authority(c.status);
    authority.answer_on_request(c.user_answer);
    auto r = microphone_permission::request_permission(authority, kHangBound);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(authority.settings_opened(), c.settings_opened);
  }
  platform::AlwaysAuthorized linux_desktop;
  EXPECT_EQ(microphone_permission::request_permission(linux_desktop), true);
}

TEST(MicrophonePermissionTest, LaterAnswerFromAnotherThreadReachesTheWaiter) {
  FakeMicrophoneAuthority authority;
  auto waiting = std::async(std::launch::async,
                            [&] { return microphone_permission::request_permission(authority, kHangBound); });
  ASSERT_TRUE(wait_until([&] { return authority.requested(); }));
  std::thread system_thread([&] { authority.answer(true); });
  system_thread.join();
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(MicrophonePermissionTest, OnlyTheFirstAnswerCounts) {
  auto channel = std::make_shared<microphone_permission::AnswerChannel>();
  auto slot = std::make_shared<microphone_permission::SenderSlot>();
  slot->sender = channel;
  auto handler = microphone_permission::make_completion_handler(slot);
  handler(false);
  handler(true);
  EXPECT_EQ(channel->try_recv(), false);
  EXPECT_FALSE(channel->try_recv());
}

TEST(MicrophonePermissionTest, AnswerAfterTheWaiterGaveUpIsIgnored) {
  FakeMicrophoneAuthority authority;
  auto r = microphone_permission::request_permission(authority, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out waiting for the microphone permission answer");
  authority.answer(true);  // must not throw or block
}

TEST(MicrophonePermissionTest, DroppedHandlerCountsAsDenied) {
  FakeMicrophoneAuthority authority;
  auto waiting = std::async(std::launch::async,
                            [&] { return microphone_permission::request_permission(authority, kHangBound); });
  ASSERT_TRUE(wait_until([&] { return authority.requested(); }));
  authority.forget();
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
