// Bounded reads on a speech websocket: a deadline that has passed ends the
// read even while messages wait, and a read given up takes nothing.
#include "asr/cloud/ws_io.hpp"

#include <gtest/gtest.h>

#include "cloud_test_support.hpp"
#include "rt/clock.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace asr::cloud;
using namespace std::chrono_literals;
using test_support::WsServer;
using test_support::WsSession;
using Outcome = ws_io::Read::Outcome;

class WsIoTest : public cloud_test::StreamingCloudTest {};

TEST_F(WsIoTest, APassedDeadlineEndsTheReadWhileMessagesWait) {
  WsServer server;
  server.set_script([](WsSession& s) {
    for (int i = 0; i < 3; ++i) s.send_text("m" + std::to_string(i));
    s.expect_close();
  });
  ws_proxy::ConnectOptions options;
  options.timeout = 20s;  // bounds a hang only
  auto connected = ws_proxy::connect_ws({server.url("/"), {}}, options);
  ASSERT_TRUE(connected) << connected.error().message;
  auto& ws = *connected->stream;
  rt::ManualClock clock;
  const rt::TimePoint deadline = clock.now() + 1s;

  auto first = ws_io::read_until(ws, clock, deadline);
  ASSERT_EQ(first.outcome, Outcome::Message);
  EXPECT_EQ(first.message, ws_proxy::WsMessage::text("m0"));
  auto second = ws_io::read_until(ws, clock, deadline);
  ASSERT_EQ(second.outcome, Outcome::Message);
  ASSERT_TRUE(test_support::wait_until([&ws] { return ws.unread() == 1; }));

  clock.advance(1s);
  EXPECT_EQ(ws_io::read_until(ws, clock, deadline).outcome, Outcome::TimedOut);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(ws_io::read_within(ws, clock, 1s, stopped.get_token()).outcome, Outcome::Stopped);

  // Neither took the waiting message.
  auto third = ws.next_for(20s);  // bounds a hang only
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, ws_proxy::WsMessage::text("m2"));
  ASSERT_TRUE(ws.close());
}

}  // namespace
