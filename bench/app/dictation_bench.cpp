// The program's own share of a dictation, on a real desktop: the time from the
// hotkey's release to the text in another application's entry, minus the
// recognition time the program measured (kept in the history record). What
// remains is the capture's stop, the hand-off and the insertion. Goal: at
// most 50 ms. Rows: insertion by paste (the default) and by typed keys.
//
// Typing against `xdotool type --delay 0`, in the same run on the same desktop:
// for each, the time from the first key press the X server takes from it (as
// another client on the server sees it) to the whole text in the target, each
// the median of the runs, alternately. Rows: 30 and 2,000 characters into a
// GTK entry, 2,000 into xterm. Counters: `ratio` (the program's time over
// xdotool's) and `goal` (1.0, the ratio not to pass).
//
// The key listener while the user holds the hotkey and speaks (the clip, then
// three seconds of silence), with no other input: its thread's wake-ups and
// CPU time per second of recording, against the same thread of the same
// program in the same run over a stretch as long as the hold, right before
// it, with the key events of a hold and nothing recording: a key that binds
// nothing pressed at its start and let go at its end, as the hotkey is. The
// floor is that stretch's rate; `ratio` is the recording's rate over it,
// with `goal` 1. Counters also give the wake-ups of one whole hold and the
// idle rate (no key at all).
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
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include "support/desktop_session.hpp"
#include "support/dictation_desktop.hpp"
#include "support/fake_speech.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (Status, None) clash with the program's names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <mutex>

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

using SteadyTime = std::chrono::steady_clock::time_point;

// When the X server took each key press, whoever sent it, as a plain client
// on its own connection sees it: the outside event both typists are timed
// from. Its thread ends with it.
class KeyPressWatch {
 public:
  explicit KeyPressWatch(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    int event = 0, error = 0, major = 2, minor = 1;
    if (display_ == nullptr || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    ok_ = true;
  }
  ~KeyPressWatch() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return ok_; }
  // The first press the server took after `after`.
  std::optional<SteadyTime> first_after(SteadyTime after) {
    std::lock_guard lock(mutex_);
    for (auto t : presses_) {
      if (t > after) return t;
    }
    return std::nullopt;
  }

 private:
  void loop(std::stop_token stop) {
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    while (!stop.stop_requested()) {
      // The timeout only lets the stop be seen.
      if (XPending(display_) == 0 && ::poll(&fd, 1, 20) <= 0) continue;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        const auto now = std::chrono::steady_clock::now();
        if (event.xcookie.type == GenericEvent && event.xcookie.extension == opcode_ &&
            event.xcookie.evtype == XI_RawKeyPress) {
          std::lock_guard lock(mutex_);
          presses_.push_back(now);
        }
      }
    }
  }

  Display* display_;
  int opcode_ = 0;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<SteadyTime> presses_;
  std::jthread thread_;
};

