// A writer process killed in the middle of its saves must leave a history
// that reads whole: every write replaces the file in one step.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "history/startup_repair.hpp"
#include "history/transcription_records.hpp"
#include "history_fixture.hpp"

namespace {

using namespace history_test;
namespace ts = transcription_storage;

// The writer, in a child process: saves, updates and finalises records until
// it is killed. Only this thread exists in the child, and none of the locks it
// takes is held by another thread of the test at the fork.
[[noreturn]] void run_writer() {
  ts::History history;
  std::vector<std::string> ids;
  for (std::uint64_t i = 0;; ++i) {
    ts::NewTranscription n;
    n.wav = HistoryTest::wav_of(4800 + i % 100);
    n.result.text = "dictation number " + std::to_string(i) + std::string(i % 300, 'x');
    if (auto saved = ts::save_transcription(history, std::move(n))) ids.push_back(saved->id);
    if (i % 3 == 0 && !ids.empty()) {
      (void)ts::update_transcription(history, ids[i % ids.size()],
                                     update_of("retried " + std::to_string(i), "success"));
    }
    if (i % 5 == 0) {
      if (auto p = ts::create_voice_input_processing_record(history, HistoryTest::wav_of(100), "local", std::nullopt,
                                                            std::nullopt)) {
        (void)ts::update_voice_input_record_if_processing(history, p->id, input_result("done", "success"));
      }
    }
  }
}

pid_t spawn_writer() {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) run_writer();
  return pid;
}

class CrashConsistencyTest : public HistoryTest {
 protected:
  // The records now in the file; every read must parse.
  std::size_t records_now() {
    if (!fs::exists(file())) return 0;
    auto store = config::record::from_text<config::TranscriptionStore>(read_file(file()));
    EXPECT_TRUE(store) << store.error();
    return store ? store->records.size() : 0;
  }
};

TEST_F(CrashConsistencyTest, AKilledWriterLeavesAWholeValidHistory) {
  std::size_t seen = 0;
  for (int round = 0; round < 4; ++round) {
    pid_t writer = spawn_writer();
    ASSERT_GT(writer, 0);
    // Real waits bound a real process here; the limit only guards a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t target = seen + 12 + static_cast<std::size_t>(round) * 5;
    while (records_now() < target && std::chrono::steady_clock::now() < deadline && !HasFailure()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    ASSERT_GE(records_now(), target) << "the writer made no progress in time";

    // What the next start does before anything else.
    auto repaired = ts::reconcile_recordings(history, std::chrono::system_clock::now());
    ASSERT_TRUE(repaired) << repaired.error();
    auto store = ts::load_transcription_store_sync(history);
    ASSERT_TRUE(store) << store.error();
    EXPECT_GE(store->records.size(), seen);
    std::set<std::string> ids;
    std::set<std::string> audio;
    for (const auto& r : store->records) {
      ids.insert(r.id);
      audio.insert(r.audio_file);
      EXPECT_TRUE(fs::exists(dir / r.audio_file)) << r.audio_file;
    }
    EXPECT_EQ(ids.size(), store->records.size());
    // No recording is left without its record.
    for (const auto& entry : fs::directory_iterator(dir / "recordings")) {
      EXPECT_TRUE(audio.contains("recordings/" + entry.path().filename().string())) << entry.path();
    }
    seen = store->records.size();
  }
  // A writer that starts after the crashes goes on from the whole history.
  ts::NewTranscription n;
  n.wav = wav_of(10);
  n.result.text = "after";
  ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
  EXPECT_EQ(stored().records.size(), seen + 1);
}

}  // namespace
