// The recall page's list of episodes (the latest 200, with their events) in
// stores of 10, 100 and 1,000 episodes (twenty a day, ten captures each),
// against reading the files that hold what the page shows in the same run:
// the day files of the shown episodes and of their events, each read and
// every line read as its record. Goal: at most 1.5 times that floor, which
// leaves the days the page does not show out of the cost.
//
// Three calls: one like a reopened page (nothing changed since the last
// list), one like the first list after every day file changed (each file's
// times are set anew before it), and one like the first list after a
// start (what the process knew of the files dropped, the files untouched).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/fs_util.hpp"
#include "recall_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bench_recall;

constexpr std::size_t kShown = 200;
constexpr int kPerDay = 20;

Store& store(int episodes) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& s = stores[episodes];
  if (!s) {
    s = std::make_unique<Store>(episodes < kPerDay ? Shape{0, kPerDay, episodes}
                                                   : Shape{episodes / kPerDay - 1, kPerDay, kPerDay});
  }
  return *s;
}

// Reads what the page shows as plainly as it can be read: the files of the
// days of the latest kShown episodes, every line as its record.
std::size_t read_shown_days(const Store& s) {
  const int days = (std::min<int>(s.episodes(), kShown) + kPerDay - 1) / kPerDay;
  std::size_t records = 0;
  for (int d = 0; d < days; ++d) {
    const std::string date = tr::timeline::local_date_string(kToday - d * kDayMs);
    auto events = tr::timeline::read_event_file(tr::timeline::events_dir(s.dir()) / (date + ".jsonl"));
    records += events ? events->size() : 0;
    auto text = fs_util::read_file(tr::episodes::episodes_dir(s.dir()) / (date + ".jsonl"));
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      records += config::record::from_text<tr::episodes::StoredEpisode>(rest.substr(0, end)).has_value();
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return records;
}

void touch_every_day_file(const Store& s) {
  for (const fs::path& dir : {tr::timeline::events_dir(s.dir()), tr::episodes::episodes_dir(s.dir())}) {
    for (const auto& entry : fs::directory_iterator(dir)) ::utimensat(AT_FDCWD, entry.path().c_str(), nullptr, 0);
  }
}

enum class Call { Reopened, EveryFileChanged, AfterStart };

void run(benchmark::State& state, Call call) {
  Store& s = store(static_cast<int>(state.range(0)));
  std::vector<double> list_ms, floor_ms;
  std::size_t shown = 0;
  if (!tr::episodes::list_episodes(s.dir(), kShown)) {
    state.SkipWithError("the store does not list");
    return;
  }
  for (auto _ : state) {
    if (call == Call::EveryFileChanged) touch_every_day_file(s);
    if (call == Call::AfterStart) tr::note_store_cleared();
    auto start = std::chrono::steady_clock::now();
    auto listed = tr::episodes::list_episodes(s.dir(), kShown);
    const double list = ms_since(start);
    if (!listed) {
      state.SkipWithError(listed.error().c_str());
      return;
    }
    shown = listed->size();
    state.SetIterationTime(list / 1000);
    list_ms.push_back(list);

    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_shown_days(s));
    floor_ms.push_back(ms_since(start));
  }
  state.counters["list_ms"] = median(list_ms);
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["shown"] = static_cast<double>(shown);
  state.counters["days"] = static_cast<double>((s.episodes() + kPerDay - 1) / kPerDay);
  state.counters["ratio"] = median(list_ms) / median(floor_ms);
  state.counters["goal"] = 1.5;
}

void BM_PageListOfEpisodes(benchmark::State& state) { run(state, Call::Reopened); }
void BM_PageListOfEpisodesFirstCall(benchmark::State& state) { run(state, Call::EveryFileChanged); }
void BM_PageListOfEpisodesAfterStart(benchmark::State& state) { run(state, Call::AfterStart); }

BENCHMARK(BM_PageListOfEpisodes)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageListOfEpisodesFirstCall)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

BENCHMARK(BM_PageListOfEpisodesAfterStart)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
