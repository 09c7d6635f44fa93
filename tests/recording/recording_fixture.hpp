#pragma once
// One application for the recording scenarios: the in-memory shell, audio host
// and output mute, a manual clock for the flow's timers, and stand-ins for
// the later subsystems that keep a log of what they were asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_devices.hpp"
#include "audio/system_mute.hpp"
#include "config/store/app_state.hpp"
#include "history/transcription_store.hpp"
#include "platform/fake/audio.hpp"
#include "platform/fake/shell.hpp"
#include "recording/recording_context.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_gateway.hpp"
#include "recording/recording_helpers.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "shell/ui_utils.hpp"
#include "support/wait.hpp"

namespace recording_test {

using namespace std::chrono_literals;
using config::RecordingMode;
using platform::InputConfig;
using platform::SampleFormat;
using recording::AppHandle;
using recording::HistoryRecord;
using recording::ProcessAudioInputs;
using recording::RecordingApp;
using recording::StreamingTaskInputs;
using recording::VoiceInputUndoSnapshot;
using recording::cancel_recording_internal;
using recording::request_start_recording;
using recording::request_stop_recording;
using trigger_host::RecordingRequestSource;

using test_support::kHangBound;
using test_support::wait_until;

// What the later subsystems were asked, and how they answer: recognition,
// the records, the account and the voice assistant's side, as the flow
// reaches them.
struct Services final : recording::Recognition, recording::Records, recording::Account, recording::Assistant {
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  mutable std::vector<ProcessAudioInputs> processed;
  mutable std::vector<VoiceInputUndoSnapshot> persisted;
  mutable std::vector<std::vector<std::uint8_t>> protected_wavs;
  mutable std::vector<std::vector<std::int16_t>> error_saves;
  mutable std::vector<std::string> stop_signals;
  mutable std::vector<std::string> agent_cancels;
  std::optional<std::string> member_block;  // what the member check answers
  Status process_result;
  mutable std::atomic<bool> hold_processing{false};  // processing runs until stopped
  mutable std::atomic<bool> processing_saw_stop{false};
  mutable std::atomic<bool> streaming_running{false};
  // A streaming session that, once told to end, stays until let go (as one
  // still saying goodbye to its service).
  std::atomic<bool> hold_streaming_end{false};
  // What a batch recording's processing does instead of the above; empty: the above.
  std::function<Status(ProcessAudioInputs, std::stop_token)> process;
  // The assistant's screenshot; empty: the screen cannot be captured.
  std::function<Result<std::filesystem::path>(std::optional<config::FocusInfo>, const std::filesystem::path&)> capture;
  // Usage events as they were sent.
  std::function<void(std::string_view, std::string)> analytics;

  void clear() {
    std::lock_guard lock(mutex);
    calls.clear();
    processed.clear();
    persisted.clear();
    protected_wavs.clear();
    error_saves.clear();
    stop_signals.clear();
    agent_cancels.clear();
    member_block.reset();
    process_result = {};
    hold_processing = false;
    processing_saw_stop = false;
    hold_streaming_end = false;
    process = nullptr;
    capture = nullptr;
    analytics = nullptr;
  }

