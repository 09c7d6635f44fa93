#include <benchmark/benchmark.h>
#include "config/history_records.hpp"
using namespace config;
static TranscriptionStore make(int n) {
  TranscriptionStore s{"1.0", {}};
  for (int i = 0; i < n; ++i) {
    TranscriptionRecord r;
    r.id = "0b8f4c2e-6a55-4a8e-9d3c-5e3f0c7a1b2d";
    r.text = "This is a typical dictated sentence of moderate length, maybe two lines of text in the history.";
    r.original_text = r.text; r.normalized_text = r.text;
    r.asr_provider = "local"; r.asr_model = "sensevoice-small"; r.asr_duration_ms = 420;
    r.timestamp = 1700000000 + i; r.audio_file = "recordings/1700000000_0b8f4c2e-6a55-4a8e-9d3c-5e3f0c7a1b2d.wav";
    r.duration_ms = 5321;
    r.focus_info = FocusInfo{"Firefox", std::nullopt, "/usr/bin/firefox", 1234u, 5678u, "Navigator", "A page"};
    s.records.push_back(r);
  }
  return s;
}
static void Parse(benchmark::State& st) {
  auto text = record::to_pretty(make(10000));
  st.counters["bytes"] = text.size();
  for (auto _ : st) { auto s = record::from_text<TranscriptionStore>(text); benchmark::DoNotOptimize(s); }
}
static void Write(benchmark::State& st) {
  auto s = make(10000);
  for (auto _ : st) { auto t = record::to_pretty(s); benchmark::DoNotOptimize(t); }
}
BENCHMARK(Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Unit(benchmark::kMillisecond);
