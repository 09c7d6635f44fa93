#pragma once
// An opener that records what it was asked to open. Thread-safe.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace platform::fake {

class FakeOpener final : public Opener {
 public:
  Status open(const std::string& target) override;
  Status reveal(const std::filesystem::path& file) override;

  // Every call in order: "open <target>" or "reveal <path>".
  std::vector<std::string> calls() const;
  // The next call fails with this text (the opening program could not start).
  void fail_next(std::string error);

 private:
  Status record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> failure_;
};

}  // namespace platform::fake
