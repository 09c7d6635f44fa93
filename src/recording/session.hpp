#pragma once
// The one owner of a recording and of the processing that follows it: its
// phase (idle, recording, processing), whether the capture streams, the kind
// of recording, and the slots the flow keeps from a start to the return to
// idle (timers, the session record, the trigger sources, the audio, the
// protected history record, the undo offer), with a place for the voice
// assistant's route through it.
//
// Only this module changes the phase: the gateways, the stop, the cancel and
// the undo claim it by one atomic step each, and every way back to idle is
// `leave_for_idle` with its reason, whose row in the table of reasons says
// what that way resets, announces and leaves to a newer recording or an undo
// offer. Everyone else asks.
// Thread-safe: the phase, the streaming flag and the mode are atomics; each
// slot is its own cell, locked alone and never across a wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "agent/cancel.hpp"
#include "config/app_config.hpp"
#include "config/focus_info.hpp"
#include "config/recording_mode.hpp"
#include "config/store/app_state.hpp"
#include "input/trigger_host.hpp"
#include "rt/change_signal.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"

namespace recording {

enum class Phase : std::uint8_t { Idle, Recording, Processing };

// "idle", "recording", "processing": the status the pages receive.
std::string_view to_status_text(Phase phase);

using config::Instant;

// The trigger source before anything has started a recording.
inline constexpr std::string_view kNoTriggerSource = "unknown";

enum class SessionEventKind : std::uint8_t { Start = 0, Stop = 1 };

struct SessionEvent {
  Instant at;
  std::uint64_t ms_since_start = 0;
  SessionEventKind kind = SessionEventKind::Start;
  trigger_host::RecordingRequestSource source = trigger_host::RecordingRequestSource::Hook;
};

// One recording from its accepted start to its accepted stop.
struct RecordingSession {
  std::vector<SessionEvent> events;
  std::optional<config::FocusInfo> focus;
  Instant started_at;
  std::string session_id;  // UUID v4, hyphenated
  config::RecordingMode mode = config::RecordingMode::None;
  trigger_host::RecordingRequestSource source = trigger_host::RecordingRequestSource::Hook;
};

// What the stop keeps of the session it ended: the focus at the recording's
// start, where the text of the processing that follows goes.
struct StoppedSession {
  std::optional<config::FocusInfo> focus;
};

// A cancelled voice input held for undo.
struct UndoSnapshot {
  config::AppConfig config;  // as it was at cancel time; the undo processes with it
  std::vector<std::int16_t> samples;
  std::string trigger_source;
  std::optional<config::FocusInfo> focus;
};

// Ends the running streaming recognition session with the stop's trigger
// source; false when the session no longer listens.
using StreamingStopSender = std::function<bool(std::string)>;

// The screenshot an assistant recording takes as it starts: its task, and
// the outcome that the run awaits instead of capturing again.
struct ScreenshotPrefetch {
  rt::JobHandle task;
  std::shared_future<Result<std::filesystem::path>> shot;
};

// The voice assistant's route through a recording: what asks its running
// agent to stop, whether one runs, its pending history record and the
// screenshot taken at the start of an assistant recording.
struct AssistantRoute {
  config::Flag agent_running = config::make_flag();
  // Told after each change of agent_running.
  std::shared_ptr<rt::ChangeSignal> agent_running_changed = std::make_shared<rt::ChangeSignal>();
  // The cancel of the run Escape and the cancel command reach; it marks
  // agent_running while that run goes.
  std::shared_ptr<agent::cancel::AssistantRunSlot> run =
      std::make_shared<agent::cancel::AssistantRunSlot>(agent_running, agent_running_changed);
  config::Cell<std::optional<std::string>> current_voice_assistant_record_id =
      config::make_cell<std::optional<std::string>>();
  config::Cell<std::optional<ScreenshotPrefetch>> voice_assistant_screenshot_prefetch =
      config::make_cell<std::optional<ScreenshotPrefetch>>();
};

// Why a recording or its processing goes back to idle. Each reason is one row
// of the table in session.cpp.
enum class IdleReason : std::uint8_t {
  GateRefused,             // a gate after the is-recording claim refused the start
  StartFailed,             // the capture could not start
  ShortRecording,          // a batch recording under 500 ms is dropped
  StreamingSessionGone,    // the streaming session ended before the stop reached it
  StopFailed,              // the capture could not be stopped or its audio never came
  ProcessingFailed,        // the batch or undo processing task failed
  ProcessingTimeout,       // the processing ran out of time
  Cancelled,               // a cancel that offers no undo
  Finished,                // the handling after recognition is done
  RecognitionError,        // recognition answered an error
  EmptyResult,             // recognition heard nothing (or only silence)
  RecognitionFailed,       // the batch path failed or had nobody to hand the text to
  MissingCredentials,      // the batch path found the service without credentials
  MemberFailure,           // the member service refused the batch recognition
  StreamingEnded,          // the streaming task ends (its flags)
  StreamingError,          // the streaming session failed (announced)
  StreamingSilentCapture,  // the streaming session failed on a silent microphone (announced)
  StreamingResultDropped,  // a streaming result had nobody to go to (announced)
  StreamingMemberFailure,  // the member service refused the streaming session (announced)
  UndoExpired,             // the undo window closed
  TestRecorded,            // a microphone test's capture ended and is kept for playback
};

// What a way back to idle tells the user and gives back: the recording
// application implements it (`leave_for_idle` of recording_context.hpp).
class IdleAnnouncement {
 public:
  virtual ~IdleAnnouncement() = default;
  // "recording-status-changed" with "idle" to every window.
  virtual void status_idle() const = 0;
  virtual void hide_overlay() const = 0;
  // The output muted for the recording comes back.
  virtual void restore_output() const = 0;
};

class Session;

// Back to idle for `reason`: unless the reason's guard says the state now
// belongs to a newer recording or an undo offer (then nothing changes and
// false is returned), ends the phase, resets what the reason resets, runs
// `before_announce` (what the path shows or writes before the pages hear of
// it), then announces as the reason says. True when the state went back to idle.
bool leave_for_idle(Session& session, const IdleAnnouncement& announce, IdleReason reason,
                    const std::function<void()>& before_announce = {});

// One recording's state. Made with the application, shared by every task the
// flow spawns. Thread-safe.
class Session {
 public:
  // --- the phase ---
  Phase phase() const { return phase_.load(); }
  bool is_recording() const { return phase() == Phase::Recording; }
  bool is_processing() const { return phase() == Phase::Processing; }
  bool is_streaming_asr() const { return streaming_.load(); }
  config::RecordingMode recording_mode() const { return mode_.load(); }
  bool has_pending_undo() const { return pending_undo_snapshot->get() != nullptr; }
  // The rule of every stale way back to idle: nothing may be reset while a
  // newer recording runs or an undo offer is on screen.
  bool may_go_idle() const { return !is_recording() && !has_pending_undo(); }
  // Waits until the phase is idle; false when `stop` ended the wait first.
  bool wait_until_idle(std::stop_token stop);
  // Calls `listener` after every change of the phase.
  [[nodiscard]] rt::Subscription watch_phase(std::function<void()> listener) const {
    return phase_changes_.listen(std::move(listener));
  }