  void note(std::string call) const {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  bool called(std::string_view call) {
    std::lock_guard lock(mutex);
    return std::ranges::find(calls, call) != calls.end();
  }
  std::size_t processed_count() {
    std::lock_guard lock(mutex);
    return processed.size();
  }

  // --- recognition ---
  Status process_audio_data(const AppHandle&, ProcessAudioInputs in, std::stop_token token) const override {
    if (process) return process(std::move(in), token);
    {
      std::lock_guard lock(mutex);
      processed.push_back(std::move(in));
    }
    while (hold_processing && !token.stop_requested()) std::this_thread::sleep_for(1ms);
    if (token.stop_requested()) processing_saw_stop = true;
    return process_result;
  }
  void process_cloud_asr_streaming(const AppHandle& app, StreamingTaskInputs in, std::stop_token token) const override {
    streaming_running = true;
    std::vector<std::int16_t> heard;
    for (;;) {
      while (auto chunk = in.chunks->try_recv()) {
        heard.insert(heard.end(), chunk->begin(), chunk->end());
        app->session->last_samples->set(heard);
      }
      auto signal = in.stop_signal->recv_for(2ms, token);
      if (signal) {
        std::lock_guard lock(mutex);
        stop_signals.push_back(*signal);
        break;
      }
      if (signal.error() != rt::RecvError::Timeout) {
        std::lock_guard lock(mutex);
        while (auto left = in.stop_signal->try_recv()) stop_signals.push_back(*left);
        break;
      }
    }
    while (hold_streaming_end) std::this_thread::sleep_for(1ms);
    streaming_running = false;
  }
  std::vector<std::string> load_dictionary_hotword_terms() const override { return {}; }
  std::string terms_to_hotwords_json(const std::vector<std::string>&) const override { return {}; }
  std::string build_member_correction_session_options(const config::AppConfig&,
                                                      const std::vector<config::skills::SkillEntry>&,
                                                      const std::string&) const override {
    return {};
  }

  // --- records ---
  Result<HistoryRecord> create_voice_input_processing_record(std::vector<std::uint8_t> wav,
                                                             std::optional<std::string> provider,
                                                             std::optional<std::string>,
                                                             std::optional<config::FocusInfo>) const override {
    std::lock_guard lock(mutex);
    protected_wavs.push_back(std::move(wav));
    calls.push_back("protected record " + provider.value_or("?"));
    return HistoryRecord{"protected-1", R"({"id":"protected-1","status":"processing"})"};
  }
  Result<std::optional<HistoryRecord>> update_voice_assistant_record_if_processing(
      const std::string& id, const std::string& status, const std::string& message) const override {
    note("assistant record " + id + " " + status + ": " + message);
    return HistoryRecord{id, nlohmann::json{{"id", id}, {"status", status}}.dump()};
  }
  Result<std::optional<HistoryRecord>> update_voice_input_record_if_processing(
      const std::string& id, const std::string& status, const std::string& text, const std::string&,
      std::optional<std::string>, std::optional<std::string>) const override {
    note("input record " + id + " " + status + ": " + text);
    return HistoryRecord{id, nlohmann::json{{"id", id}, {"status", status}}.dump()};
  }
  Result<HistoryRecord> save_transcription_with_error(const std::vector<std::int16_t>& samples,
                                                      const std::string& message,
                                                      std::optional<config::FocusInfo>) const override {
    std::lock_guard lock(mutex);
    error_saves.push_back(samples);
    calls.push_back("error record: " + message);
    return HistoryRecord{"error-1", R"({"id":"error-1","status":"error"})"};
  }
  void finalize_current_voice_assistant_record_as_error(const RecordingApp&, const std::string& m) const override {
    note("assistant error: " + m);
  }
  void finalize_current_voice_input_record_as_empty(const RecordingApp&) const override { note("input empty"); }
  void persist_voice_input_undo_snapshot_as_cancelled(const RecordingApp&,
                                                      VoiceInputUndoSnapshot snapshot) const override {
    std::lock_guard lock(mutex);
    persisted.push_back(std::move(snapshot));
  }

  // --- account ---
  std::optional<std::string> member_model_notification_type_for_selected_provider(
      const std::optional<config::AuthState>&, std::optional<std::string> provider,
      std::optional<std::string> model) const override {
    note("member check " + provider.value_or("none") + " " + model.value_or("none"));
    std::lock_guard lock(mutex);
    return member_block;
  }
  void spawn_member_warmup(std::optional<std::string>) const override { note("member warmup"); }
  void spawn_ai_correction_warmup(std::string base_url, std::string provider) const override {
    note("correction warmup " + provider + " " + base_url);
  }
  void send_analytics_event(std::string_view event, std::string properties) const override {
    if (analytics) analytics(event, std::move(properties));
  }

  // --- the voice assistant ---
  void request_agent_cancel_feedback(const RecordingApp&, std::string_view reason) const override {
    std::lock_guard lock(mutex);
    agent_cancels.emplace_back(reason);
  }
  Result<std::filesystem::path> capture_and_save_for_agent(std::optional<config::FocusInfo> focus,
                                                          const std::filesystem::path& dir) const override {
    if (!capture) return fail("Screen capture is not available");
    return capture(std::move(focus), dir);
  }

};

// The stand-ins as each part the recording application takes. They live as
// long as the application and every task that holds it (a forgotten
// screenshot prefetch may still be capturing after the test).
template <class Part>
std::shared_ptr<const Part> as_part(const std::shared_ptr<Services>& services) {
  return std::shared_ptr<const Part>(services, static_cast<const Part*>(services.get()));
}

// Loud enough that the capture applies no gain: what is spoken is what is processed.
inline std::vector<std::int16_t> speech(std::size_t samples, std::int16_t value = 30000) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(i % 2 ? value : -value);
  return out;
}

class RecordingTest : public ::testing::Test {
 public:
  void SetUp() override {
    output->set_default_output("Speakers");
    host->add_device(platform::fake::make_device("Mic", platform::InterfaceKind::BuiltIn,
                                                 InputConfig{1, 48000, SampleFormat::I16}));
    host->set_default_input("Mic");
    // A batch service with its key, so that every gate passes by default.
    state.config->with([](config::AppConfig& c) {
      c.asr.provider = "stepfun";
      c.asr.stepfun.api_key = "sk-test";
      c.ai->correction->enabled = false;
    });
    session->trigger_source->set("keyboard_presshold");
    auto made = std::make_shared<RecordingApp>();
    made->state = state;
    made->shell = shell.get();
    made->clock = clock;
    made->runtime = std::shared_ptr<rt::Runtime>(std::shared_ptr<void>(), runtime.get());
    made->audio_host = host;
    made->output_mute = std::make_shared<system_mute::SystemMute>(system_mute::Backend{output, nullptr, 500ms});
    made->session = session;
    made->history = history;
    made->recognition = as_part<recording::Recognition>(services_owner);
    made->records = as_part<recording::Records>(services_owner);
    made->account = as_part<recording::Account>(services_owner);
    made->assistant = as_part<recording::Assistant>(services_owner);
    // The audio thread answers at once; these limits only bound a hang.
    made->batch_audio_wait = kHangBound;
    made->audio_reply_timeout = kHangBound;
    app = made;
  }

