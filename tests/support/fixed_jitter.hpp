#pragma once
// Retry waits with a fixed share in place of their random part, so that a
// test knows each wait exactly.
#include <algorithm>
#include <cstdint>

#include "agent/llm_client.hpp"

namespace test_support {

class FixedJitter final : public agent::llm_client::Jitter {
 public:
  explicit FixedJitter(std::uint64_t share = 0) : share_(share) {}
  std::uint64_t draw(std::uint64_t max) const override { return std::min(max, share_); }

 private:
  std::uint64_t share_;
};

// No random part at all.
inline const FixedJitter kNoJitter;

}  // namespace test_support
