// A change to a history of 10,000 records: saving a new record, updating one,
// finalising a processing record (each with its full sync to disk), and the
// first read of such a history after a start. Goal: under 50 ms per change.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/dir.hpp"
#include "config/history_records.hpp"
#include "config/record.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"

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
// kRecords records; the process's first read of it is not measured.
class History {
 public:
  History() {
    std::string pattern = (fs::temp_directory_path() / "plinva-history-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    dir_ = *config::get_config_dir();
    config::TranscriptionStore store{"1.0", {}};
    for (int i = 0; i < kRecords; ++i) store.records.push_back(typical(i));
    text_ = config::record::to_pretty(store);
    reset();
  }
  ~History() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Back to kRecords records, as if written by an earlier run.
  void reset() {
    (void)ts::write_transcription_store_atomic(ts::store_path(dir_), *config::record::from_text<config::TranscriptionStore>(text_));
    std::error_code ec;
    fs::remove_all(dir_ / "recordings", ec);
  }
  const std::string& text() const { return text_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path root_;
  fs::path dir_;
  std::string text_;
};

History& history() {
  static History h;
  return h;
}

std::vector<std::uint8_t> five_seconds() { return std::vector<std::uint8_t>(44 + 5 * 48000 * 2, 0); }

void BM_SaveIntoTenThousand(benchmark::State& state) {
  history().reset();
  for (auto _ : state) {
    ts::NewTranscription n;
    n.wav = five_seconds();
    n.result.text = "A new dictation.";
    auto saved = ts::save_transcription(std::move(n));
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(BM_SaveIntoTenThousand)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UpdateInTenThousand(benchmark::State& state) {
  history().reset();
  int i = 0;
  for (auto _ : state) {
    ts::TranscriptionUpdate u;
    u.result.text = "Retried " + std::to_string(i);
    u.status = "success";
    auto updated = ts::update_transcription(typical((i++ * 997) % kRecords).id, u);
    if (!updated) state.SkipWithError(updated.error().c_str());
  }
}
BENCHMARK(BM_UpdateInTenThousand)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CreateAndFinaliseInTenThousand(benchmark::State& state) {
  history().reset();
  for (auto _ : state) {
    auto created = ts::create_voice_input_processing_record(five_seconds(), "local", std::nullopt, std::nullopt);
    if (!created) {
      state.SkipWithError(created.error().c_str());
      break;
    }
    ts::VoiceInputResult v;
    v.result.text = "Finished.";
    v.status = "success";
    auto done = ts::update_voice_input_record_if_processing(created->id, v);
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

}  // namespace
