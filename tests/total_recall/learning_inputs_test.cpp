#include "total_recall/learning_inputs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "config/history_records.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/learning_candidates.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/learning_view.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall::learning_detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kBase = 1'760'000'000'000;

TotalRecallEvent event(std::string id, std::int64_t at, CaptureTrigger trigger = CaptureTrigger::Click) {
  TotalRecallEvent e;
  e.id = std::move(id);
  e.timestamp_ms = at;
  e.trigger = trigger;
  e.app = "Notes";
  e.screenshot_path = "shots/" + e.id + ".jpg";
  return e;
}

config::TranscriptionRecord record(std::string id, std::int64_t seconds, std::string text,
                                   std::string type = "voice_input") {
  config::TranscriptionRecord r;
  r.id = std::move(id);
  r.timestamp = seconds;
  r.text = std::move(text);
  r.record_type = std::move(type);
  r.status = "success";
  return r;
}

void write_store(const fs::path& dir, std::vector<config::TranscriptionRecord> records) {
  config::TranscriptionStore store{"1.0", std::move(records)};
  std::ofstream(dir / "transcriptions.json") << config::record::to_pretty(store);
}

TEST(LearningVoiceDrafts, NearestRecordOnceEachAndTiesGiveNothing) {
  test_support::TempDir dir;
  const std::int64_t t = 1'760'000'000;  // seconds
  auto assistant = record("a", t + 100, "ask the model", "voice_assistant");
  assistant.ai_duration_ms = 2500;
  auto failed = record("f", t, "never finished");
  failed.status = "failed";
  write_store(dir.path(), {record("tie1", t - 5, "left"), record("tie2", t + 5, "right"), record("near", t + 19, "  near  "),
                           record("far", t + 60, "too late"), assistant, failed});
  std::vector<TotalRecallEvent> events = {
      event("p1", t * 1000, CaptureTrigger::VoiceInputPaste),          // tie1 and tie2 equally near
      event("p2", (t + 20) * 1000, CaptureTrigger::VoiceInputPaste),   // near: 1 s
      event("p3", (t + 20) * 1000, CaptureTrigger::VoiceInputPaste),   // near is used: tie1/tie2 now
      event("p4", (t + 102) * 1000 + 500, CaptureTrigger::VoiceAssistantPaste),
      event("c", t * 1000, CaptureTrigger::Click)};
  auto drafts = voice_drafts_for_events(dir.path(), events);
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0], (VoiceDraftEvidence{"p2", "near", "near", false}));
  // p3: tie2 is 15 s away, tie1 25 s: the nearer one wins.
  EXPECT_EQ(drafts[1].record_id, "tie2");
  // The assistant's record counts from when its answer was ready.
  EXPECT_EQ(drafts[2], (VoiceDraftEvidence{"p4", "a", "ask the model", false}));

  write_store(dir.path(), {record("long", t, std::string(800, 'x')), record("longer", t + 40, std::string(801, 'y'))});
  drafts = voice_drafts_for_events(dir.path(), std::vector<TotalRecallEvent>{
                                                   event("a", t * 1000, CaptureTrigger::VoiceInputPaste),
                                                   event("b", (t + 40) * 1000, CaptureTrigger::VoiceInputPaste)});
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_FALSE(drafts[0].truncated);
  EXPECT_TRUE(drafts[1].truncated);
  EXPECT_EQ(drafts[1].draft_text, std::string(800, 'y'));

  std::ofstream(dir.path() / "transcriptions.json") << "{not json";
  EXPECT_TRUE(voice_drafts_for_events(dir.path(), events).empty());
}

TEST(LearningMessages, UserMessageNamesOnlyTheAttachedImages) {
  test_support::TempDir dir;
  std::vector<TotalRecallEvent> events = {event("e1", kBase), event("e2", kBase + 10, CaptureTrigger::EnterSend),
                                          event("e3", kBase + 20)};
  events[1].window = "Chat";
  LearningTarget target{"seg:1", {"e1", "e2", "e3"}, kBase, kBase + 20};
  std::vector<LoadedEvidence> attached = {{events[0], "AAAA"}, {events[2], "BBBB"}};
  const std::string text = build_learning_agent_user_message(dir.path(), target, events, attached, "learn_7", true);
  EXPECT_TRUE(text.starts_with("Learning mode: retry learning\nrun_id: learn_7\nsegment_id: seg:1\n"
                               "time range: 1760000000000 - 1760000000020\nevent count: 3\nimage count: 2\n\n"))
      << text;
  const auto at = text.find("# Episode\n\n");
  ASSERT_NE(at, std::string::npos);
  json episode = json::parse(text.substr(at + 11));
  EXPECT_EQ(episode["events"].size(), 3u);
  EXPECT_EQ(episode["events"][1]["trigger"], "EnterSend");
  EXPECT_EQ(episode["events"][1]["window"], "Chat");
  EXPECT_EQ(episode["image_evidence"],
            json::parse(R"([{"event_id":"e1","image_index":1,"trigger":"Click"},
                            {"event_id":"e3","image_index":2,"trigger":"Click"}])"));
  EXPECT_EQ(episode["time_range"], json({{"end_ms", kBase + 20}, {"start_ms", kBase}}));
  EXPECT_TRUE(build_learning_agent_user_message(dir.path(), target, events, attached, "r", false)
                  .starts_with("Learning mode: direct learning\n"));

  auto images = learning_evidence_images(attached);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].caption, "Total Recall evidence: event_id=e3 trigger=Click time_ms=1760000000020 role=");
  EXPECT_EQ(images[1].path, "shots/e3.jpg");
}

