#include "history/transcription_records.hpp"

#include <fmt/core.h>

#include <atomic>
#include <thread>

#include "history/output_format.hpp"
#include "history/output_paths.hpp"
#include "history_fixture.hpp"

namespace {

// A stored agent run whose conversation holds `messages` (a JSON array).
std::string run_record(std::string_view id, std::string_view messages) {
  return std::string(R"({"run_id":")") + std::string(id) +
         R"(","created_at":"2024-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":1,)"
         R"("usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,)"
         R"("llm_calls":0,"retries":0},"messages":)" +
         std::string(messages) + "}";
}

using namespace history_test;
using config::TranscriptionRecord;
namespace ts = transcription_storage;
namespace to = transcription_output;

TEST(RecordArithmetic, DurationsFromWavLengthAndSampleCount) {
  const std::pair<std::uint64_t, std::uint32_t> wav_cases[] = {
      {0, 0}, {44, 0}, {45, 0}, {46, 0}, {96043, 999}, {96044, 1000}, {28'800'044, 300000},
      {UINT64_MAX, UINT32_MAX},  // saturates instead of wrapping
  };
  for (auto [bytes, ms] : wav_cases) EXPECT_EQ(ts::duration_ms_from_wav_length(bytes), ms) << bytes;
  const std::pair<std::uint64_t, std::uint32_t> sample_cases[] = {
      {0, 0}, {47, 0}, {48000, 1000}, {4'800'000, 100000}, {14'400'000, 300000}};
  for (auto [samples, ms] : sample_cases) EXPECT_EQ(ts::duration_ms_from_samples(samples), ms) << samples;
}

TEST(RecordArithmetic, ErrorRecordText) {
  const std::pair<const char*, const char*> cases[] = {
      {"network down", "Transcription failed: network down"},
      {"  \u3000network down\n", "Transcription failed: network down"},
      {"Transcription failed: x ", "Transcription failed: x"},
      {"  Transcription failed:", "Transcription failed:"},
      {"transcription failed: x", "Transcription failed: transcription failed: x"},
      {"", "Transcription failed: "},
      {"   ", "Transcription failed: "},
  };
  for (auto [message, text] : cases) EXPECT_EQ(ts::format_error_record_text(message), text) << message;
  EXPECT_EQ(ts::voice_assistant_processing_text(), "AI Draft is processing...");
}

class HistorySaving : public HistoryTest {};

TEST_F(HistorySaving, AFinishedRecordWithItsAudioGoesFirst) {
  ts::NewTranscription first;
  first.wav = wav_of(48000);
  first.result.text = "first";
  auto a = ts::save_transcription(history, std::move(first));
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(fs::exists(dir / "recordings" / "x"));
  EXPECT_EQ(a->record_type, "voice_input");
  EXPECT_EQ(a->status, "success");
  EXPECT_EQ(a->duration_ms, 1000u);
  EXPECT_EQ(a->audio_file, fmt::format("recordings/{}_{}.wav", a->timestamp, a->id));
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_EQ(mode_of(dir / a->audio_file), 0600u);
  EXPECT_EQ(read_file(dir / a->audio_file).size(), 96044u);

  ts::NewTranscription second;
  second.wav = wav_of(0);
  second.result.text = "second";
  second.record_type = "voice_assistant";
  second.screenshot_path = "   ";
  second.result.steps.ai_token_usage = config::TokenUsage{1, 2, 3, std::nullopt};
  second.focus_info = config::FocusInfo{"Mail", {}, {}, 7u, {}, {}, {}};
  auto b = ts::save_transcription(history, std::move(second));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->duration_ms, 0u);
  EXPECT_EQ(b->screenshot_path, "   ");
  EXPECT_TRUE(b->screenshot_paths.empty());
  auto store = stored();
  ASSERT_EQ(store.records.size(), 2u);
  EXPECT_EQ(store.version, "1.0");
  EXPECT_EQ(store.records[0], *b);
  EXPECT_EQ(store.records[1], *a);
  EXPECT_EQ(read_file(file()).find("screenshot_paths"), std::string::npos);
}

