#include "history/startup_repair.hpp"

#include <chrono>
#include <set>

#include "history/output_format.hpp"
#include "history/transcription_records.hpp"
#include "history_fixture.hpp"

namespace {

using namespace history_test;
using config::TranscriptionRecord;
namespace ts = transcription_storage;
namespace to = transcription_output;

class StartupRepair : public HistoryTest {};

TEST_F(StartupRepair, ClosesOnlyStaleProcessingRecordsKeepingTheirAudioAndMetadata) {
  struct Case {
    const char* type;
    const char* status;
    const char* text_after;  // nullptr: unchanged
    const char* status_after;
  };
  const Case cases[] = {
      {"voice_input", "processing", "No text generated. You can retry.", "empty"},
      {"voice_assistant", "processing", "AI Draft was interrupted. Please try again.", "error"},
      {"voice_input", "cancelled", nullptr, "cancelled"},
      {"voice_assistant", "success", nullptr, "success"},
      {"voice_input", "error", nullptr, "error"},
      {"voice_assistant", "empty", nullptr, "empty"},
      {"voice_input", "Processing", nullptr, "Processing"},
      {"other", "processing", nullptr, "processing"},
  };
  std::vector<TranscriptionRecord> records;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TranscriptionRecord r = record("r" + std::to_string(i), cases[i].status, cases[i].type);
    r.asr_provider = "local";
    r.focus_info = config::FocusInfo{"Mail", {}, {}, {}, {}, {}, {}};
    if (r.record_type == "voice_assistant") r.output_summary = to::pending_output_summary();
    records.push_back(r);
  }
  store_records(records);

  auto assistant = ts::reconcile_stale_voice_assistant_processing_records(history);
  ASSERT_TRUE(assistant) << assistant.error();
  EXPECT_EQ(*assistant, 1u);
  auto input = ts::reconcile_stale_voice_input_processing_records(history);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(*input, 1u);

  auto after = stored().records;
  ASSERT_EQ(after.size(), records.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    TranscriptionRecord expected = records[i];
    if (c.text_after != nullptr) {
      expected.text = c.text_after;
      expected.status = c.status_after;
      expected.error_message = c.text_after;
      if (expected.record_type == "voice_assistant") {
        expected.output_summary = to::terminal_output_summary_without_detail(c.text_after, "error");
      }
    }
    EXPECT_EQ(after[i], expected);
  }
  EXPECT_EQ(after[1].output_summary->detail_state, "summary_only");
  EXPECT_EQ(after[1].output_summary->text_delivery, "failed");
}

TEST_F(StartupRepair, RecordingsLeftByAStoppedRunAreCompletedOrRemoved) {
  const auto now = std::chrono::system_clock::now();
  auto put = [&](const std::string& name, std::chrono::hours age) {
    write_file(dir / "recordings" / name, "RIFF");
    const auto when = std::chrono::file_clock::from_sys(now - age);
    fs::last_write_time(dir / "recordings" / name, when);
  };
  store_records({record("written"), record("kept"), record("taken")});
  put(".written.wav.part", std::chrono::hours(0));     // its record was written, its name not yet
  put("kept.wav", std::chrono::hours(48));             // named by a record
  put(".stray.wav.part", std::chrono::hours(0));       // stopped before its record
  put(".taken.wav.part", std::chrono::hours(0));       // its record's audio is in place already
  put("taken.wav", std::chrono::hours(0));
  put("orphan-old.wav", std::chrono::hours(25));       // no record, older than a day
  put("orphan-new.wav", std::chrono::hours(1));        // no record, recent
  put("notes.txt", std::chrono::hours(100));           // not a recording of ours
  fs::create_symlink(dir / "recordings" / "orphan-new.wav", dir / "recordings" / "link.wav");

  auto repaired = ts::reconcile_recordings(history, now);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, (ts::RecordingsRepair{1, 3}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "recordings")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"written.wav", "kept.wav", "taken.wav", "orphan-new.wav", "notes.txt",
                                         "link.wav"}));
  // Nothing else to do the next time.
  EXPECT_EQ(*ts::reconcile_recordings(history, now), ts::RecordingsRepair{});
}

TEST_F(StartupRepair, ARecordingWhoseRecordCannotBeWrittenLeavesNoAudio) {
  // A history too large to be written again once the disk is full.
  std::vector<TranscriptionRecord> many;
  for (int i = 0; i < 40; ++i) many.push_back(record("r" + std::to_string(i)));
  store_records(many);
  ts::NewTranscription n;
  n.wav = wav_of(10);
  n.result.text = "lost";
  {
    FileSizeLimit full(2048);
    EXPECT_FALSE(ts::save_transcription(history, std::move(n)));
  }
  EXPECT_EQ(stored().records.size(), many.size());
  ASSERT_TRUE(fs::exists(dir / "recordings"));
  EXPECT_TRUE(fs::is_empty(dir / "recordings"));
}

TEST_F(StartupRepair, AHistoryWithNothingStaleIsNotRewritten) {
  store_records({record("a"), record("b", "cancelled", "voice_assistant")});
  auto before = fs::last_write_time(file());
  std::string text = read_file(file());
  EXPECT_EQ(*ts::reconcile_stale_voice_assistant_processing_records(history), 0u);
  EXPECT_EQ(*ts::reconcile_stale_voice_input_processing_records(history), 0u);
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(StartupRepair, WithoutAHistoryNothingIsCreatedAndOutputsStillReconcile) {
  write_file(dir / "history_outputs" / "orphan" / "manifest.json", "{}");
  write_file(dir / "tmp/codex-generated-images/x.png", "x");
  EXPECT_EQ(*ts::reconcile_stale_voice_assistant_processing_records(history), 0u);
  EXPECT_EQ(*ts::reconcile_stale_voice_input_processing_records(history), 0u);
  auto outputs = ts::reconcile_transcription_outputs(history);
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_EQ(*outputs, 1u);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(dir / "history_outputs" / "orphan"));
  EXPECT_FALSE(fs::exists(dir / "tmp/codex-generated-images"));
}

