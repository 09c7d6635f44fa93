#pragma once
// The live state every command and task shares. Each field is its own shared
// cell (a value behind its own lock, or an atomic flag), so a task can keep a
// field without the record and two fields are never updated under one lock.
// Thread-safe: take one field's lock at a time, never across a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/companion_records.hpp"
#include "config/skills/skills.hpp"
#include "rt/task.hpp"

namespace asr::onnx_adapter {
class OnnxAsrAdapter;
class DownloadStateCell;
}  // namespace asr::onnx_adapter
namespace audio_thread {
class AudioThread;
}
namespace keyboard::keyboard_impl {
class KeyboardMonitor;
}

namespace config {

// A value behind its own lock. Thread-safe.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a value-initialised one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `fn` on the value under the lock; `fn` must not wait.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
using Cell = std::shared_ptr<Guarded<T>>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Records of the recording flow that fill these fields; defined by their owner.
struct RecordingSession;
struct StoppedSession;
struct UndoSnapshot;
// Ends the running streaming recognition session with the stop's trigger
// source; false when the session no longer listens.
using StreamingStopSender = std::function<bool(std::string)>;

using Instant = std::chrono::steady_clock::time_point;

struct AppState {
  Cell<std::shared_ptr<audio_thread::AudioThread>> audio_thread;
  Cell<AppConfig> config;
  Cell<std::optional<std::string>> session_token;
  Cell<std::vector<DictionaryEntry>> dictionary;
  Cell<std::vector<skills::SkillEntry>> skills;
  Flag is_recording;
  Flag is_processing;
  Cell<std::optional<rt::TaskHandle>> processing_task;
  Cell<std::shared_ptr<keyboard::keyboard_impl::KeyboardMonitor>> keyboard_monitor;
  std::shared_ptr<asr::onnx_adapter::OnnxAsrAdapter> onnx_adapter;
  // The same cell the adapter's model manager updates.
  std::shared_ptr<asr::onnx_adapter::DownloadStateCell> model_download_state;
  Cell<std::uint8_t> recording_mode;  // 0 none, 1 press-hold, 2 toggle
  Cell<std::optional<Instant>> recording_started_at;
  Cell<std::optional<rt::TaskHandle>> recording_limit_task;
  Cell<std::optional<rt::TaskHandle>> processing_timeout_task;
  Cell<std::shared_ptr<RecordingSession>> current_session;
  Cell<std::shared_ptr<StoppedSession>> stopped_session;
  Cell<std::optional<Instant>> last_start_request_at;
  Cell<std::optional<Instant>> last_stop_request_at;
  Flag mouse_monitor_running;
  Cell<std::string> trigger_source;
  Flag is_injecting;
  Cell<StreamingStopSender> streaming_stop_sender;
  Flag is_streaming_asr;
  Flag agent_cancel_token;
  Flag agent_running;
  Cell<std::optional<std::string>> current_voice_assistant_record_id;
  Cell<std::optional<std::string>> current_voice_input_record_id;
  Cell<std::optional<rt::TaskHandle>> voice_assistant_screenshot_prefetch;
  Cell<std::set<std::string>> learning_segments;
  Cell<std::vector<std::int16_t>> last_samples;
  Cell<std::optional<std::string>> processing_trigger_source;
  Cell<std::shared_ptr<UndoSnapshot>> pending_undo_snapshot;
  Cell<std::optional<rt::TaskHandle>> undo_window_task;

  // The state a process starts with: the default configuration, the
  // dictionary of dictionary.json (empty, with a warning, when unreadable),
  // the given skills, every flag false. Never fails.
  static AppState create(std::vector<skills::SkillEntry> loaded_skills = {});

  // A copy of the configuration in force, taken under its lock.
  AppConfig config_snapshot() const { return config->get(); }
};

// The older dictionary file, dictionary.json: a missing or blank file is an
// empty dictionary.
Result<std::vector<DictionaryEntry>> load_dictionary_from_disk();

}  // namespace config
