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
// three seconds of silence), with no other input: its thread's wake-ups over
// the hold, from its press to its release handled, against the floor: a
// listener in this process that does the least a hold of a long-press hotkey
// needs on X11 (`ReferenceListener`), holding its own key, in the same run
// and as long. `ratio` is the program's wake-ups over the reference's, with
// `goal` 1. Counters also give the program's listener over a hold of a key
// that binds nothing (the key events alone), its CPU time, and its idle
// rate (no key at all).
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
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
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

// The least a key listener on X11 does for one hold of a long-press hotkey,
// here Left Shift, on its own connection and thread ("reference-tap"): it
// wakes for the press; at the long-press instant (300 ms) it takes Escape and
// makes one round trip, which both answers the take and brings in a release
// already on its way; it wakes for the release and gives Escape back without
// waiting. Nothing else wakes it.
class ReferenceListener {
 public:
  static constexpr const char* kThreadName = "reference-tap";

  explicit ReferenceListener(const std::string& display)
      : display_(XOpenDisplay(display.c_str())), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int event = 0, error = 0, major = 2, minor = 1;
    if (display_ == nullptr || stop_fd_ < 0 || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      return;
    }
    hotkey_ = XKeysymToKeycode(display_, XK_Shift_L);
    escape_ = XKeysymToKeycode(display_, XK_Escape);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    thread_ = std::thread([this] { loop(); });
    ok_ = true;
  }
  ~ReferenceListener() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return ok_; }
  // Holds it made that reached their long-press instant and their release.
  int long_presses() const { return long_presses_.load(); }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::optional<SteadyTime> due;
    bool took = false;
    while (true) {
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int timeout = -1;
      if (due) {
        timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()).count()));
      }
      if (XPending(display_) == 0) {
        ::poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) return;
      }
      if (due && std::chrono::steady_clock::now() >= *due) {
        due.reset();
        XGrabKey(display_, escape_, 0, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        took = true;
      }
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.xcookie.type != GenericEvent || event.xcookie.extension != opcode_ ||
            !XGetEventData(display_, &event.xcookie)) {
          continue;
        }
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        const bool ours = raw->detail == hotkey_;
        const bool press = event.xcookie.evtype == XI_RawKeyPress;
        XFreeEventData(display_, &event.xcookie);
        if (!ours) continue;
        if (press && !due && !took) {
          due = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        } else if (!press) {
          if (took) {
            XUngrabKey(display_, escape_, 0, DefaultRootWindow(display_));
            XFlush(display_);
            ++long_presses_;
          }
          due.reset();
          took = false;
        }
      }
    }
  }

  Display* display_;
  int stop_fd_;
  int opcode_ = 0;
  KeyCode hotkey_ = 0, escape_ = 0;
  bool ok_ = false;
  std::atomic<int> long_presses_{0};
  std::thread thread_;
};

constexpr auto kSilentHold = std::chrono::seconds(3);

// A thread's use once it has gone quiet: unchanged for 100 ms, at most 3 s.
std::optional<ThreadUse> quiet_use(int pid, const std::string& name) {
  auto last = thread_use(pid, name);
  auto still_since = std::chrono::steady_clock::now();
  const auto bound = still_since + std::chrono::seconds(3);
  while (last && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto now = thread_use(pid, name);
    if (!now) return now;
    if (now->switches != last->switches) {
      still_since = std::chrono::steady_clock::now();
      last = now;
    } else if (std::chrono::steady_clock::now() - still_since >= std::chrono::milliseconds(100)) {
      break;
    }
  }
  return last;
}

// A thread's use once it has slept again after the wake that `before` came
// ahead of (a key event sent just after it), at most 1 s: the stretch ends
// with that event handled and before whatever comes of it later.
std::optional<ThreadUse> use_after_next_wake(int pid, const std::string& name, const ThreadUse& before) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto now = thread_use(pid, name);
  while (now && now->switches <= before.switches && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    now = thread_use(pid, name);
  }
  return now;
}

