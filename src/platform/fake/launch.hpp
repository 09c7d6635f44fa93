#pragma once
// Starting at login and starting again, kept in memory. Thread-safe.
#include <mutex>
#include <optional>
#include <string>

#include "platform/launch.hpp"

namespace platform::fake {

class FakeAutostart final : public Autostart {
 public:
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  // The next call fails with this text.
  void fail_next(std::string error);

 private:
  std::optional<std::string> take_failure();

  std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> failure_;
};

// Counts the new starts it was asked for; each "fails" as an exec that
// came back would, since this process goes on.
class FakeRelauncher final : public Relauncher {
 public:
  Status relaunch() override;
  int relaunches() const;

 private:
  mutable std::mutex mutex_;
  int relaunches_ = 0;
};

}  // namespace platform::fake