TEST_F(StartupRepair, OutputsOfRecordsClosedAtStartAreNotKept) {
  TranscriptionRecord stale = record("stale", "processing", "voice_assistant");
  stale.output_summary = to::pending_output_summary();
  TranscriptionRecord kept = record("kept", "success", "voice_assistant");
  kept.output_summary = to::pending_output_summary();
  kept.output_summary->detail_state = "available";
  store_records({stale, kept});
  write_file(dir / "history_outputs" / "stale" / "manifest.json", "{}");
  write_file(dir / "history_outputs" / "kept" / "manifest.json", "{}");
  ASSERT_TRUE(ts::reconcile_stale_voice_assistant_processing_records(history));
  ASSERT_TRUE(ts::reconcile_stale_voice_input_processing_records(history));
  EXPECT_EQ(*ts::reconcile_transcription_outputs(history), 1u);
  EXPECT_FALSE(fs::exists(dir / "history_outputs" / "stale"));
  EXPECT_TRUE(fs::exists(dir / "history_outputs" / "kept"));
}

TEST_F(StartupRepair, ABadHistoryIsSetAsideWithItsOutputsInsteadOfBlockingStartUp) {
  // Cut short: not even the list of records reads (one bad record alone is
  // dropped and the rest kept, see BadHistoryFile).
  write_file(file(), R"({"version":"1.0","records":[{"id":1}])");
  write_file(dir / "history_outputs" / "r1" / "manifest.json", "{}");
  ASSERT_TRUE(ts::reconcile_stale_voice_assistant_processing_records(history));
  ASSERT_TRUE(ts::reconcile_stale_voice_input_processing_records(history));
  ASSERT_TRUE(ts::reconcile_transcription_outputs(history));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) ++aside;
  }
  EXPECT_EQ(aside, 2);  // the file and the outputs of its records, both kept
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StartupRepair, WhatAHistoryKeptAsideMayNameIsNotRemovedAsUnnamed) {
  // Start-up keeps aside a history that does not read whole; the recordings
  // and outputs its records name are the user's until it is read again.
  const auto now = std::chrono::system_clock::now();
  auto entry = [](const char* id, const char* text) {
    return std::string(R"({"id":")") + id + R"(","text":)" + text + R"(,"timestamp":1,"audio_file":"recordings/)" + id +
           R"(.wav","duration_ms":2})";
  };
  const std::string k1d = entry("k1d", R"("kept")");
  const std::string l0st = entry("l0st", "5");    // a value a record does not take
  const std::string l0st2 = entry("l0st2", "5");
  const std::string whole = R"({"version":"1.0","records":[)" + k1d + "," + l0st + "," + l0st2 + "]}";
  struct Case {
    const char* name;
    std::string history;
    std::set<std::string> recordings_left;
    std::set<std::string> outputs_left;  // in history_outputs/ (one not read whole goes aside with its history)
  };
  const std::set<std::string> all{"k1d.wav", "l0st.wav", ".l0st2.wav.part", "zz9.wav"};
  const Case cases[] = {
      {"records that do not read are dropped from a history that does", whole,
       {"k1d.wav", "l0st.wav", "l0st2.wav"}, {"l0st"}},
      {"cut short inside its records", whole.substr(0, whole.size() / 2), all, {}},
      {"zeros where the text was", std::string(whole.size(), '\0'), all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::empty_directory(dir);
    write_file(file(), c.history);
    for (const char* name : {"k1d.wav", "l0st.wav", ".l0st2.wav.part", "zz9.wav"}) {
      write_file(dir / "recordings" / name, "RIFF");
      fs::last_write_time(dir / "recordings" / name, std::chrono::file_clock::from_sys(now - std::chrono::hours(48)));
    }
    write_file(dir / "history_outputs" / "l0st" / "manifest.json", "{}");
    write_file(dir / "history_outputs" / "zz9" / "manifest.json", "{}");  // nobody's
    // Two starts, each as the program runs its repairs, the second in a new process.
    for (int start = 0; start < 2; ++start) {
      ts::History fresh;
      ts::History& h = start == 0 ? history : fresh;
      EXPECT_TRUE(ts::reconcile_stale_voice_assistant_processing_records(h));
      EXPECT_TRUE(ts::reconcile_stale_voice_input_processing_records(h));
      (void)ts::reconcile_transcription_outputs(h);
      (void)ts::reconcile_recordings(h, now);
    }
    EXPECT_FALSE(aside_files().empty());
    std::set<std::string> recordings;
    for (const auto& e : fs::directory_iterator(dir / "recordings")) recordings.insert(e.path().filename().string());
    EXPECT_EQ(recordings, c.recordings_left);
    std::set<std::string> outputs;
    if (fs::exists(dir / "history_outputs")) {
      for (const auto& e : fs::directory_iterator(dir / "history_outputs")) outputs.insert(e.path().filename().string());
    }
    EXPECT_EQ(outputs, c.outputs_left);
  }
}

}  // namespace
