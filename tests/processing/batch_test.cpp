// The batch path on scripted local sessions and a manual clock: where each
// outcome of a recognition leads, the chunking boundaries, the chunk limits
// and their concurrency, the failure records and the idle guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asr/mod.hpp"
#include "platform/fake/shell.hpp"
#include "processing/batch.hpp"
#include "recording/recording_context.hpp"
#include "recording/recording_gateway.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace {

using namespace std::chrono_literals;
using processing::kRecordingRate;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// How one scripted session behaves.
struct Script {
  std::optional<std::string> start_error;
  std::optional<std::string> send_error;
  // Empty: waits until stopped (a session that never answers).
  std::function<Result<asr::AsrEvent>()> next;
  std::optional<std::string> close_error;
};

struct Sessions {
  std::mutex mutex;
  std::vector<std::size_t> sent_sizes;  // in start order
  std::atomic<int> live{0};
  std::atomic<int> max_live{0};
  std::atomic<int> closed{0};
  // The script of the n-th session (by its audio length in seconds).
  std::function<Script(std::size_t secs)> script = [](std::size_t) {
    return Script{{}, {}, [] { return Result<asr::AsrEvent>(asr::AsrEvent::final_text("text")); }, {}};
  };
};

class ScriptedStream final : public asr::AsrStream {
 public:
  explicit ScriptedStream(Sessions& sessions) : sessions_(sessions) {
    int now = ++sessions_.live;
    int seen = sessions_.max_live.load();
    while (now > seen && !sessions_.max_live.compare_exchange_weak(seen, now)) {
    }
  }
  ~ScriptedStream() override { --sessions_.live; }
  Status send_audio(std::span<const std::int16_t> samples) override {
    {
      std::lock_guard lock(sessions_.mutex);
      sessions_.sent_sizes.push_back(samples.size());
    }
    script_ = sessions_.script(samples.size() / kRecordingRate);
    if (script_.send_error) return fail(*script_.send_error);
    return {};
  }
  Status flush() override { return {}; }
  Result<asr::AsrEvent> next_event(std::stop_token stop) override {
    if (script_.next) return script_.next();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return fail(std::string(asr::kStoppedMessage));
  }
  Status close() override {
    ++sessions_.closed;
    if (script_.close_error) return fail(*script_.close_error);
    return {};
  }

 private:
  Sessions& sessions_;
  Script script_;
};

class ScriptedAdapter final : public asr::AsrAdapter {
 public:
  explicit ScriptedAdapter(Sessions& sessions) : sessions_(sessions) {}
  std::optional<std::string> start_error;
  Result<asr::AsrStreamPtr> start_stream(const asr::AsrEngineConfig&) override {
    if (start_error) return fail(*start_error);
    return std::make_unique<ScriptedStream>(sessions_);
  }

 private:
  Sessions& sessions_;
};

Result<asr::AsrEvent> final_text(std::string text) { return asr::AsrEvent::final_text(std::move(text)); }

std::vector<std::int16_t> audio_ms(std::uint64_t ms) {
  return std::vector<std::int16_t>(ms * kRecordingRate / 1000, 1000);
}

class Batch : public ::testing::Test {
 public:
  void SetUp() override {
    state.is_processing->store(true);
    auto made = std::make_shared<RecordingApp>();
    made->state = state;
    made->shell = shell.get();
    made->clock = clock;
    made->aux_clock = std::make_shared<rt::SystemClock>();
    made->services.update_voice_input_record_if_processing =
        [this](const std::string& id, const std::string& status, const std::string& text, const std::string& error,
               std::optional<std::string>, std::optional<std::string>) -> Result<std::optional<HistoryRecord>> {
      std::lock_guard lock(mutex);
      records.push_back("update " + id + " " + status + " " + text + " | " + error);
      if (!protected_still_processing) return std::optional<HistoryRecord>{};
      return std::optional<HistoryRecord>(HistoryRecord{id, nlohmann::json{{"id", id}}.dump()});
    };
    made->services.save_transcription_with_error = [this](const std::vector<std::int16_t>& samples,
                                                          const std::string& message,
                                                          std::optional<config::FocusInfo>) -> Result<HistoryRecord> {
      std::lock_guard lock(mutex);
      records.push_back("error record " + message);
      saved_samples = samples.size();
      return HistoryRecord{"error-1", R"({"id":"error-1"})"};
    };
    app = made;
    hooks.handoff = [this](const asr::AsrEvent& event, const processing::Handoff& handoff) {
      std::lock_guard lock(mutex);
      handed.push_back(event);
      handed_samples = handoff.samples.size();
      handed_mode = handoff.injection_mode;
    };
  }

  processing::BatchInputs inputs(std::uint64_t ms, std::string provider = "local") {
    processing::BatchInputs in;
    in.config.asr.provider = std::move(provider);
    in.config.injection_mode = "paste";
    in.samples = audio_ms(ms);
    in.trigger_source = "keyboard_presshold";
    in.local = adapter;
    return in;
  }

