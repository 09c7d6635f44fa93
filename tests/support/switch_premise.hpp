#pragma once
// A run's premise as a switch a test turns off while the run waits, as a
// user takes back what the run began under.
#include <atomic>
#include <optional>
#include <string>

#include "agent/types.hpp"

namespace test_support {

class SwitchPremise final : public agent::types::RunPremise {
 public:
  std::optional<std::string> withdrawn() const override {
    return on_.load() ? std::nullopt : std::optional<std::string>("switched off");
  }
  void turn_off() { on_.store(false); }

 private:
  std::atomic<bool> on_{true};
};

}  // namespace test_support
