// A change to a history of 10,000 records: saving a new record (against
// writing and syncing its bytes), updating one, finalising a processing
// record (each with its full sync to disk), and the first read of such a
// history after a start. Goal: under 50 ms per change.
//
// The history page's list of such a history, through the command layer as the
// page calls it: each call against the floor of reading the file's bytes once,
// measured in the same run ("ratio" = list / floor, "goal" 1.3), as the
// history last read or wrote it and after two saves with no list between.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs_util.hpp"
#include "commands/dispatch.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/history_records.hpp"
#include "config/record.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"
#include "platform/shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = transcription_storage;

constexpr int kRecords = 10000;

config::TranscriptionRecord typical(int i) {
  config::TranscriptionRecord r;
  r.id = "0b8f4c2e-6a55-4a8e-9d3c-" + std::to_string(100000000000 + i);
  r.text = "This is a typical dictated sentence of moderate length, about two lines in the history list.";
  r.original_text = r.text;
  r.normalized_text = r.text;
  r.asr_provider = "local";
  r.asr_model = "sensevoice-small";
  r.asr_duration_ms = 420;
  r.timestamp = 1700000000 + i;
  r.audio_file = "recordings/1700000000_" + r.id + ".wav";
  r.duration_ms = 5321;
  r.focus_info = config::FocusInfo{"Firefox", std::nullopt, "/usr/bin/firefox", 1234u, 5678u, "Navigator", "A page"};
  return r;
}

