#pragma once
// Shared by the audio tests: an event recorder standing in for the front end
// and the wait for effects of commands that have no reply.
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_thread.hpp"
#include "support/wait.hpp"

namespace audio_test {

class EventLog {
 public:
  audio_thread::EventSink sink() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) -> Status {
      std::lock_guard lock(mutex_);
      if (fail_) return fail("front end refused");
      events_.emplace_back(std::string(name), payload);
      return {};
    };
  }
  void set_failing(bool f) {
    std::lock_guard lock(mutex_);
    fail_ = f;
  }
  int count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events_)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// The application as the audio thread sees it, each part the test's.
struct ThreadApp final : audio_thread::Application {
  audio_thread::EventSink sink;
  std::function<void()> on_stop;
  std::function<bool()> recording;
  std::function<Status()> revert;
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    return sink ? sink(event, payload) : Status{};
  }
  void request_stop_recording() const override {
    if (on_stop) on_stop();
  }
  bool app_is_recording() const override { return recording && recording(); }
  Status persist_device_revert() const override { return revert ? revert() : Status{}; }
};

using test_support::kHangBound;
using test_support::wait_until;

}  // namespace audio_test