  // Idle to recording: the start gateway's claim; false when not idle.
  bool begin_recording();
  // Recording to processing: the stop gateway's claim; of several stops at
  // once exactly one wins.
  bool claim_stop();
  // A cancel's claim: a running recording, else a processing run, back to
  // idle; the phase it took, none when there was nothing to take.
  std::optional<Phase> claim_cancel();
  // Idle to processing: an undo resumes a cancelled voice input; false when
  // a recording or a processing run is under way.
  bool resume_processing();
  // The stop hands the audio on: processing, unless a newer recording runs.
  void mark_processing();
  // A streaming session ended the capture on its own: a running recording
  // is over (its processing, if any, is not).
  void end_recording();
  // The start found the previous run's recognition task still there and
  // aborted it: that run is no longer processing or streaming.
  void forget_previous_run();
  // The capture started in streaming (true) or batch mode.
  void set_streaming(bool streaming) { streaming_.store(streaming); }
  // Clears the streaming flag; whether it was set.
  bool take_streaming() { return streaming_.exchange(false); }
  void set_recording_mode(config::RecordingMode mode) { mode_.store(mode); }
  // The running (or last) capture is a microphone test: it is kept for
  // playback, never recognised, pasted, offered for undo or put in the history.
  bool is_test_capture() const { return test_capture_.load(); }
  void set_test_capture(bool test) { test_capture_.store(test); }
  // The end of a batch processing task (`reset_mode` for a normal run, not
  // for an undo): the mode goes back to none unless a recording runs, the
  // artefacts go unless a recording or an undo offer owns them.
  void finish_processing_run(bool reset_mode);

