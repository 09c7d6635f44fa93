// What a long typed text outside the keyboard layout costs the rest of the
// desktop, on a real desktop with the window manager (openbox): each spare
// key code the typing binds is a keyboard map change that every client takes
// in. Per 1,000 CJK characters (48 distinct, as Chinese prose has) dictated
// into a GTK entry, typed and pasted, the same text on a desktop of its own
// each: the keyboard map changes another client is told of, and the window
// manager's CPU time over the dictation. Counters: `ratio` (the window
// manager's CPU over a typed text, over that of the paste, measured in the
// same run) and `goal` (the ratio not to pass).
//
// Needs what the end-to-end tests need (Xvfb, openbox, PulseAudio, espeak-ng,
// sox, python3-gi); reports an error when something is missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "support/dictation_desktop.hpp"
#include "support/fake_speech.hpp"
#include "support/temp_dir.hpp"
#include "support/x_client.hpp"

namespace {

using test_support::DictationDesktop;

constexpr std::size_t kCharacters = 1000;

std::string cjk_text() {
  const std::string distinct =
      "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏闰余成岁律吕调阳云腾致雨露结为霜金生丽水玉出昆冈";
  std::string text;
  for (std::size_t i = 0; i < kCharacters; ++i) text += distinct.substr(((i * 7 + i / 48) % 48) * 3, 3);
  return text;
}

// The CPU time (user and system) process `pid` has used, in milliseconds.
std::optional<double> cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The fields after the command name, which is in parentheses.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

struct Cost {
  double wm_cpu_ms = 0;
  std::size_t map_changes = 0;
};

// One dictation of `text`, typed or pasted, on a desktop of its own.
std::optional<Cost> dictate(const std::string& text, bool typed, std::string& error) {
  test_support::FakeSpeechService speech({text});
  nlohmann::json config = DictationDesktop::base_config();
  speech.configure(config);
  config["use_direct_input"] = typed;
  DictationDesktop desktop;
  if (error = desktop.start(config); !error.empty()) return std::nullopt;
  const pid_t wm = desktop.window_manager_pid();
  if (wm <= 0) {
    error = "openbox is not installed";
    return std::nullopt;
  }
  test_support::XClient watcher(desktop.display());
  if (!watcher.watch_map_changes()) {
    error = "the X server has no XKB extension";
    return std::nullopt;
  }
  const auto before = cpu_ms(wm);
  if (error = desktop.dictate_briefly(); !error.empty()) return std::nullopt;
  auto records = [&] {
    auto file = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "transcriptions.json"), nullptr, false);
    return file.is_object() && file.contains("records") ? file["records"].size() : 0;
  };
  if (!desktop.wait_for([&] { return desktop.entry_text() == text; }) || !desktop.wait_for([&] { return records() == 1; })) {
    error = "the text did not arrive" + desktop.diagnostics();
    return std::nullopt;
  }
  const auto after = cpu_ms(wm);
  if (!before || !after) {
    error = "the window manager's CPU time could not be read";
    return std::nullopt;
  }
  return Cost{*after - *before, watcher.map_changes()};
}

void LongCjkTextTypedAgainstPasted(benchmark::State& state) {
  const std::string text = cjk_text();
  Cost typed_total, pasted_total;
  std::size_t runs = 0;
  for (auto _ : state) {
    std::string error;
    auto typed = dictate(text, true, error);
    auto pasted = typed ? dictate(text, false, error) : std::nullopt;
    if (!typed || !pasted) {
      state.SkipWithError(error.c_str());
      return;
    }
    typed_total.wm_cpu_ms += typed->wm_cpu_ms;
    typed_total.map_changes += typed->map_changes;
    pasted_total.wm_cpu_ms += pasted->wm_cpu_ms;
    pasted_total.map_changes += pasted->map_changes;
    ++runs;
    state.SetIterationTime(typed->wm_cpu_ms / 1000.0);
  }
  const double n = double(runs);
  state.counters["typed_map_changes"] = double(typed_total.map_changes) / n;
  state.counters["typed_wm_cpu_ms"] = typed_total.wm_cpu_ms / n;
  state.counters["pasted_map_changes"] = double(pasted_total.map_changes) / n;
  state.counters["pasted_wm_cpu_ms"] = pasted_total.wm_cpu_ms / n;
  // The clock ticks of /proc are 10 ms: a paste that cost the window manager
  // less counts as one tick.
  const double floor_ms = std::max(pasted_total.wm_cpu_ms / n, 1000.0 / double(::sysconf(_SC_CLK_TCK)));
  state.counters["ratio"] = typed_total.wm_cpu_ms / n / floor_ms;
  // A text binds at most 32 spare codes, whatever its length: a typed text
  // costs the window manager tens of pastes, where one that rebound a code for
  // every character it met again cost it a thousand and more.
  state.counters["goal"] = 100.0;
}
BENCHMARK(LongCjkTextTypedAgainstPasted)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