double ms_between(SteadyTime from, SteadyTime to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

void TypingAgainstXdotool(benchmark::State& state) {
  const auto characters = static_cast<std::size_t>(state.range(0));
  const auto target = state.range(1) == 1 ? DictationDesktop::Target::XTerm : DictationDesktop::Target::GtkEntry;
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
  KeyPressWatch presses(desktop.display());
  if (!presses.ok()) {
    state.SkipWithError("the desktop's key presses cannot be watched");
    return;
  }
  // Both typists are timed from the first key the server takes from them to
  // the whole text in the target: what comes before (a recognition, a
  // process start) is neither's typing.
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    if (!desktop.set_entry_text("")) {
      state.SkipWithError("the target was not cleared");
      return;
    }
    if (auto error = desktop.dictate_briefly(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const SteadyTime released = desktop.released_at();
    SteadyTime arrived;
    bool ok = desktop.wait_for([&] {
      if (desktop.entry_text() != text) return false;
      arrived = std::chrono::steady_clock::now();
      return true;
    });
    const auto began = presses.first_after(released);
    if (!ok || !began) {
      state.SkipWithError(("the typed text did not arrive" + desktop.diagnostics()).c_str());
      return;
    }
    ours.push_back(ms_between(*began, arrived));
    state.SetIterationTime(ms_between(*began, arrived) / 1000.0);

    if (!desktop.set_entry_text("")) {
      state.SkipWithError("the target was not cleared");
      return;
    }
    const SteadyTime spawned = std::chrono::steady_clock::now();
    if (desktop.run_on_desktop({*xdotool, "type", "--delay", "0", text}) != 0) {
      state.SkipWithError("xdotool type failed");
      return;
    }
    if (!desktop.wait_for([&] {
          if (desktop.entry_text() != text) return false;
          arrived = std::chrono::steady_clock::now();
          return true;
        })) {
      state.SkipWithError("the text xdotool typed did not arrive");
      return;
    }
    const auto typed = presses.first_after(spawned);
    if (!typed) {
      state.SkipWithError("the server took no key from xdotool");
      return;
    }
    theirs.push_back(ms_between(*typed, arrived));
  }
  const double program_ms = median(ours), xdotool_ms = median(theirs);
  state.counters["program_ms"] = program_ms;
  state.counters["xdotool_ms"] = xdotool_ms;
  state.counters["ratio"] = xdotool_ms > 0 ? program_ms / xdotool_ms : 0.0;
  state.counters["goal"] = 1.0;
}
BENCHMARK(TypingAgainstXdotool)
    ->ArgNames({"characters", "xterm"})
    ->Args({30, 0})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// What the kernel counts of one thread: its context switches (each a wake-up
// once it sleeps) and its time on a CPU.
struct ThreadUse {
  double switches = 0;
  double cpu_ms = 0;
};

std::optional<ThreadUse> thread_use(int pid, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    ThreadUse use;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        use.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
    double on_cpu_ns = 0;
    std::ifstream(task.path() / "schedstat") >> on_cpu_ns;
    use.cpu_ms = on_cpu_ns / 1e6;
    return use;
  }
  return std::nullopt;
}

constexpr auto kSilentHold = std::chrono::seconds(3);

void KeyListenerWhileRecording(benchmark::State& state) {
  DictationDesktop desktop;
  if (auto error = desktop.start(DictationDesktop::base_config()); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int pid = desktop.program_pid();
  const std::string tap = "keyboard-tap";
  using Seconds = std::chrono::duration<double>;
  double idle_s = 0, idle_wakes = 0, idle_cpu = 0, keyed_s = 0, keyed_wakes = 0, keyed_cpu = 0, held_s = 0,
         held_wakes = 0, held_cpu = 0;
  // The floor's stretch as long as a hold: the first hold's length, until
  // one is measured the clip and the silence after it.
  Seconds hold_length = kSilentHold + std::chrono::seconds(2);
  for (auto _ : state) {
    // No key at all, for the idle rate shown beside.
    auto before = thread_use(pid, tap);
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto after = thread_use(pid, tap);
    if (!before || !after) {
      state.SkipWithError("the program has no key listener thread");
      return;
    }
    idle_s += Seconds(std::chrono::steady_clock::now() - started).count();
    idle_wakes += after->switches - before->switches;
    idle_cpu += after->cpu_ms - before->cpu_ms;

    // The floor: a hold's key events on a key that binds nothing.
    before = thread_use(pid, tap);
    started = std::chrono::steady_clock::now();
    desktop.hold_unbound_key(true);
    std::this_thread::sleep_for(hold_length);
    desktop.hold_unbound_key(false);
    after = thread_use(pid, tap);
    if (!before || !after) {
      state.SkipWithError("the program has no key listener thread");
      return;
    }
    keyed_s += Seconds(std::chrono::steady_clock::now() - started).count();
    keyed_wakes += after->switches - before->switches;
    keyed_cpu += after->cpu_ms - before->cpu_ms;

    before = thread_use(pid, tap);
    started = std::chrono::steady_clock::now();
    if (auto error = desktop.speak_holding(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    // The user holds on in silence, as between two sentences.
    std::this_thread::sleep_for(kSilentHold);
    desktop.hold_hotkey(false);
    after = thread_use(pid, tap);
    const auto held = Seconds(std::chrono::steady_clock::now() - started).count();
    if (auto error = desktop.wait_for_recognition(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (!before || !after) {
      state.SkipWithError("the program has no key listener thread");
      return;
    }
    hold_length = Seconds(held);
    held_s += held;
    held_wakes += after->switches - before->switches;
    held_cpu += after->cpu_ms - before->cpu_ms;
    state.SetIterationTime(held);
  }
  auto per_s = [](double count, double seconds) { return seconds > 0 ? count / seconds : 0; };
  const double held_rate = per_s(held_wakes, held_s), floor_rate = per_s(keyed_wakes, keyed_s);
  state.counters["wakeups_per_s_recording"] = held_rate;
  state.counters["wakeups_per_s_floor"] = floor_rate;
  state.counters["wakeups_per_s_idle"] = per_s(idle_wakes, idle_s);
  state.counters["cpu_ms_per_s_recording"] = per_s(held_cpu, held_s);
  state.counters["cpu_ms_per_s_floor"] = per_s(keyed_cpu, keyed_s);
  state.counters["cpu_ms_per_s_idle"] = per_s(idle_cpu, idle_s);
  state.counters["wakeups_per_hold"] = held_wakes / static_cast<double>(state.iterations());
  state.counters["wakeups_per_floor_stretch"] = keyed_wakes / static_cast<double>(state.iterations());
  // The listener takes every key event: a floor without a wake-up is a
  // listener that saw none of the floor's keys, which measures nothing.
  if (keyed_wakes <= 0) {
    state.SkipWithError("the key listener did not wake for the floor's key events");
    return;
  }
  state.counters["ratio"] = held_rate / floor_rate;
  state.counters["goal"] = 1.0;
}
BENCHMARK(KeyListenerWhileRecording)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