// A private data directory on the machine's disk holding a history of
// kRecords records, and the program's history of it; the first read of it is
// not measured.
class HistoryDir {
 public:
  HistoryDir() {
    std::string pattern = (fs::temp_directory_path() / "plinva-history-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    dir_ = *config::get_config_dir();
    config::TranscriptionStore store{"1.0", {}};
    for (int i = 0; i < kRecords; ++i) store.records.push_back(typical(i));
    text_ = config::record::to_pretty(store);
    reset();
  }
  ~HistoryDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Back to kRecords records, written through the program's history.
  void reset() {
    (void)ts::write_transcription_store_atomic(*store_, ts::store_path(dir_),
                                               *config::record::from_text<config::TranscriptionStore>(text_));
    std::error_code ec;
    fs::remove_all(dir_ / "recordings", ec);
  }
  const std::string& text() const { return text_; }
  const fs::path& dir() const { return dir_; }
  const std::shared_ptr<ts::History>& store() const { return store_; }

 private:
  std::shared_ptr<ts::History> store_ = std::make_shared<ts::History>();
  fs::path root_;
  fs::path dir_;
  std::string text_;
};

HistoryDir& history() {
  static HistoryDir h;
  return h;
}

std::vector<std::uint8_t> five_seconds() { return std::vector<std::uint8_t>(44 + 5 * 48000 * 2, 0); }

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each save against the floor of writing and syncing the same bytes (the
// audio and the history file as the save left it) into files beside them,
// each replaced in one step as the save replaces its own ("ratio" = save /
// floor, "goal" 1.3).
void BM_SaveIntoTenThousand(benchmark::State& state) {
  history().reset();
  const fs::path file = ts::store_path(history().dir());
  const fs::path floor_dir = history().dir() / "bench-floor";
  fs::create_directories(floor_dir);
  const std::vector<std::uint8_t> wav = five_seconds();
  const std::string_view wav_bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
  double save_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    ts::NewTranscription n;
    n.wav = wav;
    n.result.text = "A new dictation.";
    auto start = std::chrono::steady_clock::now();
    auto saved = ts::save_transcription(*history().store(), std::move(n));
    save_ms += ms_since(start);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    state.PauseTiming();
    auto bytes = fs_util::read_file(file);
    state.ResumeTiming();
    if (!bytes) {
      state.SkipWithError(bytes.error().c_str());
      break;
    }
    start = std::chrono::steady_clock::now();
    auto audio = fs_util::atomic_write(floor_dir / "audio.wav", wav_bytes);
    auto text = fs_util::atomic_write(floor_dir / "transcriptions.json", *bytes);
    floor_ms += ms_since(start);
    if (!audio || !text) {
      state.SkipWithError("floor write failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = save_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ratio"] = save_ms / floor_ms;
  state.counters["goal"] = 1.3;
  std::error_code ec;
  fs::remove_all(floor_dir, ec);
}
BENCHMARK(BM_SaveIntoTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_UpdateInTenThousand(benchmark::State& state) {
  history().reset();
  int i = 0;
  for (auto _ : state) {
    ts::TranscriptionUpdate u;
    u.result.text = "Retried " + std::to_string(i);
    u.status = "success";
    auto updated = ts::update_transcription(*history().store(), typical((i++ * 997) % kRecords).id, u);
    if (!updated) state.SkipWithError(updated.error().c_str());
  }
}
BENCHMARK(BM_UpdateInTenThousand)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CreateAndFinaliseInTenThousand(benchmark::State& state) {
  history().reset();
  for (auto _ : state) {
    auto created = ts::create_voice_input_processing_record(*history().store(), five_seconds(), "local", std::nullopt,
                                                            std::nullopt);
    if (!created) {
      state.SkipWithError(created.error().c_str());
      break;
    }
    ts::VoiceInputResult v;
    v.result.text = "Finished.";
    v.status = "success";
    auto done = ts::update_voice_input_record_if_processing(*history().store(), created->id, v);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_CreateAndFinaliseInTenThousand)->Unit(benchmark::kMillisecond)->Iterations(10);

// The first read after a start parses the whole file; later ones do not.
void BM_FirstReadOfTenThousand(benchmark::State& state) {
  const std::string& text = history().text();
  for (auto _ : state) {
    auto store = ts::parse_transcription_store(text);
    benchmark::DoNotOptimize(store);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FirstReadOfTenThousand)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string list_command() {
  platform::InvokeRequest request;
  request.command = "get_transcriptions";
  static const auto services = [] {
    auto s = std::make_shared<commands::Services>();
    s->history = history().store();
    return std::shared_ptr<const commands::Services>(std::move(s));
  }();
  auto answered = commands::invoke(nullptr, request, services);
  return answered ? std::move(*answered) : "error: " + answered.error();
}

// Calls after the first: the history as this process last read or wrote it.
// "store_ms" is the store's own part of a call (the rest: the command's thread
// and the answer's way back).
// The history back to kRecords records, listed once as the page had it.
bool listed_history(benchmark::State& state) {
  history().reset();
  std::string first = list_command();
  if (!first.starts_with("error: ")) return true;
  state.SkipWithError(first.c_str());
  return false;
}

// The floor of a list: the file's bytes read once. Their count, or nothing
// (the benchmark then ends with the error).
std::optional<std::size_t> read_floor(benchmark::State& state, double& floor_ms) {
  auto start = std::chrono::steady_clock::now();
  auto bytes = fs_util::read_file(ts::store_path(history().dir()));
  floor_ms += ms_since(start);
  if (bytes) return bytes->size();
  state.SkipWithError(bytes.error().c_str());
  return std::nullopt;
}

void BM_ListTenThousand(benchmark::State& state) {
  if (!listed_history(state)) return;
  double list_ms = 0, floor_ms = 0, store_ms = 0;
  std::size_t answer_bytes = 0, file_bytes = 0;
  for (auto _ : state) {
    auto bytes = read_floor(state, floor_ms);
    if (!bytes) return;
    file_bytes = *bytes;
    auto start = std::chrono::steady_clock::now();
    std::string listed = list_command();
    list_ms += ms_since(start);
    answer_bytes = listed.size();
    benchmark::DoNotOptimize(listed);
    start = std::chrono::steady_clock::now();
    auto stored = ts::list_transcriptions_json_sync(*history().store());
    store_ms += ms_since(start);
    benchmark::DoNotOptimize(stored);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = list_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["store_ms"] = store_ms / n;
  state.counters["ratio"] = list_ms / floor_ms;
  state.counters["goal"] = 1.3;
  state.counters["file_mb"] = static_cast<double>(file_bytes) / 1e6;
  state.counters["answer_mb"] = static_cast<double>(answer_bytes) / 1e6;
}
BENCHMARK(BM_ListTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The page's list after two saves with no list between them (two dictations
// in a row while the page is shut): each list against the same floor as
// above ("ratio" = list / floor, "goal" 1.3). The saves are not measured.
void BM_ListAfterTwoSavesOfTenThousand(benchmark::State& state) {
  if (!listed_history(state)) return;
  double list_ms = 0, floor_ms = 0;
  int saved_count = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      ts::NewTranscription n;
      n.wav = five_seconds();
      n.result.text = "Dictation " + std::to_string(saved_count++);
      auto saved = ts::save_transcription(*history().store(), std::move(n));
      if (!saved) {
        state.SkipWithError(saved.error().c_str());
        return;
      }
    }
    if (!read_floor(state, floor_ms)) return;
    auto start = std::chrono::steady_clock::now();
    std::string listed = list_command();
    list_ms += ms_since(start);
    benchmark::DoNotOptimize(listed);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = list_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ratio"] = list_ms / floor_ms;
  state.counters["goal"] = 1.3;
}
BENCHMARK(BM_ListAfterTwoSavesOfTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