  void TearDown() override {
    // Whatever the scenario, nothing may be left running.
    (void)cancel_recording_internal(app);
    EXPECT_TRUE(app->jobs.wait_idle(kHangBound));
    for (auto* cell : {&session->processing_task, &session->recording_limit_task, &session->processing_timeout_task,
                       &session->undo_window_task}) {
      if (auto task = (*cell)->take()) {
        task->cancel();
        EXPECT_TRUE(task->wait_for(kHangBound));
      }
    }
    // A recognition task a cancel stopped may still be ending: it uses these fakes.
    services.hold_streaming_end = false;
    EXPECT_TRUE(session->join_recognition(kHangBound));
    app->audio_thread->set(nullptr);
  }

  // A new application on new fakes, for one row of a table.
  void fresh() {
    TearDown();
    clock = std::make_shared<rt::ManualClock>();
    runtime = std::make_unique<rt::Runtime>(*clock);
    host = std::make_shared<platform::fake::FakeAudioHost>();
    output = std::make_shared<platform::fake::FakeOutputMute>();
    shell = platform::fake::FakeShell::with_startup_windows();
    state = config::AppState::create();
    session = std::make_shared<recording::Session>();
    services.clear();
    SetUp();
  }
  RecordingApp& mutable_app() { return const_cast<RecordingApp&>(*app); }
  // A stopped recording whose audio is being processed, as the stop gateway leaves it.
  void put_in_processing() {
    ASSERT_TRUE(session->begin_recording());
    ASSERT_TRUE(session->claim_stop());
  }

