// What the comparison around a shell command costs once the run has read its
// memory (a command that changed nothing, the run's second or later): a stat
// of each watched file, no text read again ("first_ms" is the run's first,
// which reads them all). Against the floor of a plain walk
// of the same folders that stats every entry, measured in the same run
// ("ratio" = comparison / floor, at most "goal"). The tree holds 40 notes of
// 4 KB, the two slots and 5 skills of two files, and the screen-recall
// pictures that are not compared.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/memory_watch.hpp"
#include "config/dir.hpp"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_MemoryWatchAroundACommand(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("plinva-memory-watch-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  // The program's data folder below a home of its own, never the user's.
  ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  const fs::path dir = *config::get_config_dir();
  const std::string body(4096, 'n');
  put(dir / "memory" / "style.md", "Keep answers short.\n");
  put(dir / "memory" / "dictionary.md", "Plinva\n");
  for (int i = 0; i < 40; ++i) put(dir / "memory" / "knowledge" / ("Note " + std::to_string(i) + ".md"), body);
  for (int i = 0; i < 5; ++i) {
    const fs::path skill = dir / "skills" / "voice_assistant" / ("skill-" + std::to_string(i));
    put(skill / "SKILL.md", "---\nname: skill\ndescription: demo\n---\n\nDo the thing.\n");
    put(skill / "run.sh", "echo run\n");
  }
  for (int i = 0; i < 200; ++i) put(dir / "memory" / ".total-recall" / "shots" / (std::to_string(i) + ".jpg"), body);

  // Files changed within the last two seconds are read again (a coarse
  // file-system clock can hide a second write): the tree settles first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  agent::types::ToolContext context;
  context.data_dir = dir;
  context.memory_seen = std::make_shared<agent::memory_watch::Seen>();
  auto first = std::chrono::steady_clock::now();
  (void)agent::memory_watch::settle(agent::memory_watch::take(context), context);
  const double first_ms = ms_since(first);

  double watch_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::size_t seen = 0;
    for (const fs::path& folder : {dir / "memory", dir / "memory" / "knowledge", dir / "skills" / "voice_assistant"}) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().string().find(".total-recall") != std::string::npos) continue;
        struct stat st{};
        seen += ::lstat(entry.path().c_str(), &st) == 0 ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(seen);
    floor_ms += ms_since(start);
    start = std::chrono::steady_clock::now();
    auto changes = agent::memory_watch::settle(agent::memory_watch::take(context), context);
    benchmark::DoNotOptimize(changes);
    watch_ms += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first_ms;
  state.counters["watch_ms"] = watch_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ratio"] = watch_ms / floor_ms;
  state.counters["goal"] = 3;
  fs::remove_all(home);
}
BENCHMARK(BM_MemoryWatchAroundACommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
