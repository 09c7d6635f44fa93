// A realtime session whose service stalls: the caller's wait for it runs out,
// the session is closed, its close is never answered and the session is
// dropped while that close still waits. Soniox and Fun-ASR, each a hundred
// times on one core, where the stream's end met the close's end nearly every
// time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "cloud_test_support.hpp"
#include "rt/channel.hpp"
#include "support/one_core.hpp"
#include "support/speech_failure_print.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

class StalledSession : public cloud_test::StreamingCloudTest {};

TEST_F(StalledSession, DroppedWithItsCloseUnansweredEndsWithoutACrash) {
  test_support::OneCore one_core;
  auto& clock = manual_clock();
  using Connect = std::function<asr::SpeechResult<std::unique_ptr<asr::AsrStream>>(const std::string& url)>;
  struct Row {
    const char* name;
    // What the service says before it stalls.
    std::function<void(WsSession&)> opening;
    Connect connect;
  } rows[] = {
      {"Soniox", [](WsSession& s) { (void)s.receive(); },
       [&](const std::string& url) -> asr::SpeechResult<std::unique_ptr<asr::AsrStream>> {
         std::vector<std::string> terms;
         auto stream = asr::cloud::soniox_asr::SonioxAsrStream::connect_with_terms(cloud(), "sk-soniox", url, "",
                                                                                    "en", terms);
         if (!stream) return std::unexpected(stream.error());
         return std::unique_ptr<asr::AsrStream>(std::move(*stream));
       }},
      {"Fun-ASR",
       [](WsSession& s) {
         if (s.receive()) s.send_text(R"({"header":{"event":"task-started","task_id":"t"}})");
       },
       [&](const std::string& url) -> asr::SpeechResult<std::unique_ptr<asr::AsrStream>> {
         auto stream = asr::cloud::aliyun_fun_asr::AliyunFunAsrRealtimeStream::connect(cloud(), "sk-aliyun", url,
                                                                                       "fun-asr-realtime", {});
         if (!stream) return std::unexpected(stream.error());
         return std::unique_ptr<asr::AsrStream>(std::move(*stream));
       }},
  };
  constexpr int kRounds = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsServer server;
    rt::Channel<int> close_arrived;
    server.set_script([&](WsSession& s) {
      row.opening(s);
      while (auto frame = s.receive()) {
        if (frame->opcode == WsFrame::Close) close_arrived.send(1);
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      auto stream = row.connect(server.url("/api-ws/v1/inference/"));
      ASSERT_TRUE(stream) << stream.error();
      ASSERT_TRUE((*stream)->send_audio(cloud_test::ramp(1600)));
      // The caller's own limit ends its wait for the text.
      std::stop_source caller;
      auto waiting = cloud_test::in_background([&] { return (*stream)->next_event(caller.get_token()); });
      ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
      caller.request_stop();
      auto given_up = cloud_test::result_of(waiting);
      ASSERT_FALSE(given_up);
      EXPECT_EQ(given_up.error(), asr::kStoppedMessage);

      auto closing = cloud_test::in_background([&] { return (*stream)->close(); });
      ASSERT_TRUE(close_arrived.recv_for(test_support::kHangBound));
      ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
      clock.advance(2s);  // the close's own limit: the service never answers it
      EXPECT_TRUE(cloud_test::result_of(closing));
      stream->reset();
    }
    EXPECT_TRUE(server.wait_for_sessions_ended(kRounds));
  }
}

}  // namespace
