// The program's own share of a dictation, on a real desktop: the time from the
// hotkey's release to the text in another application's entry, minus the
// recognition time the program measured (kept in the history record). What
// remains is the capture's stop, the hand-off and the insertion. Goal: at
// most 50 ms. Rows: insertion by paste (the default) and by typed keys.
//
// Typing against `xdotool type --delay 0`, in the same run on the same desktop:
// the time from the program's start of a typed insertion (its own log line)
// to the whole text in the target, against the time from xdotool's start to
// the same text there, each the median of the runs, alternately. Rows: 30
// characters into a GTK entry, 2,000 into xterm. Counters: `ratio` (the
// program's time over xdotool's) and `goal` (1.0, the ratio not to pass).
//
// Needs what the end-to-end tests need (Xvfb, PulseAudio, espeak-ng, sox,
// python3-gi); reports an error when something is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/dictation_desktop.hpp"
#include "support/fake_speech.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::DictationDesktop;

std::optional<std::uint64_t> newest_asr_ms(const DictationDesktop& desktop, std::size_t records) {
  auto file = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "transcriptions.json"), nullptr, false);
  if (!file.is_object() || !file.contains("records")) return std::nullopt;
  const auto& history = file["records"];
  if (!history.is_array() || history.size() < records) return std::nullopt;
  const auto& steps = history[0];
  if (!steps.contains("asr_duration_ms") || !steps["asr_duration_ms"].is_number()) return std::nullopt;
  return steps["asr_duration_ms"].get<std::uint64_t>();
}

