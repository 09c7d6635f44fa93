#pragma once
// What the recording flow works on: the shared application state, the
// recording's session, its audio thread slot and local recogniser, the shell
// for windows and events, the audio host, the keyboard and mouse hooks, and the
// subsystems that take a recording further, each through its interface
// (recognition, records, account, the voice assistant), which the subsystem
// implements and the program hands the recording application as it is put
// together.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_thread.hpp"
#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "config/recording_mode.hpp"
#include "config/store/app_state.hpp"
#include "config/store/asr_accessors.hpp"
#include "input/trigger_host.hpp"
#include "recording/session.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "shell/ui_utils.hpp"

namespace asr::onnx_adapter {
class OnnxAsrAdapter;
}
namespace keyboard::keyboard_impl {
class KeyboardHook;
}
namespace mouse::platform_impl {
class MouseHook;
}
namespace platform {
class Shell;
class AudioHost;
}  // namespace platform
namespace system_mute {
class SystemMute;
}
namespace audio_devices {
class AutoSelect;
}

namespace agent::tools {
struct ToolHost;
}
namespace transcription_storage {
class History;
}

namespace recording {

using VoiceInputUndoSnapshot = UndoSnapshot;

std::string_view to_log_text(trigger_host::RecordingRequestSource source);

// A history record as the flow sees it: its id, and the record as the front
// end receives it (JSON text) for "transcription-added"/"transcription-updated".
struct HistoryRecord {
  std::string id;
  std::string json;
};

// One streaming recognition session's settings, made at the recording start.
struct StreamingAsrConfig {
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint;
  std::string model;
  std::optional<config::VolcengineAuth> volcengine_auth;  // Volcengine only
  std::optional<std::string> language;
  std::optional<std::string> hotwords_json;       // Volcengine and the member service
  std::vector<std::string> dictionary_terms;      // Soniox and Aliyun
  std::optional<std::string> session_token;       // member service
  std::optional<std::string> member_model;        // member service
  std::optional<std::string> member_correction_options_json;  // member service
};

// The stop signal of a streaming session: one text, the trigger source at a
// normal stop, "cancel" at a cancel, "error_cleanup" after a failed start.
using StopSignal = rt::Channel<std::string>;

struct StreamingTaskInputs {
  audio_thread::ChunkReceiver chunks;
  StreamingAsrConfig config;
  std::shared_ptr<StopSignal> stop_signal;  // receiving end
  std::string trigger_source;               // informational; the stop signal carries the one to use
};

struct ProcessAudioInputs {
  config::AppConfig config;  // snapshot of this processing run
  std::vector<std::int16_t> samples;  // mono, 48 kHz
  std::vector<config::DictionaryEntry> dictionary;
  std::string trigger_source;
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> adapter;
};

struct RecordingApp;
using AppHandle = std::shared_ptr<const RecordingApp>;

// Recognition of a recording, batch after the stop or streaming while it
// records, and what a speech service is told beside the audio. The
// recognition paths implement it (`processing::Recognizer`). Thread-safe.
class Recognition {
 public:
  virtual ~Recognition() = default;
  // Recognises a finished recording and hands the text on; on success the
  // handling after it ends the processing state and returns to idle. Runs on
  // the batch processing task; `stop` asks it to stop (cancel, timeout).
  virtual Status process_audio_data(const AppHandle& app, ProcessAudioInputs inputs, std::stop_token stop) const = 0;
  // The body of the streaming task: recognises while recording, keeps the
  // audio received so far in `last_samples`, and waits for the stop signal.
  // It calls cleanup_streaming_resources with its log tag when it ends or
  // fails. The flow closes the stop signal after it returns.
  virtual void process_cloud_asr_streaming(const AppHandle& app, StreamingTaskInputs inputs,
                                           std::stop_token stop) const = 0;
  // The user dictionary's hotwords.
  virtual std::vector<std::string> load_dictionary_hotword_terms() const = 0;
  // The hotword context of Volcengine and the member service; empty: none.
  virtual std::string terms_to_hotwords_json(const std::vector<std::string>& terms) const = 0;
  // The member session's correction options as JSON text; empty: none apply.
  virtual std::string build_member_correction_session_options(const config::AppConfig& config,
                                                              const std::vector<config::skills::SkillEntry>& skills,
                                                              const std::string& trigger_source) const = 0;
};

// The history records a recording keeps, as the front end receives them, and
// the session's current records closed by the handling after recognition
// (`post::RecordingRecords`). Thread-safe.
class Records {
 public:
  virtual ~Records() = default;
  virtual Result<HistoryRecord> create_voice_input_processing_record(std::vector<std::uint8_t> wav,
                                                                     std::optional<std::string> provider,
                                                                     std::optional<std::string> model,
                                                                     std::optional<config::FocusInfo> focus) const = 0;
  // Nothing when the record is no longer "processing".
  virtual Result<std::optional<HistoryRecord>> update_voice_assistant_record_if_processing(
      const std::string& id, const std::string& status, const std::string& message) const = 0;
  virtual Result<std::optional<HistoryRecord>> update_voice_input_record_if_processing(
      const std::string& id, const std::string& status, const std::string& text, const std::string& error,
      std::optional<std::string> provider, std::optional<std::string> model) const = 0;
  virtual Result<HistoryRecord> save_transcription_with_error(const std::vector<std::int16_t>& samples,
                                                              const std::string& message,
                                                              std::optional<config::FocusInfo> focus) const = 0;

