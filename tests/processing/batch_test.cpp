// The batch path on scripted local sessions and a manual clock: where each
// outcome of a recognition leads, the chunking boundaries, the chunk limits
// and their concurrency, the failure records and the idle guard.
#include "base/edition.hpp"
#include "batch_fixture.hpp"
#include "config/asr_catalog.hpp"
#include "support/asr_service_cases.hpp"

namespace {

using namespace batch_test;

// ------------------------------------------------------------ routing table

TEST_F(Batch, EveryOutcomeOfALocalRecognitionLeadsWhereItShould) {
  struct Case {
    std::string name;
    std::optional<std::string> start_error;
    Script script;
    std::uint64_t ms;
    bool advance_clock;  // the session never answers: the limit fires
    std::optional<asr::AsrEvent> handed;
    std::optional<std::string> error_record;
    int closes;
  };
  const std::vector<Case> cases{
      {"final text", {}, {{}, {}, [] { return final_text("hello"); }, {}}, 3000, false,
       asr::AsrEvent::final_text("hello"), {}, 1},
      {"error event handed over as it came", {}, {{}, {}, [] { return final_text("x"); }, {}}, 3000, false,
       asr::AsrEvent::final_text("x"), {}, 1},
      {"session cannot start", "model missing", {}, 3000, false, {}, "model missing", 0},
      {"audio refused: dropped without close", {}, {{}, "busy", {}, {}}, 3000, false, {}, "busy", 0},
      {"next_event fails", {}, {{}, {}, [] { return Result<asr::AsrEvent>(fail("decoder broke")); }, {}}, 3000,
       false, {}, "decoder broke", 1},
      {"no answer within 60 s", {}, {}, 3000, true, {}, std::string(processing::kTimedOutMessage), 1},
      {"no answer within twice 40 s", {}, {}, 40000, true, {}, std::string(processing::kTimedOutMessage), 1},
      {"close fails after a text: text kept", {}, {{}, {}, [] { return final_text("kept"); }, "close broke"}, 3000,
       false, asr::AsrEvent::final_text("kept"), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions.closed = 0;
    records_taken.clear();
    handed.clear();
    const auto idle_before = idle_count();
    session->mark_processing();  // each row is the processing of a stopped recording
    adapter->start_error = c.start_error;
    sessions.script = [&](std::size_t) { return c.script; };
    auto task = run(inputs(c.ms));
    if (c.advance_clock) {
      ASSERT_TRUE(clock->wait_for_sleepers(1, 10000ms));
      clock->advance(processing::single_piece_limit(static_cast<std::uint32_t>(c.ms / 1000)) - 1s);
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(taken_records().empty());
      clock->advance(1s);
    }
    ASSERT_TRUE(task.join_for(20s));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(sessions.closed.load(), c.closes);
    if (c.handed) {
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0], *c.handed);
      EXPECT_EQ(handed_mode, "paste");
      EXPECT_EQ(handed_samples, audio_ms(c.ms).size());
      EXPECT_TRUE(taken_records().empty());
    } else {
      EXPECT_TRUE(handed.empty());
      ASSERT_EQ(taken_records(), std::vector<std::string>{"error record " + *c.error_record});
      EXPECT_EQ(saved_samples, audio_ms(c.ms).size());
      EXPECT_GT(idle_count(), idle_before);
      EXPECT_FALSE(session->is_processing());
    }
  }
}

TEST(BatchLimits, OnePieceAndChunkLimitsGrowWithTheAudio) {
  EXPECT_EQ(processing::single_piece_limit(0), 60s);
  EXPECT_EQ(processing::single_piece_limit(30), 60s);
  EXPECT_EQ(processing::single_piece_limit(31), 62s);
  EXPECT_EQ(processing::single_piece_limit(60), 120s);
  EXPECT_EQ(processing::chunk_limit(15 * kRecordingRate), 30s);
  EXPECT_EQ(processing::chunk_limit(20 * kRecordingRate), 40s);
  EXPECT_EQ(processing::chunk_limit(60 * kRecordingRate), 120s);
  EXPECT_EQ(processing::chunk_limit(74 * kRecordingRate + 47999), 148s);
}

TEST(BatchProviders, OnlyTheCloudIdsLeaveTheLocalModels) {
  for (auto id : {"local", "local_parakeet", "", "unknown", "custom_asr_provider"}) {
    EXPECT_TRUE(processing::is_local_provider_id(id)) << id;
  }
  for (auto id : {"mimo", "soniox", "stepfun", "elevenlabs", "volcengine", "aliyun_qwen", "plinva_member",
                  "openai_realtime", "custom_asr_provider_a"}) {
    EXPECT_FALSE(processing::is_local_provider_id(id)) << id;
  }
}

