#include "recording/session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/logging.hpp"
#include "recording/recording_events.hpp"

namespace recording {

namespace {

// Whose state it is now: a way back to idle that finds it owned by a newer
// recording or an undo offer leaves it alone.
enum class Guard : std::uint8_t {
  Always,
  UnlessRecording,         // not while a newer recording runs
  UnlessRecordingOrUndo,   // ... or an undo offer is on screen (`may_go_idle`)
  UnlessAnythingRuns,      // not while a recording or a processing run is under way
};

// The phases a way back to idle ends.
enum class Ends : std::uint8_t {
  Nothing,        // the phase was claimed before, or is not this path's
  TheRecording,   // a recording a late gate refused, or its streaming session ended
  TheProcessing,  // the processing of a stopped recording
  TheCapture,     // a recording and the processing its stop began
};

enum class Announce : std::uint8_t {
  Quietly,
  StatusThenHide,  // "idle" to the pages, then the overlay hidden
  HideThenStatus,
  StatusOnly,      // the path shows a card or hides the overlay itself
};

struct IdleRow {
  IdleReason reason;
  Guard guard;
  Ends ends;
  bool clear_artifacts;
  bool reset_capture;  // the streaming flag and the mode, unless a recording runs
  bool abort_timeout;
  Guard announce_guard;
  Announce announce;
  bool restore_output;            // the output muted for the recording comes back, last
  std::string_view skipped = {};  // logged when the guard holds
};

using enum Guard;
using enum Ends;
using enum Announce;
using R = IdleReason;

// One row per way back to idle, in the order a recording meets them.
constexpr std::array<IdleRow, 21> kIdleRows = {{
    {R::GateRefused, Always, TheRecording, false, false, false, Always, StatusOnly, false},
    {R::StartFailed, Always, TheCapture, false, true, false, Always, HideThenStatus, false},
    {R::ShortRecording, Always, TheProcessing, true, false, false, Always, StatusThenHide, false},
    {R::StreamingSessionGone, Always, TheCapture, true, true, false, Always, StatusThenHide, true},
    // The audio thread did not stop or never sent the recording: the output
    // it muted for it comes back as on every other end of a capture.
    {R::StopFailed, UnlessRecordingOrUndo, TheProcessing, true, true, false, UnlessRecordingOrUndo, StatusThenHide,
     true},
    {R::ProcessingFailed, UnlessRecordingOrUndo, TheProcessing, false, false, true, UnlessRecordingOrUndo,
     StatusThenHide, false},
    // The processing is over whatever else is on screen, an undo offer
    // included; only a newer recording keeps its flags, audio and overlay.
    {R::ProcessingTimeout, UnlessRecording, TheProcessing, true, true, false, UnlessRecording, StatusThenHide, false},
    {R::Cancelled, Always, Nothing, true, false, false, Always, StatusOnly, false},
    {R::Finished, UnlessRecordingOrUndo, TheProcessing, true, false, false, UnlessRecordingOrUndo, StatusThenHide,
     false},
    // The processing ends at once; the record is written before the pages
    // hear of it, and only they are spared while something newer owns the overlay.
    {R::RecognitionError, Always, TheProcessing, false, false, false, UnlessRecordingOrUndo, StatusThenHide, false},
    {R::EmptyResult, UnlessRecordingOrUndo, TheProcessing, true, false, false, UnlessRecordingOrUndo, StatusOnly,
     false, "[IdleGuard] New recording active, skipping stale empty-text idle"},
    {R::RecognitionFailed, UnlessRecordingOrUndo, TheProcessing, false, false, false, UnlessRecordingOrUndo,
     StatusThenHide, false},
    {R::MissingCredentials, UnlessRecordingOrUndo, TheProcessing, false, false, false, UnlessRecordingOrUndo,
     StatusThenHide, false},
    {R::MemberFailure, UnlessRecordingOrUndo, TheProcessing, false, false, false, UnlessRecordingOrUndo, StatusOnly,
     false},
    {R::StreamingEnded, UnlessRecordingOrUndo, TheProcessing, true, true, false, UnlessRecordingOrUndo, Quietly, false,
     "[IdleGuard] New recording active, skipping stale streaming ASR cleanup"},
    {R::StreamingError, UnlessRecordingOrUndo, Nothing, false, false, false, UnlessRecordingOrUndo, StatusThenHide,
     false, "[IdleGuard] New recording active, skipping stale streaming ASR error idle"},
    {R::StreamingSilentCapture, UnlessRecordingOrUndo, Nothing, false, false, false, UnlessRecordingOrUndo,
     StatusThenHide, false, "[IdleGuard] New recording active, skipping stale streaming silent-capture error idle"},
    {R::StreamingResultDropped, UnlessRecordingOrUndo, Nothing, false, false, false, UnlessRecordingOrUndo,
     StatusThenHide, false, "[IdleGuard] New recording active, skipping stale streaming result idle"},
    {R::StreamingMemberFailure, UnlessRecording, Nothing, false, false, false, UnlessRecording, StatusThenHide, false},
    {R::UndoExpired, UnlessAnythingRuns, Nothing, false, false, false, UnlessAnythingRuns, StatusThenHide, false},
    {R::TestRecorded, Always, TheProcessing, true, false, false, Always, StatusThenHide, false},
}};

const IdleRow& row_of(IdleReason reason) {
  for (const auto& row : kIdleRows) {
    if (row.reason == reason) return row;
  }
  return kIdleRows[0];
}

void abort_task(const config::Cell<std::optional<rt::JobHandle>>& cell) {
  if (auto task = cell->take()) task->cancel();
}

bool holds(Guard guard, const Session& session) {
  switch (guard) {
    case Guard::Always: return false;
    case Guard::UnlessRecording: return session.is_recording();
    case Guard::UnlessRecordingOrUndo: return !session.may_go_idle();
    case Guard::UnlessAnythingRuns: return session.phase() != Phase::Idle;
  }
  return false;
}

}  // namespace

std::string_view to_status_text(Phase phase) {
  switch (phase) {
    case Phase::Recording: return recording_status::kRecording;
    case Phase::Processing: return recording_status::kProcessing;
    case Phase::Idle: break;
  }
  return recording_status::kIdle;
}

bool Session::move(Phase from, Phase to) {
  if (!phase_.compare_exchange_strong(from, to)) return false;
  phase_changes_.notify();
  if (to == Phase::Idle) {
    // Taken so that a waiter between its check and its wait is not missed.
    { rt::MutexLock lock(idle_mutex_); }
    idle_changed_.notify_all();
  }
  return true;
}

bool Session::wait_until_idle(std::stop_token stop) {
  rt::UniqueLock lock(idle_mutex_);
  return idle_changed_.wait(lock, stop, [this] { return phase() == Phase::Idle; });
}

rt::Watch trigger_state_watch(std::shared_ptr<const Session> session,
                              std::shared_ptr<const rt::ChangeSignal> injecting_changed) {
  return [session = std::move(session), injecting_changed = std::move(injecting_changed)](
             std::function<void()> listener) {
    std::vector<rt::Subscription> parts;
    if (session) {
      parts.push_back(session->watch_phase(listener));
      parts.push_back(session->assistant.agent_running_changed->listen(listener));
    }
    if (injecting_changed) parts.push_back(injecting_changed->listen(listener));
    return rt::Subscription::all(std::move(parts));
  };
}

bool Session::begin_recording() { return move(Phase::Idle, Phase::Recording); }

bool Session::claim_stop() { return move(Phase::Recording, Phase::Processing); }

std::optional<Phase> Session::claim_cancel() {
  if (move(Phase::Recording, Phase::Idle)) return Phase::Recording;
  if (move(Phase::Processing, Phase::Idle)) return Phase::Processing;
  return std::nullopt;
}

bool Session::resume_processing() { return move(Phase::Idle, Phase::Processing); }

void Session::mark_processing() { (void)move(Phase::Idle, Phase::Processing); }

void Session::end_recording() { (void)move(Phase::Recording, Phase::Idle); }

void Session::forget_previous_run() {
  (void)move(Phase::Processing, Phase::Idle);
  streaming_.store(false);
}

void Session::finish_processing_run(bool reset_mode) {
  if (reset_mode && !is_recording()) mode_.store(config::RecordingMode::None);
  if (may_go_idle()) clear_processing_session_artifacts();
}

std::optional<config::FocusInfo> Session::session_focus_info() const {
  auto stopped = stopped_session->get();
  return stopped ? stopped->focus : std::nullopt;
}

void Session::set_session_focus_info(std::optional<config::FocusInfo> focus) {
  stopped_session->set(std::make_shared<StoppedSession>(StoppedSession{std::move(focus)}));
}

void Session::clear_processing_session_artifacts() {
  last_samples->with([](std::vector<std::int16_t>& samples) { std::vector<std::int16_t>().swap(samples); });
  processing_trigger_source->set(std::nullopt);
}

void Session::start_recognition(rt::JobHandle task) {
  auto replaced = processing_task->with([&](std::optional<rt::JobHandle>& slot) {
    return std::exchange(slot, std::move(task));
  });
  if (replaced) stop_recognition(std::move(*replaced));
}

void Session::stop_recognition(rt::JobHandle task) {
  task.cancel();
  rt::MutexLock lock(stopping_mutex_);
  std::erase_if(stopping_, [](const rt::JobHandle& t) { return t.is_finished(); });
  stopping_.push_back(std::move(task));
}

bool Session::join_recognition(rt::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto left = [&] { return std::max<rt::Duration>(until - std::chrono::steady_clock::now(), rt::Duration::zero()); };
  std::vector<rt::JobHandle> tasks;
  {
    rt::MutexLock lock(stopping_mutex_);
    tasks = stopping_;
  }
  if (auto running = processing_task->get()) tasks.push_back(std::move(*running));
  for (const auto& task : tasks) {
    if (!task.wait_for(left())) return false;
  }
  rt::MutexLock lock(stopping_mutex_);
  std::erase_if(stopping_, [](const rt::JobHandle& t) { return t.is_finished(); });
  return true;
}

void Session::cancel_timeout_tasks() {
  abort_task(recording_limit_task);
  abort_task(processing_timeout_task);
  recording_started_at->set(std::nullopt);
}

bool leave_for_idle(Session& session, const IdleAnnouncement& announce, IdleReason reason,
                    const std::function<void()>& before_announce) {
  const IdleRow& row = row_of(reason);
  if (holds(row.guard, session)) {
    if (!row.skipped.empty()) logging::info("{}", row.skipped);
    return false;
  }
  switch (row.ends) {
    case Ends::Nothing: break;
    case Ends::TheRecording: session.end_recording(); break;
    case Ends::TheProcessing: (void)session.move(Phase::Processing, Phase::Idle); break;
    case Ends::TheCapture:
      if (!session.move(Phase::Recording, Phase::Idle)) (void)session.move(Phase::Processing, Phase::Idle);
      break;
  }
  if (row.clear_artifacts) session.clear_processing_session_artifacts();
  if (row.reset_capture && !session.is_recording()) {
    session.set_streaming(false);
    session.set_recording_mode(config::RecordingMode::None);
  }
  if (row.abort_timeout) abort_task(session.processing_timeout_task);
  if (before_announce) before_announce();
  if (!holds(row.announce_guard, session)) {
    switch (row.announce) {
      case Announce::Quietly: break;
      case Announce::StatusThenHide:
        announce.status_idle();
        announce.hide_overlay();
        break;
      case Announce::HideThenStatus:
        announce.hide_overlay();
        announce.status_idle();
        break;
      case Announce::StatusOnly:
        announce.status_idle();
        break;
    }
  }
  if (row.restore_output) announce.restore_output();
  return true;
}

}  // namespace recording