  // Runs the batch path on its own thread so that the test can move the clock.
  rt::TaskHandle run(processing::BatchInputs in) {
    return rt::spawn("batch-test", [this, in = std::move(in)](std::stop_token stop) mutable {
      result = processing::process_audio_data(*app, hooks, std::move(in), stop);
    });
  }
  void run_to_end(processing::BatchInputs in) { ASSERT_TRUE(run(std::move(in)).join_for(20s)); }

  std::size_t idle_count() {
    std::size_t n = 0;
    for (const auto& e : shell->events_named(recording_events::kStatusChanged)) n += e.payload_json == "\"idle\"";
    return n;
  }
  bool went_idle() { return idle_count() > 0; }
  std::vector<std::string> taken_records() {
    std::lock_guard lock(mutex);
    return records;
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::unique_ptr<platform::fake::FakeShell> shell = platform::fake::FakeShell::with_startup_windows();
  config::AppState state = config::AppState::create();
  Sessions sessions;
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>(sessions);
  processing::ProcessingHooks hooks;
  AppHandle app;

  std::mutex mutex;
  std::vector<std::string> records;
  std::vector<asr::AsrEvent> handed;
  std::size_t handed_samples = 0;
  std::size_t saved_samples = 0;
  std::string handed_mode;
  bool protected_still_processing = true;
  Status result;
};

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
    records.clear();
    handed.clear();
    const auto idle_before = idle_count();
    state.is_processing->store(true);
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
      EXPECT_FALSE(state.is_processing->load());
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
  state.current_voice_input_record_id->set("protected-1");
  adapter->start_error = "no model";
  run_to_end(inputs(6000));
  EXPECT_EQ(taken_records(), std::vector<std::string>{"update protected-1 error Transcription failed: no model | no model"});
  EXPECT_EQ(shell->events_named(recording_events::kTranscriptionUpdated).size(), 1u);
  EXPECT_FALSE(state.current_voice_input_record_id->get().has_value());
}

TEST_F(Batch, AProtectedRecordNoLongerProcessingGetsANewErrorRecord) {
  state.current_voice_input_record_id->set("protected-1");
  protected_still_processing = false;
  adapter->start_error = "no model";
  run_to_end(inputs(6000));
  EXPECT_EQ(taken_records(), (std::vector<std::string>{"update protected-1 error Transcription failed: no model | no model",
                                                       "error record no model"}));
  EXPECT_EQ(shell->events_named(recording_events::kTranscriptionAdded).size(), 1u);
}

TEST_F(Batch, ANewerRecordingKeepsItsStateAfterAFailure) {
  state.is_recording->store(true);
  adapter->start_error = "no model";
  run_to_end(inputs(3000));
  EXPECT_EQ(taken_records().size(), 1u);
  EXPECT_FALSE(went_idle());
  EXPECT_TRUE(state.is_processing->load());
}

TEST_F(Batch, ACloudProviderWithoutCredentialsShowsTheErrorCard) {
  auto in = inputs(3000, "soniox");
  in.config.asr.soniox.api_key = "   ";
  state.current_voice_input_record_id->set("protected-1");
  run_to_end(std::move(in));
  EXPECT_TRUE(result.has_value());
  ASSERT_EQ(taken_records().size(), 1u);
  EXPECT_NE(taken_records()[0].find(processing::kMissingCredentialsMessage), std::string::npos);
  EXPECT_TRUE(went_idle());
  EXPECT_FALSE(state.is_processing->load());
}

TEST_F(Batch, ABlankAliyunKeyIsAConfigurationError) {
  auto in = inputs(3000, "aliyun_qwen");
  in.config.asr.aliyun.api_key = "  ";
  run_to_end(std::move(in));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Alibaba Cloud API Key is not configured");
}

TEST_F(Batch, ACloudFailureIsRecordedWithItsUserSentence) {
  auto in = inputs(3000, "stepfun");
  in.config.asr.stepfun.api_key = "sk";
  hooks.recognise_cloud = [](const config::AppConfig&, std::span<const std::int16_t>,
                             std::stop_token) -> Result<processing::CloudText> { return fail("请求超时"); };
  run_to_end(std::move(in));
  EXPECT_EQ(taken_records(), std::vector<std::string>{
                                 "error record Cloud transcription failed: Request timed out. Check your network and "
                                 "try again"});
}

TEST_F(Batch, ACloudTextIsHandedOverWithTheMemberExtras) {
  auto in = inputs(3000, "stepfun");
  in.config.asr.stepfun.api_key = "sk";
  hooks.recognise_cloud = [](const config::AppConfig&, std::span<const std::int16_t> samples,
                             std::stop_token) -> Result<processing::CloudText> {
    EXPECT_EQ(samples.size(), 3u * kRecordingRate);
    return processing::CloudText{"cloud text", 12, {}, "sid"};
  };
  run_to_end(std::move(in));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], asr::AsrEvent::final_text("cloud text"));
}

}  // namespace