  // --- driving ---
  bool start(RecordingMode mode, const std::string& trigger = "keyboard_presshold") {
    session->trigger_source->set(trigger);
    return request_start_recording(app, mode, RecordingRequestSource::Hook);
  }
  // Starts and waits until the microphone is live and the limit armed.
  void start_live(RecordingMode mode, const std::string& trigger = "keyboard_presshold") {
    ASSERT_TRUE(start(mode, trigger));
    ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
    ASSERT_TRUE(wait_until([&] { return host->is_playing("Mic"); }));
    ASSERT_TRUE(session->recording_limit_task->get().has_value());
    ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  }
  // A one-second press-hold recording, stopped, whose processing runs until
  // the test lets it go (`services.hold_processing`).
  void stop_into_held_processing() {
    services.hold_processing = true;
    start_live(RecordingMode::PressHold);
    say(48000);
    advance(1s);
    ASSERT_TRUE(stop());
    ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
    ASSERT_NO_FATAL_FAILURE(wait_processing_began());
  }
  // The processing has taken the audio and runs: on a loaded machine its
  // thread may start after the test has moved the clock past a limit.
  void wait_processing_began(std::size_t count = 1) {
    ASSERT_TRUE(wait_until([&] { return services.processed_count() >= count; })) << "the processing never began";
  }
  void say(std::size_t samples) {
    auto all = speech(samples);
    for (std::size_t at = 0; at < all.size(); at += 4800) {
      std::vector<std::int16_t> piece(all.begin() + at, all.begin() + std::min(all.size(), at + 4800));
      host->deliver_i16("Mic", piece);
    }
  }
  bool stop(RecordingRequestSource source = RecordingRequestSource::Hook) {
    return request_stop_recording(app, source);
  }
  void settle() {
    ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
    auto task = session->processing_task->get();
    if (task && !services.hold_processing && !services.streaming_running) {
      ASSERT_TRUE(task->wait_for(kHangBound));
    }
  }
  // Advances the manual clock once `sleepers` timers sleep on it.
  void advance(rt::Duration d, int sleepers = 0) {
    if (sleepers > 0) {
      ASSERT_TRUE(clock->wait_for_sleepers(sleepers, kHangBound));
    }
    clock->advance(d);
  }

  // --- observing ---
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named(event)) out.push_back(e.payload_json);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : payloads(recording_events::kStatusChanged)) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  // The card types shown, by the event each route sends to the notification window.
  bool card_shown(std::string_view type) {
    auto route = ui_utils::notification_route_for_type(type);
    for (const auto& e : shell->events()) {
      if (e.target == "notification" && e.event == route.event) return true;
    }
    return false;
  }
  bool overlay_visible() { return shell->fake_window("overlay")->snapshot().visible; }
  bool overlay_ignores_clicks() { return shell->fake_window("overlay")->snapshot().ignore_cursor; }
  void expect_idle() {
    EXPECT_FALSE(session->is_recording());
    EXPECT_FALSE(session->is_processing());
    EXPECT_FALSE(session->is_streaming_asr());
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // The flow's jobs and timers, on its manual clock.
  std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>(*clock);
  std::shared_ptr<platform::fake::FakeAudioHost> host = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeOutputMute> output = std::make_shared<platform::fake::FakeOutputMute>();
  std::unique_ptr<platform::fake::FakeShell> shell = platform::fake::FakeShell::with_startup_windows();
  config::AppState state = config::AppState::create();
  std::shared_ptr<recording::Session> session = std::make_shared<recording::Session>();
  std::shared_ptr<transcription_storage::History> history = std::make_shared<transcription_storage::History>();
  std::shared_ptr<Services> services_owner = std::make_shared<Services>();
  Services& services = *services_owner;
  AppHandle app;
};

}  // namespace recording_test
