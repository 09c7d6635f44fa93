#pragma once
// Correction clients with fixed answers, and a correction core for one test
// whose client of a kind the test may replace for a scope.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/corrector.hpp"
#include "ai/providers/clients.hpp"
#include "rt/clock.hpp"
#include "support/net_scopes.hpp"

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
// Fails with a failure of this kind, as a client that read it would.
inline std::shared_ptr<FixedClient> failing(ai::corrector::FailureKind kind, std::string message) {
  return std::make_shared<FixedClient>(ai::corrector::correction_error(kind, std::move(message)));
}
// Fails as the member client does when the service refuses the session.
inline std::shared_ptr<FixedClient> session_expired(std::string message) {
  ai::corrector::CorrectionError error{std::move(message), std::nullopt,
                                       ai::corrector::CorrectionError::Kind::SessionExpired};
  return std::make_shared<FixedClient>(std::unexpected(std::move(error)));
}

// A correction core for one test on a network of its own (on `clock`, the
// system's when null): each kind's client is the built-in one (none for a
// kind the build has none of) until a ClientScope puts the test's own in its
// place, and what the core announces is kept.
class TestCore {
 public:
  explicit TestCore(std::shared_ptr<rt::Clock> clock = nullptr) {
    auto network = net_test::test_network(std::move(clock));
    auto builtin = ai::providers::builtin_correction_clients(network);
    ai::corrector::Corrector::Clients clients;
    for (std::size_t kind = 0; kind < builtin.size(); ++kind) {
      if (!builtin[kind]) continue;
      slots_[kind] = std::make_shared<Slot>();
      slots_[kind]->client = std::move(builtin[kind]);
      clients[kind] = std::make_shared<const Forward>(slots_[kind]);
    }
    core_ = std::make_shared<const ai::corrector::Corrector>(
        std::move(clients), std::move(network), [events = events_](std::string_view e) {
          std::lock_guard lock(events->mutex);
          events->names.emplace_back(e);
        });
  }
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  const std::shared_ptr<const ai::corrector::Corrector>& core() const { return core_; }
  // The events the core announced, in order.
  std::vector<std::string> events() const {
    std::lock_guard lock(events_->mutex);
    return events_->names;
  }
  // Puts `client` in the place of a kind's and returns the one it replaced.
  std::shared_ptr<const ai::corrector::CorrectionClient> swap(ai::corrector::CorrectorProvider kind,
                                                              std::shared_ptr<const ai::corrector::CorrectionClient> client) {
    Slot& slot = *slots_.at(kind.value);
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.client, std::move(client));
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const ai::corrector::CorrectionClient> client;
  };
  // Hands each call to the client in its kind's place at that moment.
  class Forward final : public ai::corrector::CorrectionClient {
   public:
    explicit Forward(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    ai::corrector::AttemptResult correct(const ai::corrector::CorrectionRequest& request) const override {
      std::shared_ptr<const ai::corrector::CorrectionClient> client;
      {
        std::lock_guard lock(slot_->mutex);
        client = slot_->client;
      }
      return client->correct(request);
    }

   private:
    std::shared_ptr<Slot> slot_;
  };
  struct Events {
    std::mutex mutex;
    std::vector<std::string> names;
  };

  std::array<std::shared_ptr<Slot>, ai::corrector::CorrectorProvider::kCount> slots_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<const ai::corrector::Corrector> core_;
};

// Puts a client in the place of one kind's of a test's core for the length
// of a scope.
class ClientScope {
 public:
  ClientScope(TestCore& core, ai::corrector::CorrectorProvider::Value kind,
              std::shared_ptr<const ai::corrector::CorrectionClient> client)
      : core_(core), kind_{kind}, previous_(core.swap(kind_, std::move(client))) {}
  ~ClientScope() { core_.swap(kind_, previous_); }
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  TestCore& core_;
  ai::corrector::CorrectorProvider kind_;
  std::shared_ptr<const ai::corrector::CorrectionClient> previous_;
};

}  // namespace ai_test