TEST_F(HistorySaving, KeepsTheVersionOfAnExistingHistory) {
  store_records({record("old")}, "0.9");
  ts::NewTranscription n;
  n.wav = wav_of(1);
  n.result.text = "new";
  ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
  auto store = stored();
  EXPECT_EQ(store.version, "0.9");
  ASSERT_EQ(store.records.size(), 2u);
  EXPECT_EQ(store.records[1].id, "old");
}

TEST_F(HistorySaving, RefusesARunIdThatIsNotAPlainRunFileName) {
  for (const char* run : {"../../etc/passwd", "/abs", "run_a/b", "notarun"}) {
    ts::NewTranscription n;
    n.wav = wav_of(1);
    n.result.text = "t";
    n.agent_run_id = run;
    auto saved = ts::save_transcription(history, std::move(n));
    ASSERT_FALSE(saved) << run;
    EXPECT_EQ(saved.error(), "Invalid agent run id");
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(dir / "recordings") && !fs::is_empty(dir / "recordings"));
}

TEST_F(HistorySaving, AnErrorRecordKeepsTheAudioForARetry) {
  std::vector<std::int16_t> samples(4'800'000, 3);
  auto r = ts::save_transcription_with_error(history, samples, " timeout ",
                                             config::FocusInfo{"Term", {}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->text, "Transcription failed: timeout");
  EXPECT_EQ(r->error_message, " timeout ");
  EXPECT_EQ(r->duration_ms, 100000u);
  EXPECT_EQ(r->audio_file, "recordings/" + r->id + ".wav");
  EXPECT_EQ(fs::file_size(dir / r->audio_file), 44u + 9'600'000u);
  EXPECT_EQ(stored().records.at(0), *r);
}

TEST_F(HistorySaving, AnUpdateReplacesTheResultAndKeepsTheRest) {
  TranscriptionRecord old = record("r1", "error");
  old.error_message = "boom";
  old.focus_info = config::FocusInfo{"Mail", {}, {}, {}, {}, {}, {}};
  old.asr_provider = "old";
  store_records({record("r0"), old});
  ts::TranscriptionUpdate u;
  u.result.text = "你好";
  u.result.steps.asr_model = "m";
  u.status = "success";
  auto updated = ts::update_transcription(history, "r1", u);
  ASSERT_TRUE(updated) << updated.error();
  auto store = stored();
  EXPECT_EQ(store.records[1], *updated);
  EXPECT_EQ(updated->text, "你好");
  EXPECT_FALSE(updated->error_message);
  EXPECT_FALSE(updated->asr_provider);
  EXPECT_EQ(updated->asr_model, "m");
  EXPECT_EQ(updated->focus_info, old.focus_info);
  EXPECT_EQ(read_file(file()).find("error_message"), std::string::npos);

  std::string before = read_file(file());
  EXPECT_EQ(ts::update_transcription(history, "nope", u).error(), "Record not found: nope");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(HistorySaving, UpdatesAndFinalisationsNeedAnExistingHistory) {
  EXPECT_EQ(ts::update_transcription(history, "a", {}).error(), "Transcriptions file not found");
  EXPECT_EQ(ts::update_voice_input_record_if_processing(history, "a", {}).error(), "Transcriptions file not found");
  EXPECT_EQ(ts::update_voice_assistant_record_if_processing(history, "a", {}).error(), "Transcriptions file not found");
  EXPECT_EQ(ts::attach_voice_assistant_screenshot_context(history, "a", "screenshots/s.jpg").error(),
            "Transcriptions file not found");
  EXPECT_FALSE(fs::exists(file()));
}

class ProcessingRecords : public HistoryTest {};

TEST_F(ProcessingRecords, CreatedRecordsCarryTheirAudioAndPlaceholder) {
  auto input = ts::create_voice_input_processing_record(history, wav_of(96000), "local", "sensevoice-small",
                                                        config::FocusInfo{"Mail", {}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->text, "Transcribing...");
  EXPECT_EQ(input->status, "processing");
  EXPECT_EQ(input->duration_ms, 2000u);
  EXPECT_EQ(input->asr_provider, "local");
  EXPECT_FALSE(input->output_summary);
  EXPECT_TRUE(fs::exists(dir / input->audio_file));

  ts::VoiceAssistantRequest req;
  req.wav = wav_of(48000);
  req.asr_duration_ms = 12;
  req.voice_instruction = "draft a reply";
  auto assistant = ts::create_voice_assistant_processing_record(history, std::move(req));
  ASSERT_TRUE(assistant) << assistant.error();
  EXPECT_EQ(assistant->text, "AI Draft is processing...");
  EXPECT_EQ(assistant->record_type, "voice_assistant");
  EXPECT_EQ(assistant->asr_duration_ms, 12u);
  EXPECT_EQ(assistant->output_summary, to::pending_output_summary());
  auto store = stored();
  ASSERT_EQ(store.records.size(), 2u);
  EXPECT_EQ(store.records[0].id, assistant->id);
  EXPECT_EQ(store.records[1].id, input->id);
}

// Whichever finalisation comes first wins; later ones change nothing.
TEST_F(ProcessingRecords, FinalisationChangesARecordOnlyWhileItIsProcessing) {
  enum class Op { Input, Assistant };
  struct Case {
    const char* name;
    const char* type;
    const char* stored_status;
    Op op;
    const char* new_status;
    const char* outcome;  // "changed", "none" or the error
    const char* status_after;
  };
  const Case cases[] = {
      {"input result", "voice_input", "processing", Op::Input, "success", "changed", "success"},
      {"input second finalisation", "voice_input", "success", Op::Input, "empty", "none", "success"},
      {"input after timeout", "voice_input", "error", Op::Input, "success", "none", "error"},
      {"assistant id to input", "voice_assistant", "processing", Op::Input, "success",
       "Record is not a voice_input: r", "processing"},
      {"assistant failure", "voice_assistant", "processing", Op::Assistant, "error", "changed", "error"},
      {"assistant late success", "voice_assistant", "cancelled", Op::Assistant, "success", "changed", "cancelled"},
      {"assistant late error", "voice_assistant", "cancelled", Op::Assistant, "error", "none", "cancelled"},
      {"assistant after success", "voice_assistant", "success", Op::Assistant, "cancelled", "none", "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionRecord r = record("r", c.stored_status, c.type);
    r.text = "stored";
    store_records({record("other", "processing"), r});
    std::string before = read_file(file());
    Result<ts::Finalized> result = fail("");
    if (c.op == Op::Input) {
      ts::VoiceInputResult v;
      v.result.text = "final";
      v.status = c.new_status;
      result = ts::update_voice_input_record_if_processing(history, "r", v);
    } else {
      ts::VoiceAssistantResult v;
      v.text = "final";
      v.status = c.new_status;
      v.metadata.steps.ai_model = "late-model";
      result = ts::update_voice_assistant_record_if_processing(history, "r", v);
    }
    std::string outcome = !result ? result.error() : *result ? "changed" : "none";
    EXPECT_EQ(outcome, c.outcome);
    auto after = stored();
    EXPECT_EQ(after.records[1].status, c.status_after);
    EXPECT_EQ(after.records[0].status, "processing");  // the other record is untouched
    if (outcome != "changed") {
      EXPECT_EQ(read_file(file()), before);
    }
  }
}

TEST_F(ProcessingRecords, VoiceInputFinalisationKeepsTheSpeechServiceUnlessGiven) {
  TranscriptionRecord r = record("r", "processing");
  r.asr_provider = "local";
  r.asr_model = "m1";
  r.error_message = "old";
  store_records({r});
  ts::VoiceInputResult v;
  v.result.text = "No text generated. You can retry.";
  v.status = "empty";
  v.error_message = v.result.text;
  v.result.steps.asr_model = "m2";
  auto done = ts::update_voice_input_record_if_processing(history, "r", v);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->asr_provider, "local");
  EXPECT_EQ((*done)->asr_model, "m2");
  EXPECT_EQ((*done)->error_message, v.result.text);
}

TEST_F(ProcessingRecords, ManyFinalisersAtOnceChangeTheRecordExactlyOnce) {
  auto created =
      ts::create_voice_input_processing_record(history, wav_of(10), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(created);
  std::atomic<int> changed{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ts::VoiceInputResult v;
      v.result.text = "by " + std::to_string(t);
      v.status = t % 2 ? "error" : "success";
      auto r = ts::update_voice_input_record_if_processing(history, created->id, v);
      ASSERT_TRUE(r) << r.error();
      if (*r) {
        ++changed;
        winner = t;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(stored().records[0].text, "by " + std::to_string(winner.load()));
}

TEST_F(ProcessingRecords, ALateSuccessOnlyAddsItsMetadataToACancelledRequest) {
  write_file(dir / "agent_runs" / "run_7.json", run_record("run_7", R"([{"role":"user","images":["screenshots/run.jpg"]}])"));
  TranscriptionRecord r = record("r", "cancelled", "voice_assistant");
  r.text = "AI Draft was cancelled";
  r.output_summary = to::terminal_output_summary_without_detail(r.text, "cancelled");
  store_records({r});
  ts::VoiceAssistantResult v;
  v.text = "the answer";
  v.status = "success";
  v.metadata = {{config::TokenUsage{1, 2, 3, 0.25}, 900u, "gpt", "local", "m", 40u}, "screenshots/key.jpg", "run_7"};
  auto merged = ts::update_voice_assistant_record_if_processing(history, "r", v);
  ASSERT_TRUE(merged && *merged);
  const TranscriptionRecord& m = **merged;
  EXPECT_EQ(m.text, "AI Draft was cancelled");
  EXPECT_EQ(m.status, "cancelled");
  EXPECT_EQ(m.output_summary, r.output_summary);
  EXPECT_EQ(m.agent_run_id, "run_7");
  EXPECT_EQ(m.ai_duration_ms, 900u);
  EXPECT_EQ(m.asr_duration_ms, 40u);
  EXPECT_EQ(m.screenshot_paths, (std::vector<std::string>{"screenshots/key.jpg", "screenshots/run.jpg"}));
  EXPECT_EQ(stored().records[0], m);
}

TEST_F(ProcessingRecords, TheKeyPressScreenshotAttachesOnlyBeforeTheEnd) {
  struct Case {
    const char* status;
    bool attaches;
  };
  for (const auto& c : {Case{"processing", true}, Case{"cancelled", true}, Case{"success", false},
                        Case{"error", false}}) {
    SCOPED_TRACE(c.status);
    store_records({record("r", c.status, "voice_assistant")});
    auto r = ts::attach_voice_assistant_screenshot_context(history, "r", "screenshots/k.jpg");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.attaches);
    EXPECT_EQ(stored().records[0].screenshot_path.has_value(), c.attaches);
  }
  EXPECT_EQ(*ts::attach_voice_assistant_screenshot_context(history, "r", std::nullopt), std::nullopt);
  EXPECT_EQ(ts::attach_voice_assistant_screenshot_context(history, "zz", "s").error(), "Record not found: zz");
}

class AssistantOutput : public HistoryTest {
 protected:
  to::TranscriptionOutputDraft draft_with_image() {
    write_file(dir / "tmp/codex-generated-images/gen/out.png", "PNGDATA");
    to::TranscriptionOutputDraft d;
    d.delivery = pasted_reply("here you go");
    d.attachments.push_back({to::GeneratedFileSource{dir / "tmp/codex-generated-images/gen/out.png"}, "out.png",
                             "image/png", "image", 7});
    return d;
  }
  ts::VoiceAssistantResult success(to::TranscriptionOutputDraft d) {
    ts::VoiceAssistantResult v;
    v.text = "here you go";
    v.status = "success";
    v.output = std::move(d);
    return v;
  }
  bool staging_empty() const {
    fs::path staging = dir / "history_outputs" / ".staging";
    return !fs::exists(staging) || fs::is_empty(staging);
  }
};

TEST_F(AssistantOutput, IsPublishedWithTheRecord) {
  store_records({record("r", "processing", "voice_assistant")});
  auto done = ts::update_voice_assistant_record_if_processing(history, "r", success(draft_with_image()));
  ASSERT_TRUE(done && *done) << (done ? "" : done.error());
  const auto& summary = *(*done)->output_summary;
  EXPECT_EQ(summary.detail_state, "available");
  EXPECT_EQ(summary.attachment_count, 1u);
  EXPECT_EQ(summary.text_delivery, "paste_triggered");
  auto manifest = to::read_stored_manifest(dir, "r");
  ASSERT_TRUE(manifest && *manifest) << (manifest ? "none" : manifest.error());
  EXPECT_EQ((*manifest)->delivery.generated_text, "here you go");
  EXPECT_TRUE(staging_empty());
}

TEST_F(AssistantOutput, WithoutAStoredOutputTheRecordGetsATerminalSummary) {
  store_records({record("r", "processing", "voice_assistant")});
  ts::VoiceAssistantResult v;
  v.text = "AI Draft was cancelled";
  v.status = "cancelled";
  auto done = ts::update_voice_assistant_record_if_processing(history, "r", v);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->output_summary, to::terminal_output_summary_without_detail(v.text, "cancelled"));
  EXPECT_FALSE((*done)->error_message);
}

TEST_F(AssistantOutput, AFailedPublishStoresTheFallbackSummary) {
  store_records({record("r", "processing", "voice_assistant")});
  write_file(dir / "history_outputs" / "r", "in the way");
  auto done = ts::update_voice_assistant_record_if_processing(history, "r", success(draft_with_image()));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->output_summary->detail_state, "unavailable");
  EXPECT_EQ((*done)->output_summary->attachment_count, 1u);
  EXPECT_EQ(read_file(dir / "history_outputs" / "r"), "in the way");
  EXPECT_TRUE(staging_empty());
}

TEST_F(AssistantOutput, IsRolledBackWhenTheRecordCannotBeWritten) {
  std::vector<TranscriptionRecord> records{record("r", "processing", "voice_assistant")};
  for (int i = 0; i < 200; ++i) records.push_back(record("filler-" + std::to_string(i)));
  store_records(records);
  // Warm the history so that the failing write is the record's.
  ASSERT_TRUE(ts::load_transcription_store_for_write(history, file()));
  std::string before = read_file(file());
  Result<ts::Finalized> done = fail("");
  {
    FileSizeLimit disk_full(16 * 1024);
    done = ts::update_voice_assistant_record_if_processing(history, "r", success(draft_with_image()));
  }
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Failed to write temporary transcriptions file")) << done.error();
  EXPECT_FALSE(fs::exists(dir / "history_outputs" / "r"));
  EXPECT_TRUE(staging_empty());
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(AssistantOutput, AnUnknownRecordLeavesNoStagedOutput) {
  store_records({record("other")});
  auto done = ts::update_voice_assistant_record_if_processing(history, "r", success(draft_with_image()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Record not found: r");
  EXPECT_TRUE(staging_empty());
  EXPECT_FALSE(fs::exists(dir / "history_outputs" / "r"));
}

}  // namespace