void KeyListenerWhileRecording(benchmark::State& state) {
  DictationDesktop desktop;
  if (auto error = desktop.start(DictationDesktop::base_config()); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  ReferenceListener reference(desktop.display());
  if (!reference.ok()) {
    state.SkipWithError("the reference listener could not watch the desktop's keys");
    return;
  }
  const int pid = desktop.program_pid(), own_pid = static_cast<int>(::getpid());
  const std::string tap = "keyboard-tap", ref = ReferenceListener::kThreadName;
  using Seconds = std::chrono::duration<double>;
  double idle_s = 0, idle_wakes = 0, idle_cpu = 0, keyed_wakes = 0, keyed_cpu = 0, ref_wakes = 0, ref_cpu = 0,
         held_s = 0, held_wakes = 0, held_cpu = 0;
  const auto missing = "the program has no key listener thread";
  // One hold of the hotkey, from before its press to its release handled.
  struct Hold {
    std::string error;
    double seconds = 0, wakes = 0, cpu_ms = 0;
  };
  auto measure_hold = [&] {
    Hold out;
    const auto before = quiet_use(pid, tap);
    const auto started = std::chrono::steady_clock::now();
    if (auto error = desktop.speak_holding(); !error.empty()) return Hold{error};
    // The user holds on in silence, as between two sentences.
    std::this_thread::sleep_for(kSilentHold);
    const auto last = thread_use(pid, tap);
    if (!before || !last) return Hold{missing};
    desktop.hold_hotkey(false);
    const auto after = use_after_next_wake(pid, tap, *last);
    out.seconds = Seconds(std::chrono::steady_clock::now() - started).count();
    if (auto error = desktop.wait_for_recognition(); !error.empty()) return Hold{error};
    if (!after) return Hold{missing};
    out.wakes = after->switches - before->switches;
    out.cpu_ms = after->cpu_ms - before->cpu_ms;
    return out;
  };
  // The first hold after a start also learns which states of Escape another
  // program (the window manager) holds, once for the listener's life: it is
  // measured apart, before the rows.
  const auto first = measure_hold();
  if (!first.error.empty()) {
    state.SkipWithError(first.error.c_str());
    return;
  }
  state.counters["wakeups_first_hold"] = first.wakes;
  // The floor's stretch as long as a hold.
  Seconds hold_length = Seconds(first.seconds);
  for (auto _ : state) {
    // No key at all, for the idle rate shown beside.
    auto before = quiet_use(pid, tap);
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto after = thread_use(pid, tap);
    if (!before || !after) {
      state.SkipWithError(missing);
      return;
    }
    idle_s += Seconds(std::chrono::steady_clock::now() - started).count();
    idle_wakes += after->switches - before->switches;
    idle_cpu += after->cpu_ms - before->cpu_ms;

    // The floor: the reference listener's hold of its key, as long as a
    // hold of the hotkey. The program's listener sees the same key events,
    // on a key that binds nothing, shown beside.
    before = quiet_use(pid, tap);
    auto ref_before = quiet_use(own_pid, ref);
    desktop.hold_unbound_key(true);
    std::this_thread::sleep_for(hold_length);
    auto last = thread_use(pid, tap);
    auto ref_last = thread_use(own_pid, ref);
    if (!before || !ref_before || !last || !ref_last) {
      state.SkipWithError(missing);
      return;
    }
    desktop.hold_unbound_key(false);
    after = use_after_next_wake(pid, tap, *last);
    auto ref_after = use_after_next_wake(own_pid, ref, *ref_last);
    if (!after || !ref_after) {
      state.SkipWithError(missing);
      return;
    }
    keyed_wakes += after->switches - before->switches;
    keyed_cpu += after->cpu_ms - before->cpu_ms;
    ref_wakes += ref_after->switches - ref_before->switches;
    ref_cpu += ref_after->cpu_ms - ref_before->cpu_ms;

    auto hold = measure_hold();
    if (!hold.error.empty()) {
      state.SkipWithError(hold.error.c_str());
      return;
    }
    hold_length = Seconds(hold.seconds);
    held_s += hold.seconds;
    held_wakes += hold.wakes;
    held_cpu += hold.cpu_ms;
    state.SetIterationTime(hold.seconds);
  }
  const double holds = static_cast<double>(state.iterations());
  auto per_s = [](double count, double seconds) { return seconds > 0 ? count / seconds : 0; };
  state.counters["wakeups_per_hold"] = held_wakes / holds;
  state.counters["wakeups_per_reference_hold"] = ref_wakes / holds;
  state.counters["wakeups_per_unbound_key_hold"] = keyed_wakes / holds;
  state.counters["wakeups_per_s_recording"] = per_s(held_wakes, held_s);
  state.counters["wakeups_per_s_idle"] = per_s(idle_wakes, idle_s);
  state.counters["cpu_ms_per_hold"] = held_cpu / holds;
  state.counters["cpu_ms_per_reference_hold"] = ref_cpu / holds;
  state.counters["cpu_ms_per_unbound_key_hold"] = keyed_cpu / holds;
  state.counters["cpu_ms_per_s_idle"] = per_s(idle_cpu, idle_s);
  // A floor that never reached its instant, or saw no key, measures nothing.
  if (reference.long_presses() < static_cast<int>(holds) || ref_wakes <= 0) {
    state.SkipWithError("the reference listener did not hold its key to the long-press instant");
    return;
  }
  state.counters["ratio"] = held_wakes / ref_wakes;
  state.counters["goal"] = 1.0;
}
BENCHMARK(KeyListenerWhileRecording)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
