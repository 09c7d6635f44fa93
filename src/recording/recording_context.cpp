#include "recording/recording_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/shell.hpp"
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

rt::Clock& RecordingApp::aux_time() const {
  static rt::SystemClock system;
  return aux_clock ? *aux_clock : system;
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
  auto payload = nlohmann::json::parse(record.json, nullptr, false);
  if (payload.is_discarded()) return fail("History record is not JSON");
  if (window) return app.shell->emit_to(*window, event, payload);
  return app.shell->emit(event, payload);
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

std::optional<config::FocusInfo> session_focus_info(const config::AppState& state) {
  auto stopped = state.stopped_session->get();
  return stopped ? stopped->focus : std::nullopt;
}

void set_session_focus_info(const config::AppState& state, std::optional<config::FocusInfo> focus) {
  state.stopped_session->set(std::make_shared<config::StoppedSession>(config::StoppedSession{std::move(focus)}));
}

config::RecordingMode recording_mode(const config::AppState& state) {
  auto code = state.recording_mode->get();
  return code <= 2 ? static_cast<config::RecordingMode>(code) : config::RecordingMode::None;
}

void set_recording_mode(const config::AppState& state, config::RecordingMode mode) {
  state.recording_mode->set(static_cast<std::uint8_t>(mode));
}

bool has_pending_undo(const config::AppState& state) { return state.pending_undo_snapshot->get() != nullptr; }

void abort_task_in(const config::Cell<std::optional<rt::TaskHandle>>& cell) {
  if (auto task = cell->take()) task->abort();
}

std::string new_session_id() { return app_state::new_uuid_v4(); }

}  // namespace recording_detail