  // --- what the recording and its processing keep ---
  // The focus of the stopped recording, where its text goes.
  std::optional<config::FocusInfo> session_focus_info() const;
  void set_session_focus_info(std::optional<config::FocusInfo> focus);
  // Forgets the audio and trigger source of the last processing run.
  void clear_processing_session_artifacts();
  // Disarms the recording limit and the processing timeout and forgets the
  // recording's start instant.
  void cancel_timeout_tasks();

  // The running recognition task: the batch processing task or the streaming task.
  config::Cell<std::optional<rt::JobHandle>> processing_task = config::make_cell<std::optional<rt::JobHandle>>();
  // Makes `task` the running recognition task; one it replaces is stopped.
  void start_recognition(rt::JobHandle task);
  // Asks a recognition task taken from `processing_task` to stop. It may
  // take a while to end (a streaming session says goodbye to its service):
  // it is kept until then, so that a restart or the program's end can still
  // wait for it rather than lose it.
  void stop_recognition(rt::JobHandle task);
  // Waits until every recognition task started so far has ended, the running
  // one and those stopped before; false when `timeout` passed first.
  bool join_recognition(rt::Duration timeout);
  config::Cell<std::optional<Instant>> recording_started_at = config::make_cell<std::optional<Instant>>();
  config::Cell<std::optional<rt::JobHandle>> recording_limit_task = config::make_cell<std::optional<rt::JobHandle>>();
  config::Cell<std::optional<rt::JobHandle>> processing_timeout_task =
      config::make_cell<std::optional<rt::JobHandle>>();
  config::Cell<std::shared_ptr<RecordingSession>> current_session = config::make_cell<std::shared_ptr<RecordingSession>>();
  config::Cell<std::shared_ptr<StoppedSession>> stopped_session = config::make_cell<std::shared_ptr<StoppedSession>>();
  // The debounce slots of the start and stop gateways.
  config::Cell<std::optional<Instant>> last_start_request_at = config::make_cell<std::optional<Instant>>();
  config::Cell<std::optional<Instant>> last_stop_request_at = config::make_cell<std::optional<Instant>>();
  // What started the running recording; the monitors set it before each start.
  config::Cell<std::string> trigger_source = config::make_cell(std::string(kNoTriggerSource));
  config::Cell<StreamingStopSender> streaming_stop_sender = config::make_cell<StreamingStopSender>();
  // The protected history record of the current voice input.
  config::Cell<std::optional<std::string>> current_voice_input_record_id =
      config::make_cell<std::optional<std::string>>();
  // The audio of the last voice input (mono, 48 kHz); a streaming task keeps
  // the audio received so far here.
  config::Cell<std::vector<std::int16_t>> last_samples = config::make_cell<std::vector<std::int16_t>>();
  config::Cell<std::optional<std::string>> processing_trigger_source = config::make_cell<std::optional<std::string>>();
  config::Cell<std::shared_ptr<UndoSnapshot>> pending_undo_snapshot = config::make_cell<std::shared_ptr<UndoSnapshot>>();
  config::Cell<std::optional<rt::JobHandle>> undo_window_task = config::make_cell<std::optional<rt::JobHandle>>();
  // The last microphone test as a WAV file; none while one records.
  config::Cell<std::shared_ptr<const std::vector<std::uint8_t>>> test_recording =
      config::make_cell<std::shared_ptr<const std::vector<std::uint8_t>>>();

  AssistantRoute assistant;

 private:
  friend bool leave_for_idle(Session& session, const IdleAnnouncement& announce, IdleReason reason,
                             const std::function<void()>& before_announce);

  // Moves `from` to `to` in one step; false when the phase was not `from`.
  bool move(Phase from, Phase to);

  std::atomic<Phase> phase_{Phase::Idle};
  // Wakes those who wait for idle; taken only around the wait's check.
  rt::Mutex idle_mutex_;
  std::condition_variable_any idle_changed_;
  rt::ChangeSignal phase_changes_;
  // Recognition tasks asked to stop that may not have ended yet.
  rt::Mutex stopping_mutex_;
  std::vector<rt::JobHandle> stopping_ GUARDED_BY(stopping_mutex_);
  std::atomic<bool> streaming_{false};
  std::atomic<bool> test_capture_{false};
  std::atomic<config::RecordingMode> mode_{config::RecordingMode::None};
};

// A trigger host's watch: the phase of `session`, its assistant's running
// flag and the program's own insertion (`injecting_changed`).
rt::Watch trigger_state_watch(std::shared_ptr<const Session> session,
                              std::shared_ptr<const rt::ChangeSignal> injecting_changed);

}  // namespace recording