TEST(LearningMessages, SystemPromptTargets) {
  const std::string empty = build_direct_learning_system_prompt(std::nullopt);
  EXPECT_TRUE(empty.starts_with("# Identity\n"));
  EXPECT_TRUE(empty.ends_with("<targets>\n  <knowledge_targets>\n  </knowledge_targets>\n</targets>")) << empty;
  EXPECT_EQ(build_direct_learning_system_prompt("   "), empty);
  const std::string index = "<knowledge_targets>\n<target title=\"People\">\nmemory/knowledge/People.md\n</target>\n</knowledge_targets>";
  const std::string with = build_direct_learning_system_prompt("\n" + index + "\n");
  EXPECT_NE(with.find("<targets>\n  <knowledge_targets>\n  <target title=\"People\">\n  memory/knowledge/People.md\n"),
            std::string::npos);
  EXPECT_NE(with.find("<learning_skill id=\"episode_summary\" required=\"true\">"), std::string::npos);
  EXPECT_NE(with.find("      Goal: Write this episode as a personal activity card"), std::string::npos);
  EXPECT_EQ(indent_block("a\n\nb", 3), "   a\n\n   b");
}

// The member model's failure is told by the service's code and the gateway's
// status as the model client read them; words in the message (the model's or
// the gateway's) decide nothing.
TEST(LearningMessages, FailureTextsOfTheMemberModel) {
  const std::string_view unavailable = "The member model is temporarily unavailable. Please try again later.";
  const struct {
    const char* name;
    std::string error;
    FailedModelCall call;
    std::string_view shown;
  } cases[] = {
      {"the gateway timed out", "API error 504 Gateway Timeout: ", {std::nullopt, 504},
       "The model response timed out. Please try again later."},
      {"the gateway failed", "API error 502 Bad Gateway: ", {std::nullopt, 502},
       "The model service is temporarily unavailable. Please try again later."},
      {"no session, as the service writes it", "x", {"NO_SESSION", 401},
       "Your member session expired. Please sign in again and retry."},
      {"a refused plan", "x", {"forbidden", 403}, "The member learning model is not included in your current membership."},
      {"not approved", "x", {"total_recall_not_approved", 403},
       "The member learning model is available after Total Recall access is approved."},
      {"credits used up", "x", {"credit_quota_exceeded", 402},
       "Your agent execution credits are used up. Please top up or wait for the next period."},
      {"a rate limit", "x", {"rate_limit_exceeded", 429}, "Too many requests. Please try again later."},
      // Only words: a model's text or a gateway's sentence.
      {"a server fault that speaks of sessions", R"(API error 500: {"error":{"message":"no_session 504 \"forbidden\""}})",
       {std::nullopt, 500}, unavailable},
      {"a bad request that speaks of quotas", "API error 400: insufficient_quota in max_tokens",
       {"invalid_request_error", 400}, unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(learning_agent_error_for_display("plinva_member", c.error, c.call), c.shown) << c.name;
  }
  EXPECT_EQ(learning_agent_error_for_display("plinva_member", "Agent init failed: no_session", std::nullopt), unavailable)
      << "a failure that is no model call";
  EXPECT_EQ(learning_agent_error_for_display("openai", "", std::nullopt), "Memory learning failed. Please try again");
}