void ReleaseToTextMinusRecognition(benchmark::State& state) {
  const bool typed = state.range(0) == 1;
  DictationDesktop desktop;
  nlohmann::json config = DictationDesktop::base_config();
  if (typed) config["use_direct_input"] = true;
  if (auto error = desktop.start(config); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string idle = "event main recording-status-changed \"idle\"";
  std::size_t done = 0;
  double total_ms = 0;
  double xdotool_ms = 0;
  std::size_t xdotool_runs = 0;
  const auto xdotool = typed ? test_support::find_program("xdotool") : std::nullopt;
  for (auto _ : state) {
    if (!desktop.set_entry_text("")) {
      state.SkipWithError("the helper did not clear its entry");
      return;
    }
    const std::size_t idle_before = desktop.count_probe_lines(idle);
    if (auto error = desktop.dictate(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::chrono::steady_clock::time_point arrived;
    bool ok = desktop.wait_for([&] {
      if (desktop.entry_text() != "hello world") return false;
      arrived = std::chrono::steady_clock::now();
      return true;
    });
    std::optional<std::uint64_t> asr_ms;
    ok = ok && desktop.wait_for([&] { return (asr_ms = newest_asr_ms(desktop, done + 1)).has_value(); });
    // The next dictation starts from idle.
    ok = ok && desktop.wait_for([&] { return desktop.count_probe_lines(idle) > idle_before; });
    if (!ok) {
      state.SkipWithError(("the text did not arrive" + desktop.diagnostics()).c_str());
      return;
    }
    ++done;
    const double ms =
        std::chrono::duration<double, std::milli>(arrived - desktop.released_at()).count() - double(*asr_ms);
    total_ms += ms;
    state.SetIterationTime(ms / 1000.0);
    if (xdotool) {
      // The baseline, interleaved with the dictations on the same desktop.
      if (!desktop.set_entry_text("")) {
        state.SkipWithError("the helper did not clear its entry");
        return;
      }
      const auto started = std::chrono::steady_clock::now();
      if (desktop.run_on_desktop({*xdotool, "type", "hello world"}) != 0) {
        state.SkipWithError("xdotool type failed");
        return;
      }
      if (!desktop.wait_for([&] {
            if (desktop.entry_text() != "hello world") return false;
            arrived = std::chrono::steady_clock::now();
            return true;
          })) {
        state.SkipWithError("the text xdotool typed did not arrive");
        return;
      }
      xdotool_ms += std::chrono::duration<double, std::milli>(arrived - started).count();
      ++xdotool_runs;
    }
  }
  state.counters["own_ms_mean"] = done ? total_ms / double(done) : 0.0;
  if (xdotool_runs) state.counters["xdotool_type_ms_mean"] = xdotool_ms / double(xdotool_runs);
  if (typed && !xdotool) std::fprintf(stderr, "xdotool is not installed: no typing baseline\n");
  // Where the time went: the program's own timed steps of the last dictation.
  if (std::getenv("PLINVA_BENCH_STEPS") != nullptr) {
    std::istringstream log(desktop.program_log());
    for (std::string line; std::getline(log, line);) {
      for (const char* step : {"Stopping PressHold", "Recording stopped", "[Audio] Stopped", "[Recording] Processing",
                               "[Dictation]", "Saved transcription"}) {
        if (line.find(step) != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
  }
}
BENCHMARK(ReleaseToTextMinusRecognition)
    ->ArgName("typed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Plain words only: a text the program's rules leave as it is, typed
// without spare key codes on a US layout.
std::string text_of(std::size_t characters) {
  const std::string sentence = "typing goes as fast as the target takes it and no slower than xdotool ";
  std::string text;
  while (text.size() < characters) text += sentence;
  text.resize(characters);
  if (text.back() == ' ') text.back() = 'x';
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void TypingAgainstXdotool(benchmark::State& state) {
  const auto characters = static_cast<std::size_t>(state.range(0));
  const auto target = characters <= 100 ? DictationDesktop::Target::GtkEntry : DictationDesktop::Target::XTerm;
  const auto xdotool = test_support::find_program("xdotool");
  if (!xdotool) {
    state.SkipWithError("xdotool is not installed (scripts/setup.sh installs it)");
    return;
  }
  const std::string text = text_of(characters);
  test_support::FakeSpeechService speech({text});
  nlohmann::json config = DictationDesktop::base_config();
  speech.configure(config);
  config["use_direct_input"] = true;
  DictationDesktop desktop;
  if (auto error = desktop.start(config, target); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string typing = "[Input] Typing ";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    if (!desktop.set_entry_text("")) {
      state.SkipWithError("the target was not cleared");
      return;
    }
    const std::size_t before = desktop.program_log().size();
    if (auto error = desktop.dictate_briefly(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::int64_t arrived = 0;
    bool ok = desktop.wait_for([&] {
      if (desktop.entry_text() != text) return false;
      arrived = now_ms();
      return true;
    });
    const auto began = desktop.last_logged_ms(typing);
    if (!ok || !began || desktop.program_log().size() <= before) {
      state.SkipWithError(("the typed text did not arrive" + desktop.diagnostics()).c_str());
      return;
    }
    ours.push_back(static_cast<double>(arrived - *began));
    state.SetIterationTime(static_cast<double>(arrived - *began) / 1000.0);

    if (!desktop.set_entry_text("")) {
      state.SkipWithError("the target was not cleared");
      return;
    }
    const std::int64_t started = now_ms();
    if (desktop.run_on_desktop({*xdotool, "type", "--delay", "0", text}) != 0) {
      state.SkipWithError("xdotool type failed");
      return;
    }
    if (!desktop.wait_for([&] {
          if (desktop.entry_text() != text) return false;
          arrived = now_ms();
          return true;
        })) {
      state.SkipWithError("the text xdotool typed did not arrive");
      return;
    }
    theirs.push_back(static_cast<double>(arrived - started));
  }
  const double program_ms = median(ours), xdotool_ms = median(theirs);
  state.counters["program_ms"] = program_ms;
  state.counters["xdotool_ms"] = xdotool_ms;
  state.counters["ratio"] = xdotool_ms > 0 ? program_ms / xdotool_ms : 0.0;
  state.counters["goal"] = 1.0;
}
BENCHMARK(TypingAgainstXdotool)
    ->ArgName("characters")
    ->Arg(30)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
