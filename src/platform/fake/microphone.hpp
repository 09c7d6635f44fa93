#pragma once
// A microphone permission system that tests answer by hand. Thread-safe.
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/microphone.hpp"

namespace platform::fake {

class FakeMicrophoneAuthority final : public MicrophoneAuthority {
 public:
  explicit FakeMicrophoneAuthority(MicrophoneAuthorization status = MicrophoneAuthorization::NotDetermined)
      : status_(status) {}
  // Runs the stored completion handler as the system would.
  void answer(bool granted) {
    std::function<void(bool)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(granted);
  }
  // Drops the handler without calling it.
  void forget() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  // Answer this as soon as access is requested (none: leave the request pending).
  void answer_on_request(std::optional<bool> granted) {
    std::lock_guard lock(mutex_);
    auto_answer_ = granted;
  }
  int settings_opened() const {
    std::lock_guard lock(mutex_);
    return settings_opened_;
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }

  MicrophoneAuthorization status() override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void request_access(std::function<void(bool)> completion) override {
    std::optional<bool> now;
    {
      std::lock_guard lock(mutex_);
      handler_ = completion;
      now = auto_answer_;
    }
    if (now) completion(*now);
  }
  void open_privacy_settings() override {
    std::lock_guard lock(mutex_);
    ++settings_opened_;
  }

 private:
  mutable std::mutex mutex_;
  MicrophoneAuthorization status_;
  std::function<void(bool)> handler_;
  std::optional<bool> auto_answer_;
  int settings_opened_ = 0;
};

}  // namespace platform::fake
