#pragma once
// One application for the handling after recognition: the in-memory shell
// with its start-up windows, the in-memory desktop with a focused text field
// on a virtual clock (which also times the handling's pause), an empty
// configuration directory for the history, and the voice assistant and
// screen-capture hooks replaced by notes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/fake_clients.hpp"
#include "audio_format/audio_utils.hpp"
#include "config/app_config.hpp"
#include "config/store/ai_presets.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_taps.hpp"
#include "platform/fake/shell.hpp"
#include "post/assistant_errors.hpp"
#include "post/dispatch.hpp"
#include "post/post_context.hpp"
#include "post/voice_assistant.hpp"
#include "recording/recording_context.hpp"
#include "recording/recording_gateway.hpp"
#include "rt/runtime.hpp"
#include "shell/ui_utils.hpp"
#include "support/temp_dir.hpp"

namespace post_test {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The window a command is spoken in.
inline config::FocusInfo editor_focus() {
  config::FocusInfo f;
  f.app_name = "Editor";
  f.app_pid = 41;
  f.window_id = 7;
  f.window_title = "notes.txt";
  return f;
}

// A recording with sound in it: `seconds` at 48 kHz.
inline std::vector<std::int16_t> speech(double seconds, std::int16_t value = 1200) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 48000), value);
}
inline std::vector<std::int16_t> silence(double seconds) { return speech(seconds, 0); }

// The account and the voice assistant's side as the handling reaches them
// through the recording application: usage events are noted, the member
// gate blocks nothing, the screenshot is the test's.
struct Outside final : recording::Account, recording::Assistant {
  std::function<void(std::string)> note;
  std::function<Result<std::filesystem::path>(std::optional<config::FocusInfo>, const std::filesystem::path&)> capture;

  std::optional<std::string> member_model_notification_type_for_selected_provider(
      const std::optional<config::AuthState>&, std::optional<std::string>, std::optional<std::string>) const override {
    return std::nullopt;
  }
  void spawn_member_warmup(std::optional<std::string>) const override {}
  void spawn_ai_correction_warmup(std::string, std::string) const override {}
  void send_analytics_event(std::string_view event, std::string properties) const override {
    if (note) note(std::string(event) + " " + properties);
  }
  void request_agent_cancel_feedback(const recording::RecordingApp& app, std::string_view reason) const override {
    post::request_agent_cancel_feedback(app, reason);
  }
  Result<std::filesystem::path> capture_and_save_for_agent(std::optional<config::FocusInfo> focus,
                                                          const std::filesystem::path& dir) const override {
    if (!capture) return fail("Screen capture is not available");
    return capture(std::move(focus), dir);
  }
};

// The voice assistant and the recall capture as the handling hands work on:
// what they were handed goes to the test.
struct Handed final : post::AssistantRun, post::PasteCapture {
  std::function<void(post::VoiceAssistantRequest)> on_request;
  std::function<void(const std::optional<config::FocusInfo>&, std::string_view)> on_paste;
  void run_voice_assistant(const post::PostHandle&, post::VoiceAssistantRequest request,
                           std::stop_token) const override {
    if (on_request) on_request(std::move(request));
  }
  void spawn_paste_capture_event(const std::optional<config::FocusInfo>& target,
                                 std::string_view event) const override {
    if (on_paste) on_paste(target, event);
  }
};

// The recall preflight a test answers.
struct Preflight final : post::RecallPreflight {
  using Answer = std::function<Result<std::optional<agent::context::TotalRecallSegmentHint>>(
      const std::filesystem::path&, std::int64_t, const std::optional<config::FocusInfo>&)>;
  Answer answer;
  explicit Preflight(Answer a) : answer(std::move(a)) {}
  Result<std::optional<agent::context::TotalRecallSegmentHint>> total_recall_preflight(
      const std::filesystem::path& dir, std::int64_t now_ms,
      const std::optional<config::FocusInfo>& focus) const override {
    return answer(dir, now_ms, focus);
  }
};
inline std::shared_ptr<const post::RecallPreflight> preflight(Preflight::Answer answer) {
  return std::make_shared<Preflight>(std::move(answer));
}

class PostTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto dir = config::get_config_dir();
    ASSERT_TRUE(dir) << dir.error();
    config_dir = *dir;
    test_support::empty_directory(config_dir);
    state.config->with([](config::AppConfig& c) {
      c = config::default_config();
      c.asr.provider = "stepfun";
      c.remove_trailing_period = false;
      c.ai->correction->enabled = false;
      c.ai->correction->provider = "openai";
      c.ai->providers->openai->api_key = "sk-openai";
      c.ai->providers->openai->model = "gpt-test";
    });
    auto made = std::make_shared<recording::RecordingApp>();
    made->state = state;
    made->session = session;
    made->history = history;
    made->shell = shell.get();
    made->clock = flow_clock ? flow_clock : desk.clock;
    // The flow's jobs and timers (the processing timeout) on the flow's clock.
    flow_runtime = std::make_unique<rt::Runtime>(*made->clock);
    made->runtime = std::shared_ptr<rt::Runtime>(std::shared_ptr<void>(), flow_runtime.get());
    made->aux_clock = desk.clock;
    outside->note = [this](std::string line) { note(std::move(line)); };
    made->account = outside;
    made->assistant = outside;
    app = made;
    auto handed = std::make_shared<Handed>();
    handed->on_request = [this](post::VoiceAssistantRequest request) {
      std::lock_guard lock(mutex);
      assistant.push_back(std::move(request));
    };
    handed->on_paste = [this](const std::optional<config::FocusInfo>& target, std::string_view event) {
      if (on_capture) on_capture();
      note("capture " + std::string(event) + " " + (target ? target->app_name : std::string("(no focus)")));
    };
    post::Collaborators hooks;
    hooks.assistant = handed;
    hooks.paste_capture = handed;
    hooks_in_use = hooks;
    handle = post::make_post_app(app, desk.desktop(), std::move(hooks), clients.core());
    // Handed over after a stop: the recording is being processed.
    ASSERT_TRUE(session->begin_recording());
    ASSERT_TRUE(session->claim_stop());
  }

  void TearDown() override {
    EXPECT_TRUE(app->jobs.wait_idle(5000ms));
    // A clipboard restore may still be on the blocking pool.
    std::this_thread::sleep_for(0ms);
  }

  // A new application on new fakes and an empty history, for one row of a table.
  void fresh() {
    TearDown();
    shell = platform::fake::FakeShell::with_startup_windows();
    desk = platform::fake::FakeDesktop();
    state = config::AppState::create();
    session = std::make_shared<recording::Session>();
    history = std::make_shared<transcription_storage::History>();
    outside = std::make_shared<Outside>();
    assistant.clear();
    notes.clear();
    SetUp();
  }

  // Rebuilds the handling with other hooks.
  // A newer recording started while this one was still being processed.
  void start_newer_recording() {
    ASSERT_EQ(session->claim_cancel(), recording::Phase::Processing);
    ASSERT_TRUE(session->begin_recording());
  }

  void use_hooks(post::Collaborators hooks) {
    handle = post::make_post_app(app, desk.desktop(), std::move(hooks), clients.core());
  }
  // Rebuilds the handling on a desktop whose key tap is `tap`.
  void use_key_tap(std::shared_ptr<platform::KeyTap> tap) {
    auto desktop = desk.desktop();
    desktop.key_tap = std::move(tap);
    handle = post::make_post_app(app, std::move(desktop), hooks_in_use, clients.core());
  }

  void note(std::string line) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(line));
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(mutex);
    return notes;
  }

  void dispatch(const asr::AsrEvent& event, const std::vector<std::int16_t>& samples,
                std::string trigger = "keyboard_presshold", std::optional<std::uint64_t> bound_ai_ms = std::nullopt,
                std::optional<post::ServerCorrection> server = std::nullopt) {
    post::Handoff handoff;
    handoff.processing_start = desk.clock->now();
    handoff.samples = samples;
    handoff.trigger_source = std::move(trigger);
    handoff.bound_ai_duration_ms = bound_ai_ms;
    handoff.server_correction = std::move(server);
    post::handle_asr_event_with_bound_ai_duration(handle, event, handoff);
  }
  void dictate(const std::string& text, double seconds = 3.0) {
    dispatch(asr::AsrEvent::final_text(text), speech(seconds));
  }

  void configure(const std::function<void(config::AppConfig&)>& change) { state.config->with(change); }
  void enable_correction() {
    configure([](config::AppConfig& c) { c.ai->correction->enabled = true; });
  }

  // --- observing ---
  std::vector<config::TranscriptionRecord> records() {
    auto store = transcription_storage::load_transcription_store_sync(*history);
    EXPECT_TRUE(store) << store.error();
    return store ? store->records : std::vector<config::TranscriptionRecord>{};
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.event);
    return out;
  }
  std::vector<nlohmann::json> payloads(std::string_view event) {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell->events_named(event)) out.push_back(nlohmann::json::parse(e.payload_json));
    return out;
  }
  bool idle_emitted() {
    for (const auto& p : payloads(recording_events::kStatusChanged)) {
      if (p == "idle") return true;
    }
    return false;
  }
  bool card_shown(std::string_view type) {
    auto route = ui_utils::notification_route_for_type(type);
    for (const auto& e : shell->events()) {
      if (e.target == "notification" && e.event == route.event) return true;
    }
    return false;
  }
  // A protected record, as the recording flow makes one for a long recording.
  std::string protected_record(double seconds = 20.0) {
    auto wav = audio_utils::pcm16_to_wav(speech(seconds), 48000);
    EXPECT_TRUE(wav);
    auto made = transcription_storage::create_voice_input_processing_record(*history, std::move(*wav), "stepfun",
                                                                            std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error();
    session->current_voice_input_record_id->set(made->id);
    return made->id;
  }

  std::filesystem::path config_dir;
  // The flow's own clock when set (its timers then run only when a test
  // moves it); the desktop's virtual clock otherwise.
  std::shared_ptr<rt::Clock> flow_clock;
  platform::fake::FakeDesktop desk;
  std::unique_ptr<platform::fake::FakeShell> shell = platform::fake::FakeShell::with_startup_windows();
  config::AppState state = config::AppState::create();
  std::shared_ptr<recording::Session> session = std::make_shared<recording::Session>();
  std::shared_ptr<transcription_storage::History> history = std::make_shared<transcription_storage::History>();
  // Shared with the application: a screenshot task may outlive the test.
  std::shared_ptr<Outside> outside = std::make_shared<Outside>();
  std::unique_ptr<rt::Runtime> flow_runtime;
  recording::AppHandle app;
  // The correction core of the handling; a test puts its clients in.
  ai_test::TestCore clients;
  post::Collaborators hooks_in_use;
  post::PostHandle handle;
  std::function<void()> on_capture;
  std::mutex mutex;
  std::vector<std::string> notes;
  std::vector<post::VoiceAssistantRequest> assistant;
};

}  // namespace post_test
