// The capture thread's cost during a dictation: a 6 s recording from a
// private PulseAudio server's microphone, at the fragment size the program
// uses (25 ms) and at the former 10 ms, in the same run. Counters per
// dictation: cpu_ms (this process, every thread: the client's capture thread
// does nearly all of it), wakeups (deliveries of audio), and frames.
// Needs PulseAudio; reports an error when no server can be started.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <variant>

#include "platform/linux/pulse_audio.hpp"
#include "support/pulse_server.hpp"

namespace {

using namespace std::chrono_literals;

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return 1000.0 * static_cast<double>(t.tv_sec) + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

test_support::PulseServer& server() {
  static test_support::PulseServer s("capture-bench");
  return s;
}

void Dictation6s(benchmark::State& state) {
  if (!server().ready()) {
    state.SkipWithError("no PulseAudio server can be started here");
    return;
  }
  platform::pulse::Options options;
  options.server = server().server();
  options.capture_fragment = std::chrono::milliseconds(state.range(0));
  auto host = platform::pulse::connect(options);
  auto device = host ? (*host)->default_input_device() : std::nullopt;
  if (!device) {
    state.SkipWithError("no microphone on the private server");
    return;
  }
  const platform::InputConfig config{.channels = 1, .sample_rate = 48000, .format = platform::SampleFormat::F32};
  std::atomic<std::size_t> wakeups = 0, frames = 0;
  std::atomic<float> level = 0;
  double spent = 0;
  for (auto _ : state) {
    const std::size_t wakeups_before = wakeups, frames_before = frames;
    const double before = cpu_ms();
    {
      auto stream = (*host)->build_input_stream(
          *device, config,
          [&](const platform::InputBuffer& buffer) {
            // What the recording does with each delivery, in cost: one pass
            // over the samples (the level meter's sum of squares).
            std::visit(
                [&](auto samples) {
                  float sum = 0;
                  for (auto s : samples) sum += static_cast<float>(s) * static_cast<float>(s);
                  level = samples.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(samples.size()));
                  frames += samples.size();
                },
                buffer);
            ++wakeups;
          },
          [](const platform::StreamError&) {});
      if (!stream || !(*stream)->play()) {
        state.SkipWithError("the capture stream could not be opened");
        return;
      }
      std::this_thread::sleep_for(6s);  // the dictation itself: real audio takes real time
    }
    spent += cpu_ms() - before;
    state.counters["wakeups"] = static_cast<double>(wakeups - wakeups_before);
    state.counters["frames"] = static_cast<double>(frames - frames_before);
  }
  state.counters["cpu_ms"] = spent / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(level.load());
}
BENCHMARK(Dictation6s)->Arg(10)->Arg(25)->Arg(10)->Arg(25)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
