#pragma once
// What the recording flow works on: the shared application state, the
// recording's session, its audio thread slot and local recogniser, the shell
// for windows and events, the audio host, the keyboard and mouse hooks, and the
// services of the subsystems that take a recording further (recognition,
// history, post-recognition handling, account). Those services are reached
// only through `RecordingServices`, one callback each; the subsystem that owns
// one fills it when the application is assembled, and a callback left empty
// means "not there": the flow skips it (or, for a question, takes the answer
// written beside it).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
#include "rt/task.hpp"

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

// The services of later subsystems. Every callback may be empty.
struct RecordingServices {
  // --- transcription processing ---
  // Recognises a finished recording and hands the text on; on success the
  // handling after it ends the processing state and returns to idle. Runs on
  // the batch processing task; `token` asks it to stop (cancel, timeout).
  std::function<Status(ProcessAudioInputs, std::stop_token)> process_audio_data;
  // The body of the streaming task: recognises while recording, keeps the
  // audio received so far in `last_samples`, and waits for the stop signal.
  // It calls cleanup_streaming_resources with its log tag when it ends or
  // fails. The flow closes the stop signal after it returns.
  std::function<void(StreamingTaskInputs, std::stop_token)> process_cloud_asr_streaming;
  std::function<void(const std::string& message)> finalize_current_voice_assistant_record_as_error;
  std::function<void()> finalize_current_voice_input_record_as_empty;

  // --- streaming recognition ---
  // The hotword context of Volcengine and the member service; none: no context.
  std::function<std::string(const std::vector<std::string>& terms)> terms_to_hotwords_json;
  // The dictionary hotwords; load_dictionary_hotword_terms when empty.
  std::function<std::vector<std::string>()> load_dictionary_hotword_terms;

  // --- history ---
  std::function<Result<HistoryRecord>(std::vector<std::uint8_t> wav, std::optional<std::string> provider,
                                      std::optional<std::string> model, std::optional<config::FocusInfo> focus)>
      create_voice_input_processing_record;
  // Nothing when the record is no longer "processing".
  std::function<Result<std::optional<HistoryRecord>>(const std::string& id, const std::string& status,
                                                     const std::string& message)>
      update_voice_assistant_record_if_processing;
  std::function<Result<std::optional<HistoryRecord>>(
      const std::string& id, const std::string& status, const std::string& text, const std::string& error,
      std::optional<std::string> provider, std::optional<std::string> model)>
      update_voice_input_record_if_processing;
  std::function<Result<HistoryRecord>(const std::vector<std::int16_t>& samples, const std::string& message,
                                      std::optional<config::FocusInfo> focus)>
      save_transcription_with_error;

  // --- post-recognition handling ---
  std::function<void(VoiceInputUndoSnapshot)> persist_voice_input_undo_snapshot_as_cancelled;
  std::function<void(std::string_view reason)> request_agent_cancel_feedback;

  // --- account and membership ---
  // The card that blocks a member model ("member-login-required",
  // "member-required", "member-expired", "quota-exceeded"); none: nothing blocks.
  std::function<std::optional<std::string>(const std::optional<config::AuthState>& auth,
                                            std::optional<std::string> provider, std::optional<std::string> model)>
      member_model_notification_type_for_selected_provider;
  std::function<void(std::optional<std::string> session_token)> spawn_member_warmup;
  // Usage event with its properties object (JSON text); blocks its task.
  std::function<void(std::string_view event, std::string properties_json)> send_analytics_event;

  // --- AI correction core ---
  std::function<void(std::string base_url, std::string provider)> spawn_ai_correction_warmup;
  // The member session's correction options as JSON text; empty: none apply.
  std::function<std::string(const config::AppConfig&, const std::vector<config::skills::SkillEntry>&,
                            const std::string& trigger_source)>
      build_member_correction_session_options;

  // --- chat ---
  std::function<void(const std::string& trigger_source, bool use_screenshot, std::optional<config::FocusInfo>)>
      start_voice_assistant_screenshot_prefetch;

  // --- total recall capture ---
  // Captures the focused window (else the screen) into `base_dir`/screenshots;
  // the saved image's path.
  std::function<Result<std::filesystem::path>(std::optional<config::FocusInfo> focus,
                                              const std::filesystem::path& base_dir)>
      capture_and_save_for_agent;

  // --- audio ---
  // Stores "system" as the configured device after a vanished fixed device.
  std::function<Status()> persist_device_revert;
};

// Fire-and-forget tasks (cards, the gateway and stop tasks).
using TaskSet = rt::TaskSet;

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
  std::shared_ptr<rt::Clock> clock;  // the default clock when empty
  // Times the waits of windows and devices (a card's 50 ms, the audio
  // thread's own timers); the system clock when empty, so that a test's
  // manual clock drives only the flow's debounce, limits and timeouts.
  std::shared_ptr<rt::Clock> aux_clock;
  std::shared_ptr<platform::AudioHost> audio_host;
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> keyboard;  // may be empty
  std::shared_ptr<mouse::platform_impl::MouseHook> mouse;           // may be empty
  RecordingServices services;
  // What the assistant's system tools act through (clipboard, text field,
  // opener, the configuration and device views); may be empty in tests.
  std::shared_ptr<const agent::tools::ToolHost> agent_tools;
  // Base URL of the maker's API service, for the connection warm-up.
  std::string maker_api_base_url = "https://api.plinva.com";
  // Waits for the whole batch recording after Stop (stop and cancel).
  std::chrono::milliseconds batch_audio_wait{10000};
  // Reply time-out of audio thread requests.
  std::chrono::milliseconds audio_reply_timeout{5000};

  mutable TaskSet tasks;

  rt::Clock& time() const;
  rt::Clock& aux_time() const;
};
using AppHandle = std::shared_ptr<const RecordingApp>;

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
void abort_task_in(const config::Cell<std::optional<rt::TaskHandle>>& cell);
std::string new_session_id();
}  // namespace recording_detail
