#include "asr/kept_buffers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace {

using asr::KeptBuffers;
using asr::KeptFloats;
using asr::KeptLease;

struct Probe {
  static inline int made = 0;
  int trims = 0;
  std::vector<int> grown;
  Probe() { ++made; }
  void trim() { ++trims; }
};

// A recognition on a thread of its own finds what the last one grew; only a
// few workspaces are kept however many ran at once.
TEST(KeptBuffers, LeasesHandTheirWorkspacesOnAcrossThreadsUpToTheLimit) {
  KeptBuffers kept;
  {
    KeptLease<Probe> first = kept.workspace<Probe>();
    first->grown.assign(100, 1);
  }
  std::thread([&] {
    KeptLease<Probe> next = kept.workspace<Probe>();
    EXPECT_EQ(Probe::made, 1);
    EXPECT_EQ(next->grown.size(), 100u);
    EXPECT_EQ(next->trims, 1);
  }).join();

  // Six at once: the kept one and five new; four are kept when they end, so
  // six at once again make two new ones.
  const int before = Probe::made;
  const int six = static_cast<int>(asr::kKeptWorkspaces) + 2;
  auto run_at_once = [&kept, six] {
    std::vector<std::optional<KeptLease<Probe>>> leases(static_cast<std::size_t>(six));
    for (auto& lease : leases) lease.emplace(kept.workspace<Probe>());
  };
  run_at_once();
  EXPECT_EQ(Probe::made, before + six - 1);
  run_at_once();
  EXPECT_EQ(Probe::made, before + six - 1 + 2);

  // Another recogniser's buffers are its own.
  KeptBuffers other;
  KeptLease<Probe> elsewhere = other.workspace<Probe>();
  EXPECT_TRUE(elsewhere->grown.empty());
}

TEST(KeptBuffers, AVectorThatEndsLendsItsMemoryToTheNextOnAnyThread) {
  KeptBuffers kept;
  const float* memory = nullptr;
  std::thread([&] {
    KeptFloats wave = kept.floats(48013);
    EXPECT_EQ(wave.size(), 48013u);
    memory = wave.data();
  }).join();
  std::thread([&] {
    KeptFloats again = kept.floats(48013);
    EXPECT_EQ(again.size(), 48013u);
    EXPECT_EQ(again.data(), memory);
  }).join();
  KeptFloats adopted = std::vector<float>(3, 2.0f);
  EXPECT_EQ(adopted, (std::vector<float>{2.0f, 2.0f, 2.0f}));
}

}  // namespace
