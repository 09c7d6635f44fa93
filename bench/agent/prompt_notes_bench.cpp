// The system prompts with 40 knowledge notes (the voice assistant's and the
// chat's), each as a run of the program builds it, every file read through
// the read policy, against the floor of the same files read and parsed in the
// same run without the policy's checks: the folders listed, each note read
// whole and its header and attachments parsed, About Me and the FAQ projected
// for the model, the style and dictionary read, the skills loaded. Counters:
// medians; "ratio" = prompt / floor, at most "goal".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/context.hpp"
#include "agent/read_policy.hpp"
#include "base/fs_util.hpp"
#include "chat/context.hpp"
#include "config/dir.hpp"
#include "config/skills/storage.hpp"
#include "memory/assets.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"
#include "support/memory_notes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every file the prompts read, read and parsed as they are, without checks.
std::size_t floor_read(const fs::path& dir) {
  std::size_t bytes = config::skills::storage::load_all_skills().size();
  for (const auto& folder : {dir / "memory" / "knowledge", dir / "memory"}) {
    std::vector<fs::path> notes;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (memory::storage::is_note_markdown_file(it->path()) && fs::is_regular_file(it->symlink_status(type_ec))) {
        notes.push_back(it->path());
      }
    }
    std::sort(notes.begin(), notes.end());
    for (const auto& note : notes) {
      auto text = fs_util::read_file(note);
      if (!text) continue;
      auto [front, body] = memory::parser::parse_frontmatter_full(*text);
      bytes += agent::context::extract_knowledge_attachments(body).size() + front.description.value_or("").size();
      if (memory::storage::always_loaded_knowledge_role(note.stem().string())) {
        bytes += memory::assets::project_knowledge_markdown_for_model(body).size();
      }
    }
  }
  for (const char* slot : {"style.md", "dictionary.md"}) bytes += fs_util::read_file(dir / "memory" / slot)->size();
  return bytes;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class Build>
void prompt_against_floor(benchmark::State& state, Build build) {
  static bench_notes::Scene scene;
  std::vector<double> prompt_ms, floor_ms;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(build(scene.dir()));
    const double taken = ms_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(floor_read(scene.dir()));
    floor_ms.push_back(ms_since(start));
    prompt_ms.push_back(taken);
    state.SetIterationTime(taken / 1000);
  }
  state.counters["prompt_ms"] = median(prompt_ms);
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["ratio"] = median(prompt_ms) / median(floor_ms);
  state.counters["goal"] = 1.5;
}

// Each prompt as a service builds it for its runs: the places its keeper
// kept from the run before, looked at again.
void BM_AssistantPromptWith40Notes(benchmark::State& state) {
  agent::read_policy::Keeper keeper;
  prompt_against_floor(state, [&keeper](const fs::path& dir) {
    return agent::context::build_system_prompt_with_runtime_context(
        *keeper.get(dir), std::nullopt, agent::context::ScreenContextStatus::NoScreenshot, std::nullopt,
        std::chrono::system_clock::time_point{});
  });
}
BENCHMARK(BM_AssistantPromptWith40Notes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ChatPromptWith40Notes(benchmark::State& state) {
  agent::read_policy::Keeper keeper;
  prompt_against_floor(state, [&keeper](const fs::path& dir) { return chat::context::build(*keeper.get(dir)).joined(); });
}
BENCHMARK(BM_ChatPromptWith40Notes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