TEST(LearningReaders, KnowledgeNoteAndDictionaryForTheModel) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "memory" / "knowledge");
  std::ofstream(dir.path() / "memory" / "knowledge" / "People.md") << "---\ndescription: friends\n---\n# People\n"
                                                                   << std::string(30000, 'p');
  json found = json::parse(*read_knowledge_note_for_learning_agent(dir.path(), "memory/knowledge/People.md"));
  EXPECT_EQ(found["status"], "found");
  EXPECT_EQ(found["target_document"], "memory://knowledge/People.md");
  EXPECT_EQ(found["description"], "friends");
  EXPECT_TRUE(found["body_truncated"]);
  EXPECT_TRUE(found["body"].get<std::string>().ends_with("model-consumption boundary.]"));
  EXPECT_EQ(json::parse(*read_knowledge_note_for_learning_agent(dir.path(), "memory/knowledge/None.md"))["status"],
            "not_found");
  EXPECT_EQ(json::parse(*read_knowledge_note_for_learning_agent(dir.path(), " ../x"))["target_document"], " ../x");

  EXPECT_EQ(read_memory_document_for_learning_agent(dir.path(), "dictionary").value(), "dictionary.md 为空。");
  std::ofstream(dir.path() / "memory" / "dictionary.md") << "# Dictionary\n- Plinva\n";
  EXPECT_EQ(read_memory_document_for_learning_agent(dir.path(), "dictionary").value(), "# Dictionary\n- Plinva\n");
  EXPECT_EQ(read_memory_document_for_learning_agent(dir.path(), "style").error(), "Unknown memory document: style");
}

TEST(LearningView, NeverLearnedAndRelatedRecords) {
  test_support::TempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto e = event("e" + std::to_string(i), kBase + i);
    if (i < 2) e.frame_hash = 9;
    ASSERT_TRUE(timeline::append_event(dir.path(), e));
    ids.push_back(e.id);
  }
  LearningTarget target{"seg:1", ids, kBase, kBase + 4};
  auto view = get_learning_detail(dir.path(), target);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->status, "not_started");
  EXPECT_EQ(view->status_label, "Not Started");
  EXPECT_EQ(view->input_stats, (TotalRecallLearningInputStats{5, 4, 5}));
  ASSERT_EQ(view->steps.size(), 4u);
  EXPECT_EQ(view->steps[0].detail, "5 screenshot(s), 4 usable after deduplication");
  EXPECT_EQ(view->steps[1].detail, "Waiting for the memory learning Agent to write the summary");
  EXPECT_EQ(view->steps[3].status, "pending");

  // Two other records cite its events: the one citing more is shown, and of
  // equals the stem that sorts first.
  auto cite = [](std::vector<std::string> evidence) {
    TotalRecallLearningCandidate c;
    c.type = "dictionary";
    c.status = "applied";
    c.evidence_ids = std::move(evidence);
    return c;
  };
  ASSERT_TRUE(write_candidates(dir.path(), "b-other", {cite({"e1", "e2", "e3"})}));
  ASSERT_TRUE(write_candidates(dir.path(), "a-other", {cite({"e1"}), cite({"e2", "zz"})}));
  ASSERT_TRUE(write_candidates(dir.path(), "c-other", {cite({"e4"})}));
  view = get_learning_detail(dir.path(), target);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->episode_id, "seg:1");
  ASSERT_EQ(view->candidates.size(), 1u);
  EXPECT_EQ(view->candidates[0].evidence_ids.size(), 3u);
  EXPECT_EQ(view->status, "completed");
  EXPECT_EQ(view->input_stats, (TotalRecallLearningInputStats{5, 4, 5}));
  ASSERT_TRUE(write_candidates(dir.path(), "a-other", {cite({"e1", "e2"}), cite({"e3"})}));
  view = get_learning_detail(dir.path(), target);
  EXPECT_EQ(*find_related_candidates_stem(dir.path(), ids, "own"), "a-other");
  EXPECT_FALSE(*find_related_candidates_stem(dir.path(), {}, "own"));
}

TEST(LearningView, FailedRunShowsItsFirstFailedStep) {
  test_support::TempDir dir;
  LearningTarget target{"seg:2", {}, kBase, kBase};
  StoredLearningRun run;
  run.run_id = "learn_1";
  run.status = "failed";
  run.steps = {{"a", "completed"}, {"b", "failed", "  model refused  "}, {"c", "failed", "later"}};
  const std::string stem = episode_file_stem(target.id);
  ASSERT_TRUE(write_learning_run(dir.path(), stem, run));
  auto view = get_learning_detail(dir.path(), target);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->failure_reason, "model refused");
  EXPECT_EQ(view->status_label, "Learning Failed");
  EXPECT_EQ(view->run_id, "learn_1");
  run.steps[1].detail.reset();
  ASSERT_TRUE(write_learning_run(dir.path(), stem, run));
  EXPECT_FALSE(get_learning_detail(dir.path(), target)->failure_reason);
  run.status = "pending";
  ASSERT_TRUE(write_learning_run(dir.path(), stem, run));
  EXPECT_EQ(get_learning_detail(dir.path(), target)->status_label, "Unknown");
  const std::string text = learning_detail_to_json(*get_learning_detail(dir.path(), target));
  EXPECT_TRUE(text.starts_with(R"({"episode_id":"seg:2","status":"pending","status_label":"Unknown","run_id":"learn_1",)"))
      << text;
}

}  // namespace
}  // namespace total_recall::learning_detail
