// The streaming loop and task on scripted streams and a clock on which every
// wait passes at once (pacing, drains, the 30 s final wait): what is sent,
// where each outcome leads, and the idle guard after every branch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/edition.hpp"
#include "platform/fake/shell.hpp"
#include "processing/service_runners.hpp"
#include "processing/streaming.hpp"
#include "processing/streaming_task.hpp"
#include "recording/recording_gateway.hpp"
#include "shell/ui_utils.hpp"
#include "support/fake_records.hpp"

using recording::AppHandle;
using recording::HistoryRecord;
using recording::RecordingApp;
using recording::StopSignal;
using recording::StreamingAsrConfig;
using recording::StreamingTaskInputs;
using recording::VoiceInputUndoSnapshot;

namespace {

using namespace std::chrono_literals;

// How many scripted streams wait with nothing to give. A limit over a second
// passes only then: a session always answers what it already holds first, on
// a machine of any speed.
struct StreamIdle {
  std::mutex mutex;
  std::condition_variable_any changed;
  int waiting = 0;
  static StreamIdle& get() {
    static StreamIdle idle;
    return idle;
  }
};

// Every sleep ends at once with time moved to its deadline; a long one first
// waits for a stream to be idle.
class InstantClock final : public rt::Clock {
 public:
  rt::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(rt::TimePoint deadline, std::stop_token token) override {
    if (deadline - now() > 1s) {
      auto& idle = StreamIdle::get();
      std::unique_lock lock(idle.mutex);
      if (!idle.changed.wait(lock, token, [&] { return idle.waiting > 0; })) return false;
    }
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, deadline);
    return !token.stop_requested();
  }

 private:
  mutable std::mutex mutex_;
  rt::TimePoint now_ = rt::TimePoint{} + 1h;
};

struct StreamLog {
  std::mutex mutex;
  std::vector<std::size_t> sent;
  int flushes = 0;
  int closes = 0;
};

class ScriptedStream final : public asr::AsrStream {
 public:
  ScriptedStream(StreamLog& log, std::deque<Result<asr::AsrEvent>> events, bool events_after_flush_only,
                 std::optional<std::string> close_error)
      : log_(log), events_(std::move(events)), after_flush_(events_after_flush_only), close_error_(close_error) {}
  Status send_audio(std::span<const std::int16_t> samples) override {
    std::lock_guard lock(log_.mutex);
    log_.sent.push_back(samples.size());
    return {};
  }
  Status flush() override {
    flushed_ = true;
    std::lock_guard lock(log_.mutex);
    ++log_.flushes;
    return {};
  }
  Result<asr::AsrEvent> next_event(std::stop_token stop) override {
    if (!events_.empty() && (flushed_ || !after_flush_)) {
      auto e = std::move(events_.front());
      events_.pop_front();
      return e;
    }
    auto& idle = StreamIdle::get();
    std::unique_lock lock(idle.mutex);
    ++idle.waiting;
    idle.changed.notify_all();
    idle.changed.wait(lock, stop, [] { return false; });
    --idle.waiting;
    return fail(std::string(asr::kStoppedMessage));
  }
  Status close() override {
    std::lock_guard lock(log_.mutex);
    ++log_.closes;
    if (close_error_) return fail(*close_error_);
    return {};
  }

 private:
  StreamLog& log_;
  std::deque<Result<asr::AsrEvent>> events_;
  bool after_flush_;
  bool flushed_ = false;
  std::optional<std::string> close_error_;
};

struct Scenario {
  std::string provider = "soniox";
  std::vector<std::vector<std::int16_t>> chunks;
  std::optional<std::string> stop;  // none: the stop sender is dropped
  std::deque<Result<asr::AsrEvent>> events;
  bool events_after_flush_only = true;
  std::optional<std::string> connect_error;
  std::optional<std::string> close_error;
  processing::StreamFailureKind connect_kind = processing::StreamFailureKind::Failed;
  // What the service's client read of the failed connect.
  asr::SpeechFailure::Kind connect_read = asr::SpeechFailure::Kind::Provider;
};

Scenario scen(std::string provider, std::vector<std::vector<std::int16_t>> chunks, std::optional<std::string> stop,
               std::deque<Result<asr::AsrEvent>> events, bool after_flush_only = true,
               std::optional<std::string> connect_error = std::nullopt,
               std::optional<std::string> close_error = std::nullopt) {
  return Scenario{std::move(provider), std::move(chunks), std::move(stop), std::move(events), after_flush_only,
                  std::move(connect_error), std::move(close_error)};
}

// A connect that found no signed-in member session.
Scenario without_session(Scenario s) {
  s.connect_kind = processing::StreamFailureKind::SignInNeeded;
  return s;
}