  virtual void finalize_current_voice_assistant_record_as_error(const RecordingApp& app,
                                                                const std::string& message) const = 0;
  virtual void finalize_current_voice_input_record_as_empty(const RecordingApp& app) const = 0;
  virtual void persist_voice_input_undo_snapshot_as_cancelled(const RecordingApp& app,
                                                              VoiceInputUndoSnapshot snapshot) const = 0;
};

// The account and the correction service as a recording meets them: the
// member requirement, the connection warm-ups at the start, usage events
// (`account_services::RecordingAccount`). Thread-safe.
class Account {
 public:
  virtual ~Account() = default;
  // The card that blocks a member model ("member-login-required",
  // "member-required", "member-expired", "quota-exceeded"); none: nothing blocks.
  virtual std::optional<std::string> member_model_notification_type_for_selected_provider(
      const std::optional<config::AuthState>& auth, std::optional<std::string> provider,
      std::optional<std::string> model) const = 0;
  virtual void spawn_member_warmup(std::optional<std::string> session_token) const = 0;
  virtual void spawn_ai_correction_warmup(std::string base_url, std::string provider) const = 0;
  // Usage event with its properties object (JSON text); blocks its task.
  virtual void send_analytics_event(std::string_view event, std::string properties_json) const = 0;
};

// The voice assistant's side of a recording: the user's cancel of its run
// and its screenshot (`post_services::RecordingAssistant`). Thread-safe.
class Assistant {
 public:
  virtual ~Assistant() = default;
  virtual void request_agent_cancel_feedback(const RecordingApp& app, std::string_view reason) const = 0;
  // Captures the focused window (else the screen) into `base_dir`/screenshots;
  // the saved image's path.
  virtual Result<std::filesystem::path> capture_and_save_for_agent(std::optional<config::FocusInfo> focus,
                                                                  const std::filesystem::path& base_dir) const = 0;
};

// The application's short jobs on the runtime (the gateway's start, the stop,
// a cancel, the cards), kept until they end so that the program's end, and a
// test, can wait for them. Delayed jobs (the limits, the undo window) are not
// kept here: their owners hold them. Thread-safe.
class AppJobs {
 public:
  // Refused (and logged) without a runtime.
  rt::JobHandle post(rt::Runtime* runtime, std::string name, rt::Job job);
  // Waits (real time) until every job posted so far, and any they post, has ended.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  rt::Mutex mutex_;
  std::vector<rt::JobHandle> jobs_ GUARDED_BY(mutex_);
};

// What the audio thread slot holds.
using AudioThreadPtr = std::shared_ptr<audio_thread::AudioThread>;

// The application handle of the recording flow. Built once; shared by every
// task it spawns.
struct RecordingApp {
  config::AppState state;
  // The recording and its processing: the one owner of their phase.
  std::shared_ptr<recording::Session> session = std::make_shared<recording::Session>();
  // The application's one audio thread (shared with the level meter, the
  // device commands and the topology watcher); locked while a capture is
  // started or stopped.
  std::shared_ptr<audio_thread::AudioThreadSlot> audio_thread = std::make_shared<audio_thread::AudioThreadSlot>();
  // Local recognition: its model manager says which local models are there;
  // none: no local model can be used.
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter;
  // The program's history: every record of a recording is written through it.
  std::shared_ptr<transcription_storage::History> history;
  platform::Shell* shell = nullptr;  // outlives the app
  // The shows of the shell's agent log window, which its delayed hides check.
  std::shared_ptr<ui_utils::AgentLogShows> agent_log_shows = std::make_shared<ui_utils::AgentLogShows>();
  std::shared_ptr<rt::Clock> clock;  // the default clock when empty
  // Times the waits of windows and devices (a card's 50 ms, the audio
  // thread's own timers); the system clock when empty, so that a test's
  // manual clock drives only the flow's debounce, limits and timeouts.
  std::shared_ptr<rt::Clock> aux_clock;
  std::shared_ptr<platform::AudioHost> audio_host;
  // The program's automatic choice of the input device; none: each audio
  // thread keeps its own.
  std::shared_ptr<audio_devices::AutoSelect> auto_select;
  // "Mute while recording"; none: the output is never muted.
  std::shared_ptr<system_mute::SystemMute> output_mute;
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> keyboard;  // may be empty
  std::shared_ptr<mouse::platform_impl::MouseHook> mouse;           // may be empty
  // The subsystems that take a recording further; each may be empty in a
  // test, which the flow takes as "not there": nothing is recognised,
  // written, gated or captured.
  std::shared_ptr<const Recognition> recognition;
  std::shared_ptr<const Records> records;
  std::shared_ptr<const Account> account;
  std::shared_ptr<const Assistant> assistant;
  // What the assistant's system tools act through (clipboard, text field,
  // opener, the configuration and device views); may be empty in tests.
  std::shared_ptr<const agent::tools::ToolHost> agent_tools;
  // Base URL of the maker's API service, for the connection warm-up.
  std::string maker_api_base_url = "https://api.plinva.com";
  // Waits for the whole batch recording after Stop (stop and cancel).
  std::chrono::milliseconds batch_audio_wait{10000};
  // Reply time-out of audio thread requests.
  std::chrono::milliseconds audio_reply_timeout{5000};

