#pragma once
// The batch path's test bench: scripted local sessions, a recording
// application on a fake shell and a manual clock, and what the path recorded,
// handed over and emitted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asr/recognition_session.hpp"
#include "platform/fake/shell.hpp"
#include "processing/batch.hpp"
#include "recording/recording_context.hpp"
#include "recording/recording_gateway.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "support/fake_records.hpp"

namespace batch_test {

using namespace std::chrono_literals;
using processing::kRecordingRate;
using recording::AppHandle;
using recording::HistoryRecord;
using recording::RecordingApp;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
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

inline Result<asr::AsrEvent> final_text(std::string text) { return asr::AsrEvent::final_text(std::move(text)); }

inline std::vector<std::int16_t> audio_ms(std::uint64_t ms) {
  return std::vector<std::int16_t>(ms * kRecordingRate / 1000, 1000);
}

class Batch : public ::testing::Test {
 public:
  void SetUp() override {
    // Handed over after a stop: the recording is being processed.
    session = std::make_shared<recording::Session>();
    ASSERT_TRUE(session->begin_recording());
    ASSERT_TRUE(session->claim_stop());
    auto made = std::make_shared<RecordingApp>();
    made->state = state;
    made->session = session;
    made->shell = shell.get();
    made->clock = clock;
    made->aux_clock = std::make_shared<rt::SystemClock>();
    made->records = records;
    made->recognition = recognition;
    app = made;
    hooks.results = results.get();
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
      result = processing::process_audio_data(app, hooks, std::move(in), stop);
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
    return records_taken;
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::unique_ptr<platform::fake::FakeShell> shell = platform::fake::FakeShell::with_startup_windows();
  config::AppState state = config::AppState::create();
  std::shared_ptr<recording::Session> session = std::make_shared<recording::Session>();
  Sessions sessions;
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>(sessions);
  processing::ProcessingHooks hooks;

  std::mutex mutex;
  std::vector<std::string> records_taken;
  std::vector<asr::AsrEvent> handed;
  std::size_t handed_samples = 0;
  std::size_t saved_samples = 0;
  std::string handed_mode;
  std::optional<std::uint64_t> handed_timing;
  std::optional<std::pair<std::string, std::string>> handed_correction;
  std::optional<std::string> handed_session;
  bool protected_still_processing = true;
  // The dictionary's hotwords a speech service is told; empty: none.
  std::function<std::vector<std::string>()> dictionary_terms;
  Status result;

  // The protected record's update and the error records, logged.
  struct Records final : test_support::NoRecords {
    Batch& t;
    explicit Records(Batch& test) : t(test) {}
    Result<std::optional<HistoryRecord>> update_voice_input_record_if_processing(
        const std::string& id, const std::string& status, const std::string& text, const std::string& error,
        std::optional<std::string>, std::optional<std::string>) const override {
      std::lock_guard lock(t.mutex);
      t.records_taken.push_back("update " + id + " " + status + " " + text + " | " + error);
      if (!t.protected_still_processing) return std::optional<HistoryRecord>{};
      return std::optional<HistoryRecord>(HistoryRecord{id, nlohmann::json{{"id", id}}.dump()});
    }
    Result<HistoryRecord> save_transcription_with_error(const std::vector<std::int16_t>& samples,
                                                        const std::string& message,
                                                        std::optional<config::FocusInfo>) const override {
      std::lock_guard lock(t.mutex);
      t.records_taken.push_back("error record " + message);
      t.saved_samples = samples.size();
      return HistoryRecord{"error-1", R"({"id":"error-1"})"};
    }
  };
  // Only what the batch path asks of recognition beside the audio: the dictionary's hotwords.
  struct Terms final : recording::Recognition {
    Batch& t;
    explicit Terms(Batch& test) : t(test) {}
    Status process_audio_data(const AppHandle&, recording::ProcessAudioInputs, std::stop_token) const override {
      return fail("not here");
    }
    void process_cloud_asr_streaming(const AppHandle&, recording::StreamingTaskInputs, std::stop_token) const override {}
    std::vector<std::string> load_dictionary_hotword_terms() const override {
      return t.dictionary_terms ? t.dictionary_terms() : std::vector<std::string>{};
    }
    std::string terms_to_hotwords_json(const std::vector<std::string>&) const override { return {}; }
    std::string build_member_correction_session_options(const config::AppConfig&,
                                                        const std::vector<config::skills::SkillEntry>&,
                                                        const std::string&) const override {
      return {};
    }
  };
  // What the path handed over, kept for the test.
  struct Results final : processing::ResultHandoff {
    Batch& t;
    explicit Results(Batch& test) : t(test) {}
    void hand_off(const RecordingApp&, const asr::AsrEvent& event, const processing::Handoff& handoff) const override {
      std::lock_guard lock(t.mutex);
      t.handed.push_back(event);
      t.handed_samples = handoff.samples.size();
      t.handed_mode = handoff.injection_mode;
      t.handed_timing = handoff.server_timing_ms;
      t.handed_correction = handoff.ai_correction_texts;
      t.handed_session = handoff.session_id;
    }
  };
  std::shared_ptr<Records> records = std::make_shared<Records>(*this);
  std::shared_ptr<Results> results = std::make_shared<Results>(*this);
  std::shared_ptr<Terms> recognition = std::make_shared<Terms>(*this);
  AppHandle app;
};

}  // namespace batch_test
