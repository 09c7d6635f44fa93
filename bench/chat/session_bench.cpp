// Saving the conversation after a step of a turn (a reply or a tool result
// appended), at 10, 100 and 1,000 messages, against the same bytes written,
// synced and renamed over the file in the same run. Goal: at most 1.3 times
// that floor.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/fs_util.hpp"
#include "chat/conversation.hpp"
#include "chat/session.hpp"

namespace {

namespace fs = std::filesystem;
using bench_chat::ms_since;

void BM_SaveAfterAStep(benchmark::State& state) {
  static bench_chat::DataDir data;
  const auto messages = static_cast<std::uint64_t>(state.range(0));
  const fs::path file = chat::session::session_path(data.dir());
  const chat::types::ChatSession stored = bench_chat::conversation(messages);
  std::vector<double> step_ms, floor_ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The conversation as the turn holds it after its earlier steps.
    chat::session::Conversation conversation(data.dir(), stored);
    if (auto saved = conversation.save(); !saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    auto saved = conversation.append(bench_chat::message(messages), stored.updated_at + 1);
    const double step = ms_since(start);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
    state.SetIterationTime(step / 1000);
    step_ms.push_back(step);

    // The floor: the very bytes of the file, written, synced and renamed.
    auto text = fs_util::read_file(file);
    bytes = text->size();
    start = std::chrono::steady_clock::now();
    auto written = fs_util::atomic_write(file, *text, fs_util::kPrivateFileMode);
    floor_ms.push_back(ms_since(start));
    if (!written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
  }
  // Medians: a sync to disk on a shared machine now and then takes many
  // times its usual time.
  state.counters["step_ms"] = bench_chat::median(step_ms);
  state.counters["floor_ms"] = bench_chat::median(floor_ms);
  state.counters["kb"] = static_cast<double>(bytes) / 1024;
  state.counters["ratio"] = bench_chat::median(step_ms) / bench_chat::median(floor_ms);
  state.counters["goal"] = 1.3;
}
BENCHMARK(BM_SaveAfterAStep)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