class Streaming : public ::testing::Test {
 public:
  processing::StreamConnector connector(const Scenario& s) {
    return [this, s](const StreamingAsrConfig&, std::stop_token) -> processing::ConnectResult {
      if (s.connect_error) return processing::connect_failed(*s.connect_error, s.connect_kind, s.connect_read);
      return processing::OpenedStream{
          std::make_unique<ScriptedStream>(log, s.events, s.events_after_flush_only, s.close_error),
          processing::realtime_drain_kind_for_provider(s.provider), 9600};
    };
  }
  processing::StreamingLoopInputs inputs(const Scenario& s) {
    processing::StreamingLoopInputs in;
    in.config.provider = s.provider;
    in.chunks = std::make_shared<audio_thread::ChunkChannel>();
    for (const auto& c : s.chunks) (void)in.chunks->try_send(c);
    in.stop_signal = std::make_shared<StopSignal>(1);
    if (s.stop) (void)in.stop_signal->try_send(*s.stop);
    else in.stop_signal->close();
    in.last_samples = last_samples;
    return in;
  }
  processing::StreamingOutcome run(const Scenario& s) {
    return processing::process_cloud_asr_streaming(clock, connector(s), inputs(s));
  }

  InstantClock clock;
  StreamLog log;
  config::Cell<std::vector<std::int16_t>> last_samples = std::make_shared<config::Guarded<std::vector<std::int16_t>>>();
};

std::vector<std::int16_t> tone(std::size_t n, std::int16_t v = 1000) { return std::vector<std::int16_t>(n, v); }

TEST_F(Streaming, AStopBeforeAnyAudioFlushesAndWaitsForTheFinalText) {
  auto out = run(scen("soniox", {}, "keyboard_presshold", {asr::AsrEvent::final_text("hi")}));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->text, "hi");
  EXPECT_EQ(out->trigger_source, "keyboard_presshold");
  EXPECT_TRUE(log.sent.empty());
  EXPECT_EQ(log.flushes, 1);
  EXPECT_EQ(log.closes, 1);
}

TEST_F(Streaming, ADroppedStopSenderCountsAsAStopWithNoTrigger) {
  auto out = run(scen("soniox", {tone(100)}, std::nullopt, {asr::AsrEvent::final_text("x")}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->trigger_source, "");
}

TEST_F(Streaming, AudioLeavesIn200MsChunksAt16kHzAndTheRestAtTheEnd) {
  auto out = run(scen("volcengine", {tone(9600 * 2 + 9599)}, "t", {asr::AsrEvent::final_text("x")}));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(log.sent.size(), 3u);
  EXPECT_EQ(log.sent[0], 3200u);
  EXPECT_EQ(log.sent[1], 3200u);
  EXPECT_NEAR(static_cast<double>(log.sent[2]), 3200.0, 1.0);
  EXPECT_EQ(out->samples.size(), 9600u * 2 + 9599);
  EXPECT_EQ(last_samples->get().size(), 9600u * 2 + 9599);
}

TEST_F(Streaming, EveryOutcomeOfASessionLeadsWhereItShould) {
  struct Case {
    std::string name;
    Scenario scenario;
    std::optional<std::string> text;
    std::optional<std::string> failure;
    std::size_t failure_samples;
    processing::StreamFailureKind failure_kind = processing::StreamFailureKind::Failed;
  };
  const std::vector<Case> cases{
      {"final while speaking (Soniox)",
       scen("soniox", {tone(9600)}, std::nullopt, {asr::AsrEvent::final_text("early")}, false),
       {}, std::string(edition::text("Soniox ASR 在录音结束前提前结束", "Soniox ASR ended before recording finished")), 9600},
      {"error event while speaking",
       scen("elevenlabs", {tone(9600)}, std::nullopt, {asr::AsrEvent::error("bad")}, false),
       {}, std::string(edition::text("ElevenLabs ASR 错误: bad", "ElevenLabs ASR error: bad")), 9600},
      {"partials before the final are discarded",
       scen("openai_realtime", {tone(9600)}, "t", {asr::AsrEvent::partial("p", 0), asr::AsrEvent::final_text("done")},
            true),
       "done", {}, 0},
      {"no final within 30 s", scen("soniox", {tone(500)}, "t", {}), {}, std::string(processing::kCloudTimedOut), 500},
      {"error event after the flush",
       scen("soniox", {tone(500)}, "t", {asr::AsrEvent::error("请求超时")}),
       {}, std::string(edition::text("云端转写错误: 请求超时，请检查网络后重试", "Cloud transcription error: Request timed out. Check your network and try again")), 500},
      {"read error after the flush",
       scen("soniox", {tone(500)}, "t", {Result<asr::AsrEvent>(fail("boom"))}),
       {}, std::string(edition::text("云端转写失败: boom", "Cloud transcription failed: boom")), 500},
      {"close fails after a final: text kept",
       scen("soniox", {tone(500)}, "t", {asr::AsrEvent::final_text("kept")}, true, std::nullopt, "close broke"),
       "kept", {}, 0},
      {"connect fails: the queued audio comes back",
       scen("soniox", {tone(700), tone(300)}, "t", {}, true, "Soniox ASR connection failed: refused"),
       {}, "Soniox ASR connection failed: refused", 1000},
      {"connect finds no member session: the kind comes along",
       without_session(scen("plinva_member", {tone(500)}, "t", {}, true, "Please sign in")),
       {}, "Please sign in", 500, processing::StreamFailureKind::SignInNeeded},
      {"silent Qwen realtime audio: text dropped",
       scen("aliyun_qwen", {tone(48000, 3)}, "t", {asr::AsrEvent::final_text("guess")}), "", {}, 0},
      {"silent Soniox audio: text kept",
       scen("soniox", {tone(48000, 3)}, "t", {asr::AsrEvent::final_text("guess")}), "guess", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.scenario);
    if (c.text) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->text, *c.text);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message, *c.failure);
      EXPECT_EQ(out.error().samples.size(), c.failure_samples);
      EXPECT_EQ(out.error().kind, c.failure_kind);
    }
  }
}

