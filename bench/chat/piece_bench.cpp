// One streamed piece of a reply to its event on the desktop shell: the turn's
// "assistant_delta" (the whole text so far) from the runner's emitter to the
// script queued for the page on the GTK shell's main loop, for every piece of
// replies of 10 to 3,000 pieces of 20 bytes (a reply of 60 KB), against one
// serialisation of the same event in the same run. Goal: at most 1.5 times
// that floor.
//
// Needs Xvfb; reports an error when it is missing.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <memory>
#include <string>

#include "chat/conversation.hpp"
#include "chat/runner.hpp"
#include "chat/types.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using bench_chat::ms_since;
namespace types = chat::types;

std::string reply_text(std::size_t bytes) {
  return bench_chat::repeat_to("1. **Ask Mia** about the release date (确认发布时间).\n"
                               "2. Check the `build.sh` output:\n```sh\n./build.sh --release \"$TARGET\"\n```\n",
                               bytes);
}

// The pieces' ends: every 20 bytes, moved forward to a character's start.
std::vector<std::size_t> piece_ends(const std::string& text, std::size_t pieces) {
  std::vector<std::size_t> ends;
  for (std::size_t k = 1; k <= pieces; ++k) {
    std::size_t end = std::min(text.size(), k * 20);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ends.push_back(end);
  }
  return ends;
}

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// One private desktop and one shell for the whole run: GTK cannot open a
// second display once its first one has gone.
struct Desktop {
  Desktop() : session(dir.path(), {}) {
    if (!session.ok()) {
      error = session.skip_reason() + session.error();
      return;
    }
    session.enter();
    int argc = 1;
    char name[] = "plinva";
    char* args[] = {name, nullptr};
    char** argv = args;
    auto created = platform::gtk::GtkShell::create(argc, argv, runtime);
    if (!created) {
      error = created.error();
      return;
    }
    shell = std::move(*created);
    // The loop's first sources and the writer's first allocations.
    for (int i = 0; i < 100; ++i) {
      chat::runner::emit_event(shell.get(), types::ChatEvent{types::AssistantDelta{"warm"}});
      drain_main_loop();
    }
  }
  test_support::TempDir dir;
  test_support::DesktopSession session;
  rt::SystemClock clock;
  rt::Runtime runtime{clock};
  std::unique_ptr<platform::gtk::GtkShell> shell;
  std::string error;
};

void BM_StreamedPieceToItsEvent(benchmark::State& state) {
  static Desktop desktop;
  if (!desktop.shell) {
    state.SkipWithError(desktop.error.c_str());
    return;
  }
  platform::gtk::GtkShell* shell = desktop.shell.get();
  const auto pieces = static_cast<std::size_t>(state.range(0));
  const std::string text = reply_text(pieces * 20);
  const auto ends = piece_ends(text, pieces);
  double path_ms = 0, floor_ms = 0, last_ms = 0, last_floor_ms = 0;
  for (auto _ : state) {
    double reply_ms = 0;
    for (std::size_t end : ends) {
      const std::string so_far = text.substr(0, end);
      // As the turn sends it: the text so far handed over by the stream.
      auto start = std::chrono::steady_clock::now();
      chat::runner::emit_event(shell, types::ChatEvent{types::AssistantDelta{so_far}});
      last_ms = ms_since(start);
      reply_ms += last_ms;
      drain_main_loop();

      types::ChatEvent event{types::AssistantDelta{so_far}};
      start = std::chrono::steady_clock::now();
      std::string once = types::write_event(event);
      last_floor_ms = ms_since(start);
      floor_ms += last_floor_ms;
      benchmark::DoNotOptimize(once);
    }
    path_ms += reply_ms;
    state.SetIterationTime(reply_ms / 1000);
  }
  const auto n = static_cast<double>(state.iterations() * pieces);
  state.counters["piece_ms"] = path_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["last_piece_ms"] = last_ms;
  state.counters["last_floor_ms"] = last_floor_ms;
  state.counters["ratio"] = path_ms / floor_ms;
  state.counters["goal"] = 1.5;
}
// As many pieces in each, about 6,000 (a small reply's events are tiny:
// there the hand-over to the main loop weighs as much as the writing).
BENCHMARK(BM_StreamedPieceToItsEvent)->Arg(10)->Iterations(600)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedPieceToItsEvent)->Arg(100)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedPieceToItsEvent)->Arg(1000)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedPieceToItsEvent)->Arg(3000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