// ------------------------------------------------------------ chunking

TEST_F(Batch, ChunkingStartsAt61SecondsAndKeepsTailsOfAtLeast15) {
  struct Case {
    std::uint64_t ms;
    std::vector<std::size_t> chunk_secs;  // sorted
  };
  const std::vector<Case> cases{
      {60990, {60}},        // one piece: the whole 60.99 s in one session
      {61000, {61}},        // chunked, a single 61 s chunk
      {74900, {74}},        // one chunk
      {75000, {15, 60}},    // 60 + 15
      {80000, {20, 60}},
      {130000, {60, 70}},
      {140000, {20, 60, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    {
      std::lock_guard lock(sessions.mutex);
      sessions.sent_sizes.clear();
    }
    handed.clear();
    sessions.script = [](std::size_t secs) {
      return Script{{}, {}, [secs] { return final_text(std::to_string(secs) + "s"); }, {}};
    };
    run_to_end(inputs(c.ms));
    std::vector<std::size_t> secs;
    for (auto n : sessions.sent_sizes) secs.push_back(n / kRecordingRate);
    std::ranges::sort(secs);
    EXPECT_EQ(secs, c.chunk_secs);
    ASSERT_EQ(handed.size(), 1u);
  }
}

TEST_F(Batch, ChunkTextsAreMergedInChunkOrderWhateverOrderTheyFinish) {
  std::atomic<int> order{0};
  sessions.script = [&](std::size_t secs) {
    // The short last chunk finishes first.
    return Script{{}, {}, [secs, &order] {
                    if (secs == 60) {
                      wait_until([&] { return order.load() > 0; });
                      return final_text("Hello world.");
                    }
                    ++order;
                    return final_text("你好。");
                  },
                  {}};
  };
  run_to_end(inputs(80000));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], asr::AsrEvent::final_text("Hello world.你好。"));
  EXPECT_TRUE(taken_records().empty());
}

TEST_F(Batch, AtMostThreeChunksRunAtOnce) {
  std::atomic<bool> release{false};
  sessions.script = [&](std::size_t) {
    return Script{{}, {}, [&] {
                    wait_until([&] { return release.load(); }, 2000ms);
                    return final_text("a");
                  },
                  {}};
  };
  auto task = run(inputs(5 * 60000));  // five chunks
  ASSERT_TRUE(wait_until([&] { return sessions.max_live.load() >= 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sessions.live.load(), 3);
  release = true;
  ASSERT_TRUE(task.join_for(20s));
  EXPECT_EQ(sessions.max_live.load(), 3);
  EXPECT_EQ(sessions.sent_sizes.size(), 5u);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], asr::AsrEvent::final_text("a a a a a"));
}

TEST_F(Batch, AFailedChunkFailsTheRecordingAndKeepsItsAudio) {
  sessions.script = [](std::size_t secs) {
    if (secs == 15) return Script{{}, {}, [] { return Result<asr::AsrEvent>(asr::AsrEvent::error("bad audio")); }, {}};
    return Script{{}, {}, [] { return final_text("fine"); }, {}};
  };
  run_to_end(inputs(135000));  // 60 + 75
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(taken_records(), std::vector<std::string>{"error record ASR error: bad audio"});
  EXPECT_EQ(saved_samples, audio_ms(135000).size());
  EXPECT_TRUE(went_idle());
}