// ------------------------------------------------------------ the task

class StreamingTask : public Streaming {
 public:
  void SetUp() override {
    // A streaming recording that has been stopped: its session finishes.
    session = std::make_shared<recording::Session>();
    ASSERT_TRUE(session->begin_recording());
    session->set_streaming(true);
    ASSERT_TRUE(session->claim_stop());
    auto made = std::make_shared<RecordingApp>();
    made->state = state;
    made->session = session;
    made->shell = shell.get();
    made->clock = std::make_shared<InstantClock>();
    made->aux_clock = std::make_shared<InstantClock>();
    made->records = records;
    app = made;
  }
  void run_task(const Scenario& s) {
    processing::StreamingHooks hooks;
    hooks.connect = connector(s);
    hooks.results = &results;
    StreamingTaskInputs in;
    auto loop = inputs(s);
    in.chunks = loop.chunks;
    in.stop_signal = loop.stop_signal;
    in.config = loop.config;
    processing::streaming_asr_task(app, hooks, std::move(in));
  }
  bool card_shown(std::string_view type) {
    auto route = ui_utils::notification_route_for_type(type);
    for (const auto& e : shell->events()) {
      if (e.target == "notification" && e.event == route.event) return true;
    }
    return false;
  }
  void expect_idle_flags() {
    EXPECT_FALSE(session->is_processing());
    EXPECT_FALSE(session->is_streaming_asr());
  }

  std::unique_ptr<platform::fake::FakeShell> shell = platform::fake::FakeShell::with_startup_windows();
  config::AppState state = config::AppState::create();
  std::shared_ptr<recording::Session> session = std::make_shared<recording::Session>();
  // The error records the task saves, each as its message and sample count.
  struct Records final : test_support::NoRecords {
    mutable std::vector<std::string> saved;
    Result<HistoryRecord> save_transcription_with_error(const std::vector<std::int16_t>& samples,
                                                        const std::string& message,
                                                        std::optional<config::FocusInfo>) const override {
      saved.push_back(message + " / " + std::to_string(samples.size()));
      return HistoryRecord{"error-1", R"({"id":"error-1"})"};
    }
  };
  std::shared_ptr<Records> records = std::make_shared<Records>();
  // What the task handed over.
  struct Results final : processing::ResultHandoff {
    mutable std::vector<asr::AsrEvent> handed;
    mutable std::string handed_mode;
    void hand_off(const RecordingApp&, const asr::AsrEvent& e, const processing::Handoff& h) const override {
      handed.push_back(e);
      handed_mode = h.injection_mode;
    }
  } results;
  std::vector<std::string>& saved = records->saved;
  AppHandle app;
  std::vector<asr::AsrEvent>& handed = results.handed;
  std::string& handed_mode = results.handed_mode;
};

TEST_F(StreamingTask, AFinalTextIsHandedOverForTheClipboard) {
  run_task(scen("soniox", {tone(500)}, "t", {asr::AsrEvent::final_text("hello")}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], asr::AsrEvent::final_text("hello"));
  EXPECT_EQ(handed_mode, "clipboard");
  expect_idle_flags();
}

TEST_F(StreamingTask, AnOrdinaryFailureKeepsTheAudioInAnErrorRecordAndShowsTheCard) {
  run_task(scen("soniox", {tone(500)}, "t", {asr::AsrEvent::error("bad")}));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], std::string(edition::text("云端转写错误: bad / 500", "Cloud transcription error: bad / 500")));
  EXPECT_TRUE(card_shown("asr-error"));
  EXPECT_EQ(shell->events_named(recording_events::kAsrError).size(), 1u);
  expect_idle_flags();
}

TEST_F(StreamingTask, AMemberFailureShowsItsCardAndWritesNoRecord) {
  Scenario expired = scen("plinva_member", {tone(500)}, "t", {}, true, "AUTH_EXPIRED: sign in");
  expired.connect_read = asr::SpeechFailure::Kind::SessionExpired;
  run_task(expired);
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(card_shown("member-login-required"));
  EXPECT_EQ(shell->events_named("auth-expired").size(), 1u);
  expect_idle_flags();
}

TEST_F(StreamingTask, AMissingOrRefusedMemberSessionShowsTheMemberCardsOnly) {
  struct Case {
    std::string name;
    std::string provider;
    std::string failure;
    std::string card;
    bool auth_expired;
    std::string payload_has;
    processing::StreamFailureKind kind = processing::StreamFailureKind::Failed;
    asr::SpeechFailure::Kind read = asr::SpeechFailure::Kind::Provider;
  };
  using Read = asr::SpeechFailure::Kind;
  const std::vector<Case> cases = {
      {"nobody signed in", "plinva_member", "Please sign in", "member-login-required", true, "",
       processing::StreamFailureKind::SignInNeeded},
      {"quota used up", "plinva_member", "QUOTA_EXCEEDED: used up", "quota-exceeded", false, "speech",
       processing::StreamFailureKind::Failed, Read::QuotaExceeded},
      {"membership record without past membership", "plinva_member", "MEMBER_ERROR: no", "member-required", false,
       "", processing::StreamFailureKind::Failed, Read::MembershipRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell = platform::fake::FakeShell::with_startup_windows();
    SetUp();
    Scenario scenario = scen(c.provider, {tone(500)}, "t", {}, true, c.failure);
    scenario.connect_kind = c.kind;
    scenario.connect_read = c.read;
    run_task(scenario);
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(card_shown("asr-error"));
    EXPECT_TRUE(shell->events_named(recording_events::kAsrError).empty());
    EXPECT_EQ(shell->events_named("auth-expired").size(), c.auth_expired ? 1u : 0u);
    auto route = ui_utils::notification_route_for_type(c.card);
    std::optional<std::string> payload;
    for (const auto& e : shell->events()) {
      if (e.target == "notification" && e.event == route.event) payload = e.payload_json;
    }
    ASSERT_TRUE(payload) << c.card;
    EXPECT_NE(payload->find(c.payload_has), std::string::npos) << *payload;
    expect_idle_flags();
  }
}

// The flow goes by the failure's kind, never by its wording.
TEST_F(StreamingTask, ASignInTextWithoutTheSignInKindIsAnOrdinaryFailure) {
  // A member code word leading a text its client did not read as one (a
  // service's own sentence) is no member failure either.
  for (std::string text : {"Please sign in", "AUTH_EXPIRED: invalid key", "QUOTA_EXCEEDED: 600", "MEMBER_ERROR: x"}) {
    for (std::string provider : {"soniox", "plinva_member"}) {
      SCOPED_TRACE(provider + " " + text);
      shell = platform::fake::FakeShell::with_startup_windows();
      SetUp();
      run_task(scen(provider, {tone(500)}, "t", {}, true, text));
      EXPECT_TRUE(card_shown("asr-error"));
      EXPECT_FALSE(card_shown("member-login-required"));
      EXPECT_FALSE(card_shown("quota-exceeded"));
      EXPECT_FALSE(card_shown("member-required"));
      EXPECT_TRUE(shell->events_named("auth-expired").empty());
    }
  }
}

TEST_F(StreamingTask, ASilentCaptureShowsTheMicrophoneCardAndStillEndsIdle) {
  run_task(scen("soniox", {tone(3 * 48000, 9)}, "t", {asr::AsrEvent::error("bad")}));
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(card_shown("microphone-error"));
  expect_idle_flags();
}

TEST_F(StreamingTask, AnUndoOfferKeepsItsFlagsAfterAFailure) {
  session->pending_undo_snapshot->set(std::make_shared<VoiceInputUndoSnapshot>());
  run_task(scen("soniox", {tone(500)}, "t", {asr::AsrEvent::error("bad")}));
  EXPECT_TRUE(session->is_processing());
  EXPECT_TRUE(session->is_streaming_asr());
}

}  // namespace
