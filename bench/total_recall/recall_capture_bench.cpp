// One capture's work on the recall store, as the capture cycle does it: the
// event appended to its day, recorded in its episode, and the store's
// statistics the page is sent after it, in stores of 10, 100 and 1,000
// episodes against a store of 10 in the same run (the captures of the two
// taking turns; the row of 10 shows the noise of the comparison). Each
// store has today's ten episodes, the last one open, and whole days of
// eighteen before, each closed one with its learning run; every tenth
// capture changes activity, closing an episode. The screenshot files are
// left out: they cost the same in any store. Goal: a capture costs the same
// however old the store is, at most 1.2 times the capture in the store of 10.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "recall_store.hpp"

namespace {

using namespace bench_recall;

constexpr int kTodaysEpisodes = 10;
constexpr int kPerDay = 18;

std::unique_ptr<Store> store(int episodes) {
  return std::make_unique<Store>(Shape{(episodes - kTodaysEpisodes) / kPerDay, kPerDay, kTodaysEpisodes});
}

Status one_capture(Store& s) {
  const std::int64_t t = s.next_time();
  const auto event = capture(t, s.next_number());
  if (auto st = tr::timeline::append_event(s.dir(), event); !st) return st;
  if (auto update = tr::episodes::record_event(s.dir(), event); !update) return fail(update.error());
  const auto stats = tr::timeline::calculate_stats(s.dir(), t);
  if (!stats.errors.empty()) return fail(stats.errors.front());
  benchmark::DoNotOptimize(stats);
  return {};
}

void BM_OneCapturesStoreWork(benchmark::State& state) {
  // Each row its own pair, both taking the same captures: a day's files
  // grow with the day's captures, in any store.
  const auto base_store = store(10), grown_store = store(static_cast<int>(state.range(0)));
  Store& base = *base_store;
  Store& grown = *grown_store;
  // The first capture after a start reads what the statistics sum.
  for (Store* s : {&base, &grown}) {
    if (auto st = one_capture(*s); !st) {
      state.SkipWithError(st.error().c_str());
      return;
    }
  }
  std::vector<double> base_ms, grown_ms;
  bool grown_first = true;
  for (auto _ : state) {
    // Turn about: the second of two captures in a row finds the disk calmer.
    const std::array<Store*, 2> order = grown_first ? std::array{&grown, &base} : std::array{&base, &grown};
    std::array<double, 2> ms{};
    Status st;
    for (std::size_t i = 0; i < 2 && st; ++i) {
      const auto start = std::chrono::steady_clock::now();
      st = one_capture(*order[i]);
      ms[i] = ms_since(start);
    }
    const double g = grown_first ? ms[0] : ms[1], b = grown_first ? ms[1] : ms[0];
    if (!st) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    grown_first = !grown_first;
    state.SetIterationTime(g / 1000);
    grown_ms.push_back(g);
    base_ms.push_back(b);
  }
  state.counters["capture_ms"] = median(grown_ms);
  state.counters["floor_ms"] = median(base_ms);
  state.counters["episodes"] = static_cast<double>(grown.episodes());
  state.counters["ratio"] = median(grown_ms) / median(base_ms);
  state.counters["goal"] = 1.2;
}
BENCHMARK(BM_OneCapturesStoreWork)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace
