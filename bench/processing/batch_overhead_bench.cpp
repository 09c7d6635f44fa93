// What the batch path costs around recognition itself (sessions that answer
// at once): splitting into chunks, the chunk tasks and their limits, merging,
// the hand-off. Reported as time per second of audio for a 10 s recording
// (one piece) and a 5 min one (five chunks).
#include <benchmark/benchmark.h>

#include <memory>

#include "processing/batch.hpp"

using recording::RecordingApp;

namespace {

class InstantStream final : public asr::AsrStream {
 public:
  Status send_audio(std::span<const std::int16_t>) override { return {}; }
  Status flush() override { return {}; }
  Result<asr::AsrEvent> next_event(std::stop_token) override { return asr::AsrEvent::final_text("words"); }
  Status close() override { return {}; }
};

class InstantAdapter final : public asr::AsrAdapter {
 public:
  Result<asr::AsrStreamPtr> start_stream(const asr::AsrEngineConfig&) override {
    return std::make_unique<InstantStream>();
  }
};

// The hand-off counts what it was given.
struct CountingHandoff final : processing::ResultHandoff {
  mutable std::size_t chars = 0;
  void hand_off(const RecordingApp&, const asr::AsrEvent& e, const processing::Handoff&) const override {
    chars += e.as_final()->text.size();
  }
};

void BM_BatchOverhead(benchmark::State& state) {
  const auto secs = static_cast<std::size_t>(state.range(0));
  auto app = std::make_shared<RecordingApp>();
  CountingHandoff counted;
  processing::ProcessingHooks hooks;
  hooks.results = &counted;
  std::size_t& chars = counted.chars;
  auto adapter = std::make_shared<InstantAdapter>();
  const std::vector<std::int16_t> samples(secs * processing::kRecordingRate, 1000);
  for (auto _ : state) {
    processing::BatchInputs in;
    in.config.asr.provider = "local";
    in.samples = samples;  // the caller moves a recording in; the copy is part of the cost
    in.local = adapter;
    (void)processing::process_audio_data(app, hooks, std::move(in));
  }
  benchmark::DoNotOptimize(chars);
  state.counters["per_audio_second"] = benchmark::Counter(
      static_cast<double>(secs) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchOverhead)->Arg(10)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
