#pragma once
// What the cloud speech tests share: no proxy from the environment, the
// services of each test (its own network, which trusts the test CA, and the
// built-in service addresses until the test points them elsewhere), and a log
// capture that must never see a key or a dictated text. The streaming
// services' tests add the proxy mode "none" (so that a refused handshake
// keeps its body), a manual clock of the network where a test runs a
// service's time limits, and a way to run a blocking call on its own thread
// while the test advances that clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "base/digest.hpp"
#include "base/logging.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "support/net_scopes.hpp"
#include "support/wait.hpp"

namespace cloud_test {

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() { env_.clear_proxies(); }

  // What this test's calls go through; its network is made on first use, on
  // the test's clock.
  const asr::cloud::CloudServices& cloud() {
    std::lock_guard lock(cloud_mutex_);  // background calls may be the first
    if (!cloud_.network) {
      cloud_.network = net_test::test_network(manual_);
      if (proxy_mode_) EXPECT_TRUE(cloud_.network->apply_proxy_settings(proxy_mode_));
    }
    return cloud_;
  }

  // Points the services at loopback servers (each argument: scheme and host).
  void point_at(const std::function<void(asr::cloud::ServiceEndpoints&)>& edit) {
    std::lock_guard lock(cloud_mutex_);
    edit(cloud_.endpoints);
  }

  // From now on the network's clock only moves when the test advances it.
  rt::ManualClock& manual_clock() {
    std::lock_guard lock(cloud_mutex_);
    if (!manual_) {
      manual_ = std::make_shared<rt::ManualClock>();
      cloud_.network.reset();
    }
    return *manual_;
  }

  // No log line holds any of the secrets.
  void expect_logs_free_of(const std::vector<std::string>& secrets) const {
    for (const auto& line : log_.messages()) {
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  net_test::EnvVars env_;
  logging::Capture log_{logging::Level::Trace};
  // The proxy setting the network starts with; none: automatic.
  std::optional<config::NetworkSettings> proxy_mode_;

 private:
  std::mutex cloud_mutex_;
  std::shared_ptr<rt::ManualClock> manual_;
  asr::cloud::CloudServices cloud_;
};

class StreamingCloudTest : public CloudTest {
 protected:
  StreamingCloudTest() { proxy_mode_ = net_test::network("none"); }

  // Waits until `marker` was logged and `sleepers` waits are armed on the
  // manual clock, then moves it by `step`: the marker says which wait is armed.
  void advance_after(const std::string& marker, int sleepers, rt::Duration step) {
    ASSERT_TRUE(test_support::wait_until([&] { return log_.contains(marker); })) << marker;
    ASSERT_TRUE(manual_clock().wait_for_sleepers(sleepers, std::chrono::seconds(20)));
    manual_clock().advance(step);
  }

  // A wait for the next event that runs into its 10 s read limit on the manual
  // clock, `sleepers` waits being armed on it meanwhile: its error text.
  std::string read_timeout_error(asr::AsrStream& stream, int sleepers, const std::string& marker = {}) {
    auto waiting = std::async(std::launch::async, [&] { return stream.next_event(); });
    if (marker.empty()) {
      EXPECT_TRUE(manual_clock().wait_for_sleepers(sleepers, std::chrono::seconds(20)));
      manual_clock().advance(std::chrono::seconds(10));
    } else {
      advance_after(marker, sleepers, std::chrono::seconds(10));
    }
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = waiting.get();
    return result ? std::string("an event") : result.error();
  }
};

// 16 kHz samples of a ramp, so that byte order shows.
inline std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i * 7 - 300);
  return s;
}

// Base64 of samples as little-endian PCM, as the services carry audio in JSON.
inline std::string base64_of(const std::vector<std::int16_t>& samples) {
  return digest::base64(asr::cloud::pcm16_le_bytes(samples));
}

// Runs `fn` on its own thread; the future holds its result.
template <class F>
auto in_background(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

// The result of a background call, bounded only against a hang.
template <class T>
T result_of(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// Gives up a wait for the next event through its stop token, once
// `wait_is_armed` says the wait is under way, and checks that the session
// goes on as if nothing happened: `resume` sends audio and lets the server
// answer, the final text arrives, and closing leaves no task behind.
inline void expect_abandoned_wait_loses_nothing(asr::AsrStream& stream, std::size_t tasks_before,
                                                const std::function<void()>& wait_is_armed,
                                                const std::function<void()>& resume, const std::string& final_text) {
  std::stop_source caller;
  auto waiting = in_background([&] { return stream.next_event(caller.get_token()); });
  wait_is_armed();
  caller.request_stop();
  auto abandoned = result_of(waiting);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), asr::kStoppedMessage);
  resume();
  EXPECT_EQ(stream.next_event(), asr::AsrEvent::final_text(final_text));
  EXPECT_TRUE(stream.close());
  EXPECT_EQ(rt::live_tasks(), tasks_before);
}

}  // namespace cloud_test