  // Where its short work and timers run: the shell's runtime in the program,
  // a test's own on its manual clock; the shell's when empty.
  std::shared_ptr<rt::Runtime> runtime;
  mutable AppJobs jobs;

  rt::Clock& time() const;
  rt::Clock& aux_time() const;
  // The runtime its jobs go to; none without a runtime or a shell.
  rt::Runtime* runner() const;

 private:
  // The waits of windows and devices when no aux clock is given.
  mutable rt::SystemClock system_clock_;
};

// `leave_for_idle` of the session, announced to this application's windows.
bool leave_for_idle(const RecordingApp& app, IdleReason reason, const std::function<void()>& before_announce = {});

}  // namespace recording

namespace recording_detail {
// Events to every window; failures are returned for the few callers that log.
Status emit(const recording::RecordingApp& app, std::string_view event, const nlohmann::json& payload);
Status emit_text(const recording::RecordingApp& app, std::string_view event, std::string_view text);
Status emit_record(const recording::RecordingApp& app, std::string_view event, const recording::HistoryRecord& record,
                   std::optional<std::string_view> window = std::nullopt);
void hide_overlay(const recording::RecordingApp& app);
bool window_exists(const recording::RecordingApp& app, std::string_view label);
void position_overlay(const recording::RecordingApp& app);
std::uint64_t elapsed_ms(rt::TimePoint from, rt::TimePoint to);
void abort_task_in(const config::Cell<std::optional<rt::JobHandle>>& cell);
// A short job of `app` (kept in its jobs until it ends).
template <class F>
rt::JobHandle post(const recording::RecordingApp& app, std::string name, F&& fn) {
  return app.jobs.post(app.runner(), std::move(name), rt::detail::as_job(std::forward<F>(fn)));
}
// A job of `app` that its caller keeps and waits for itself (the recognition,
// which the session owns); refused without a runtime.
rt::JobHandle post_owned_job(const recording::RecordingApp& app, std::string name, rt::Job job);
template <class F>
rt::JobHandle post_owned(const recording::RecordingApp& app, std::string name, F&& fn) {
  return post_owned_job(app, std::move(name), rt::detail::as_job(std::forward<F>(fn)));
}
// A job of `app` once `delay` has passed on its runtime's clock (the flow's
// own); refused without a runtime.
rt::JobHandle post_after_job(const recording::RecordingApp& app, std::string name, rt::Duration delay, rt::Job job);
template <class F>
rt::JobHandle post_after(const recording::RecordingApp& app, std::string name, rt::Duration delay, F&& fn) {
  return post_after_job(app, std::move(name), delay, rt::detail::as_job(std::forward<F>(fn)));
}
std::string new_session_id();
}  // namespace recording_detail
