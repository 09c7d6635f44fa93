#pragma once
// Correction clients with fixed answers, installed for one test in place of
// a provider kind's real client.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ai/corrector.hpp"

namespace ai_test {

// Answers every call with one outcome and remembers what it was asked.
class FixedClient final : public ai::corrector::CorrectionClient {
 public:
  explicit FixedClient(ai::corrector::AttemptResult outcome, std::function<void()> on_call = {})
      : outcome_(std::move(outcome)), on_call_(std::move(on_call)) {}
  ai::corrector::AttemptResult correct(const ai::corrector::CorrectionRequest& request) const override {
    {
      std::lock_guard lock(mutex_);
      last_text_ = std::string(request.text);
      last_prompt_ = std::string(request.system_prompt);
      last_settings_ = request.settings;
    }
    calls++;
    if (on_call_) on_call_();
    return outcome_;
  }
  std::string last_text() const { std::lock_guard lock(mutex_); return last_text_; }
  std::string last_prompt() const { std::lock_guard lock(mutex_); return last_prompt_; }
  ai::corrector::CorrectorConfig last_settings() const { std::lock_guard lock(mutex_); return last_settings_; }
  mutable std::atomic<int> calls{0};

 private:
  ai::corrector::AttemptResult outcome_;
  std::function<void()> on_call_;
  mutable std::mutex mutex_;
  mutable std::string last_text_;
  mutable std::string last_prompt_;
  mutable ai::corrector::CorrectorConfig last_settings_;
};

inline std::shared_ptr<FixedClient> answering(std::string text, std::optional<net::TokenUsage> usage = {}) {
  return std::make_shared<FixedClient>(ai::corrector::CorrectionAnswer{std::move(text), usage});
}
inline std::shared_ptr<FixedClient> failing(std::string message) {
  return std::make_shared<FixedClient>(ai::corrector::correction_error(std::move(message)));
}
// Fails as the member client does when the service refuses the session.
inline std::shared_ptr<FixedClient> session_expired(std::string message) {
  ai::corrector::CorrectionError error{std::move(message), std::nullopt,
                                       ai::corrector::CorrectionError::Kind::SessionExpired};
  return std::make_shared<FixedClient>(std::unexpected(std::move(error)));
}

// Installs a client for one kind for the length of a scope.
class ClientScope {
 public:
  ClientScope(ai::corrector::CorrectorProvider::Value kind, std::shared_ptr<const ai::corrector::CorrectionClient> client)
      : kind_{kind}, previous_(ai::corrector::set_correction_client(kind_, std::move(client))) {}
  ~ClientScope() { ai::corrector::set_correction_client(kind_, previous_); }
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  ai::corrector::CorrectorProvider kind_;
  std::shared_ptr<const ai::corrector::CorrectionClient> previous_;
};

}  // namespace ai_test