TEST_F(Batch, AHungChunkTimesOutAfterTwiceItsLength) {
  sessions.script = [](std::size_t secs) {
    if (secs == 20) return Script{};  // never answers
    return Script{{}, {}, [] { return final_text("fine"); }, {}};
  };
  auto task = run(inputs(80000));
  ASSERT_TRUE(wait_until([&] { return sessions.closed.load() == 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10000ms));
  clock->advance(39s);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(taken_records().empty());
  clock->advance(1s);
  ASSERT_TRUE(task.join_for(20s));
  EXPECT_EQ(taken_records(), std::vector<std::string>{"error record " + std::string(processing::kTimedOutMessage)});
}

// ------------------------------------------------------------ records and idle

TEST_F(Batch, AProtectedRecordIsMarkedFailedInsteadOfANewRecord) {
  session->current_voice_input_record_id->set("protected-1");
  adapter->start_error = "no model";
  run_to_end(inputs(6000));
  EXPECT_EQ(taken_records(), std::vector<std::string>{"update protected-1 error Transcription failed: no model | no model"});
  EXPECT_EQ(shell->events_named(recording_events::kTranscriptionUpdated).size(), 1u);
  EXPECT_FALSE(session->current_voice_input_record_id->get().has_value());
}

TEST_F(Batch, AProtectedRecordNoLongerProcessingGetsANewErrorRecord) {
  session->current_voice_input_record_id->set("protected-1");
  protected_still_processing = false;
  adapter->start_error = "no model";
  run_to_end(inputs(6000));
  EXPECT_EQ(taken_records(), (std::vector<std::string>{"update protected-1 error Transcription failed: no model | no model",
                                                       "error record no model"}));
  EXPECT_EQ(shell->events_named(recording_events::kTranscriptionAdded).size(), 1u);
}

TEST_F(Batch, ANewerRecordingKeepsItsStateAfterAFailure) {
  // A newer recording started while this one was still being processed.
  ASSERT_EQ(session->claim_cancel(), recording::Phase::Processing);
  ASSERT_TRUE(session->begin_recording());
  adapter->start_error = "no model";
  run_to_end(inputs(3000));
  EXPECT_EQ(taken_records().size(), 1u);
  EXPECT_FALSE(went_idle());
  EXPECT_EQ(session->phase(), recording::Phase::Recording) << "the newer recording keeps its state";
}

TEST_F(Batch, ACloudProviderWithoutCredentialsShowsTheErrorCard) {
  auto in = inputs(3000, "soniox");
  in.config.asr.soniox.api_key = "   ";
  session->current_voice_input_record_id->set("protected-1");
  run_to_end(std::move(in));
  EXPECT_TRUE(result.has_value());
  ASSERT_EQ(taken_records().size(), 1u);
  EXPECT_NE(taken_records()[0].find(config::asr_catalog::kSonioxKeyMissing), std::string::npos) << taken_records()[0];
  EXPECT_TRUE(went_idle());
  EXPECT_FALSE(session->is_processing());
}

// The settings a recording is stopped with are read again before it is sent:
// a service that lost its model name while the user spoke sends nothing, and
// the recording is kept, with that reason in the edition's words, whether or
// not it was long enough for a record of its own while it was processed; the
// card is the one the press would have shown.
TEST_F(Batch, ARecordingWhoseServiceLostItsModelNameIsKeptWithThatReasonAndTheCard) {
  struct Case {
    const char* name;
    std::optional<std::string> protected_record;
    std::string record;  // what the records were told
  };
  const std::string reason(config::asr_catalog::kCustomModelMissing);
  const Case cases[] = {
      {"short: a new record with the audio", std::nullopt, "error record " + reason},
      {"long: its protected record marked failed", "protected-1", "| " + reason},
  };
  std::vector<std::string> asked;
  hooks.recognise_cloud = [&](const processing::CloudRequest& r) -> Result<processing::CloudText> {
    asked.emplace_back(r.provider);
    return processing::CloudText{"text", {}, {}, {}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session->mark_processing();
    {
      std::lock_guard lock(mutex);
      records_taken.clear();
      saved_samples = 0;
    }
    const std::size_t seen = shell->events().size();
    const std::size_t idle_before = idle_count();
    if (c.protected_record) session->current_voice_input_record_id->set(*c.protected_record);
    const auto own = test_support::custom_asr_without_model();
    auto in = inputs(3000, own.id);
    in.config.asr.custom_providers = {own};
    run_to_end(std::move(in));
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(asked.empty()) << "nothing is sent without a model name";
    ASSERT_EQ(taken_records().size(), 1u);
    EXPECT_TRUE(taken_records()[0].ends_with(c.record)) << taken_records()[0];
    if (!c.protected_record) EXPECT_EQ(saved_samples, audio_ms(3000).size()) << "the audio is kept with it";
    std::vector<std::string> cards;
    const auto events = shell->events();
    for (std::size_t i = seen; i < events.size(); ++i) {
      if (events[i].target == "notification") cards.push_back(events[i].event);
    }
    EXPECT_EQ(cards, std::vector<std::string>{"show-asr-model-missing-notification"});
    EXPECT_GT(idle_count(), idle_before);
    EXPECT_FALSE(session->is_processing());
  }
}

// The batch path asks the catalogue's check, as the gateway does; only an
// Aliyun key that was entered but is blank goes on to the recognition, which
// refuses it with its own message (next test).
bool aliyun_key_entered_blank(const config::AppConfig& c) {
  return c.asr.provider == "aliyun_qwen" && c.asr.aliyun.api_key && !c.asr.aliyun.api_key->empty();
}

TEST_F(Batch, EveryServiceWithoutItsSettingsTakesTheMissingCredentialsPath) {
  std::vector<std::string> asked;
  hooks.recognise_cloud = [&](const processing::CloudRequest& r) -> Result<processing::CloudText> {
    asked.emplace_back(r.provider);
    return processing::CloudText{"text", {}, {}, {}};
  };
  for (const auto& c : test_support::asr_service_cases()) {
    // A signed-in member session is recognised by the member service itself.
    if (!c.problem && config::asr_catalog::is_member(c.provider)) continue;
    SCOPED_TRACE(c.name);
    state.session_token->set(c.session_token);
    session->mark_processing();  // each row is the processing of a stopped recording
    session->current_voice_input_record_id->set("protected-1");
    {
      std::lock_guard lock(mutex);
      records_taken.clear();
      handed.clear();
    }
    asked.clear();
    auto in = inputs(3000, c.provider);
    in.config = c.config();
    const bool entered_blank = aliyun_key_entered_blank(in.config);
    run_to_end(std::move(in));
    EXPECT_TRUE(result.has_value());
    if (c.problem && !entered_blank) {
      EXPECT_TRUE(asked.empty());
      ASSERT_EQ(taken_records().size(), 1u);
      // The record says what is missing, in the words the press's check has for it.
      EXPECT_NE(taken_records()[0].find(*c.problem), std::string::npos) << taken_records()[0];
      EXPECT_FALSE(session->is_processing());
    } else {
      EXPECT_EQ(asked, std::vector<std::string>{c.provider});
      std::lock_guard lock(mutex);
      EXPECT_EQ(handed.size(), 1u);
      EXPECT_TRUE(records_taken.empty());
    }
  }
}

// An Aliyun key of white space passes the batch path's first look (a key was
// entered) and the recognition refuses it: the user reads that message in the
// record and on the card, not the general one about missing settings.
TEST_F(Batch, ABlankAliyunKeyIsRefusedByItsRecognitionWithItsOwnMessage) {
  auto in = inputs(3000, "aliyun_qwen");
  in.config.asr.aliyun.api_key = "   ";
  std::vector<std::string> asked;
  hooks.recognise_cloud = [&](const processing::CloudRequest& r) -> Result<processing::CloudText> {
    asked.emplace_back(r.provider);
    return fail("Alibaba Cloud API Key is not configured");
  };
  run_to_end(std::move(in));
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"aliyun_qwen"});
  ASSERT_EQ(taken_records().size(), 1u);
  EXPECT_EQ(taken_records()[0].find(processing::kMissingCredentialsMessage), std::string::npos);
  // The check's text is the same in both editions (it has no Chinese twin).
  EXPECT_NE(taken_records()[0].find("Alibaba Cloud API Key is not configured"), std::string::npos)
      << taken_records()[0];
  EXPECT_TRUE(went_idle());
  EXPECT_FALSE(session->is_processing());
}

TEST_F(Batch, ACloudFailureIsRecordedWithItsUserSentence) {
  auto in = inputs(3000, "stepfun");
  in.config.asr.stepfun.api_key = "sk";
  hooks.recognise_cloud = [](const processing::CloudRequest&) -> Result<processing::CloudText> {
    return fail("请求超时");
  };
  run_to_end(std::move(in));
  EXPECT_EQ(taken_records(), std::vector<std::string>{"error record " + std::string(edition::text(
                                                                           "云端转写失败: 请求超时，请检查网络后重试",
                                                                           "Cloud transcription failed: Request timed "
                                                                           "out. Check your network and try again"))});
}

TEST_F(Batch, ACloudTextIsHandedOverWithTheMemberExtras) {
  auto in = inputs(3000, "stepfun");
  in.config.asr.stepfun.api_key = "sk";
  hooks.recognise_cloud = [](const processing::CloudRequest& request) -> Result<processing::CloudText> {
    EXPECT_EQ(request.samples.size(), 3u * kRecordingRate);
    return processing::CloudText{"cloud text", 12, {}, "sid"};
  };
  run_to_end(std::move(in));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], asr::AsrEvent::final_text("cloud text"));
}

}  // namespace
