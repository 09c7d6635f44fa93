// The chat's event splitter on a streamed body that never ends a frame, fed
// in 16 KB pieces up to the 32 MB cap of an answer: its time against the
// floor of holding the same bytes (appending the pieces), measured in the
// same run. A splitter that searched its whole buffer again for every piece
// would grow with the square of the body. Goal: at most 4 times the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "chat/streaming.hpp"
#include "net/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace streaming = chat::streaming;

constexpr std::size_t kPiece = 16 * 1024;
constexpr double kGoal = 4.0;

void BM_FrameThatNeverEnds(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  const std::string piece = "data: " + std::string(kPiece - 7, 'x') + "\n";
  double floor_s = 0;
  double split_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string held;
    for (std::size_t fed = 0; fed < body; fed += piece.size()) held.append(piece);
    benchmark::DoNotOptimize(held.data());
    auto held_at = Clock::now();
    streaming::SseBuffer buffer;
    for (std::size_t fed = 0; fed < body; fed += piece.size()) {
      auto batch = streaming::parse_sse_bytes(buffer, piece);
      benchmark::DoNotOptimize(batch.events.data());
    }
    auto split_at = Clock::now();
    floor_s += std::chrono::duration<double>(held_at - start).count();
    split_s += std::chrono::duration<double>(split_at - held_at).count();
  }
  state.counters["ratio"] = split_s / floor_s;
  state.counters["goal"] = kGoal;
  state.counters["body_mb"] = static_cast<double>(body) / (1 << 20);
}
BENCHMARK(BM_FrameThatNeverEnds)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Arg(static_cast<std::int64_t>(net::kDefaultMaxBodyBytes))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
