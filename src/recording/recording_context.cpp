#include "recording/recording_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "audio/system_mute.hpp"
#include "platform/shell.hpp"
#include "recording/recording_events.hpp"
#include "shell/app_state.hpp"
#include "shell/ui_utils.hpp"

namespace recording {

using trigger_host::RecordingRequestSource;

std::string_view to_log_text(RecordingRequestSource source) {
  switch (source) {
    case RecordingRequestSource::Hook: return "Hook";
    case RecordingRequestSource::Poll: return "Poll";
    case RecordingRequestSource::UI: return "UI";
    case RecordingRequestSource::Timeout: return "Timeout";
    case RecordingRequestSource::System: return "System";
  }
  return "Hook";
}

rt::Clock& RecordingApp::time() const { return clock ? *clock : rt::default_clock(); }

rt::Clock& RecordingApp::aux_time() const { return aux_clock ? *aux_clock : system_clock_; }

rt::Runtime* RecordingApp::runner() const {
  if (runtime) return runtime.get();
  return shell ? &shell->runtime() : nullptr;
}

rt::JobHandle AppJobs::post(rt::Runtime* runtime, std::string name, rt::Job job) {
  if (runtime == nullptr) {
    logging::error("[Recording] No runtime for the job {}; it does not run", name);
    return {};
  }
  auto handle = runtime->post(std::move(name), std::move(job));
  rt::MutexLock lock(mutex_);
  std::erase_if(jobs_, [](const rt::JobHandle& j) { return j.is_finished(); });
  jobs_.push_back(handle);
  return handle;
}

bool AppJobs::wait_idle(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<rt::JobHandle> jobs;
    {
      rt::MutexLock lock(mutex_);
      std::erase_if(jobs_, [](const rt::JobHandle& j) { return j.is_finished(); });
      if (jobs_.empty()) return true;
      jobs = jobs_;
    }
    // A job may post another as it ends: look again once these are done.
    for (const auto& job : jobs) {
      auto left = until - std::chrono::steady_clock::now();
      if (left < rt::Duration::zero() || !job.wait_for(std::max<rt::Duration>(left, rt::Duration::zero()))) {
        return false;
      }
    }
  }
}

namespace {

// A way back to idle, told to this application's windows.
class AppAnnouncement final : public IdleAnnouncement {
 public:
  explicit AppAnnouncement(const RecordingApp& app) : app_(app) {}
  void status_idle() const override {
    (void)recording_detail::emit_text(app_, recording_events::kStatusChanged, recording_status::kIdle);
  }
  void hide_overlay() const override { recording_detail::hide_overlay(app_); }
  void restore_output() const override {
    if (app_.output_mute) app_.output_mute->remove_mute();
  }

 private:
  const RecordingApp& app_;
};

}  // namespace

bool leave_for_idle(const RecordingApp& app, IdleReason reason, const std::function<void()>& before_announce) {
  return leave_for_idle(*app.session, AppAnnouncement(app), reason, before_announce);
}

}  // namespace recording

namespace recording_detail {

using recording::HistoryRecord;
using recording::RecordingApp;

Status emit(const RecordingApp& app, std::string_view event, const nlohmann::json& payload) {
  if (!app.shell) return fail("No shell");
  return app.shell->emit(event, payload);
}

Status emit_text(const RecordingApp& app, std::string_view event, std::string_view text) {
  return emit(app, event, nlohmann::json(std::string(text)));
}

Status emit_record(const RecordingApp& app, std::string_view event, const HistoryRecord& record,
                   std::optional<std::string_view> window) {
  if (!app.shell) return fail("No shell");
  auto payload = json_input::parse(record.json, json_input::kHistoryFile);
  if (!payload) return fail("History record is not JSON");
  if (window) return app.shell->emit_to(*window, event, *payload);
  return app.shell->emit(event, *payload);
}

bool window_exists(const RecordingApp& app, std::string_view label) {
  return app.shell && app.shell->get_window(label) != nullptr;
}

void hide_overlay(const RecordingApp& app) {
  if (!app.shell) return;
  if (auto overlay = app.shell->get_window("overlay")) ui_utils::hide_overlay(*overlay);
}

void position_overlay(const RecordingApp& app) {
  if (app.shell) (void)ui_utils::position_overlay_on_current_monitor(*app.shell);
}

std::uint64_t elapsed_ms(rt::TimePoint from, rt::TimePoint to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void abort_task_in(const config::Cell<std::optional<rt::JobHandle>>& cell) {
  if (auto task = cell->take()) task->cancel();
}

rt::JobHandle post_owned_job(const RecordingApp& app, std::string name, rt::Job job) {
  rt::Runtime* runtime = app.runner();
  if (runtime == nullptr) {
    logging::error("[Recording] No runtime for the job {}; it does not run", name);
    return {};
  }
  return runtime->post(std::move(name), std::move(job));
}

rt::JobHandle post_after_job(const RecordingApp& app, std::string name, rt::Duration delay, rt::Job job) {
  rt::Runtime* runtime = app.runner();
  if (runtime == nullptr) {
    logging::error("[Recording] No runtime for the timer {}; it does not run", name);
    return {};
  }
  return runtime->post_after(std::move(name), delay, std::move(job));
}

std::string new_session_id() { return app_state::new_uuid_v4(); }

}  // namespace recording_detail
