#include "config/store/app_state.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include "asr/onnx_adapter.hpp"
#include "audio/audio_thread.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"
#include "config/text.hpp"
#include "input/keyboard/keyboard_impl.hpp"

namespace config {

namespace {

template <class T>
Cell<T> cell(T value = T{}) {
  return std::make_shared<Guarded<T>>(std::move(value));
}

Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

Result<std::vector<DictionaryEntry>> load_dictionary_from_disk() {
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  std::filesystem::path path = *dir / "dictionary.json";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::vector<DictionaryEntry>{};
  auto text = fs_util::read_file(path, json_input::kDictionaryFile.max_bytes);
  if (!text) return fail(fmt::format("Failed to read dictionary file: {}", text.error()));
  if (text::is_blank(*text)) return std::vector<DictionaryEntry>{};
  auto entries = record::from_text<std::vector<DictionaryEntry>>(*text);
  if (!entries) return fail(fmt::format("Failed to parse dictionary file: {}", entries.error()));
  return std::move(*entries);
}

AppState AppState::create(std::vector<skills::SkillEntry> loaded_skills) {
  std::vector<DictionaryEntry> dictionary;
  if (auto loaded = load_dictionary_from_disk()) {
    dictionary = std::move(*loaded);
  } else {
    logging::warn("[Config] Failed to load dictionary from disk: {}", loaded.error());
  }
  AppState s;
  s.model_download_state = std::make_shared<asr::onnx_adapter::DownloadStateCell>();
  s.audio_thread = cell<std::shared_ptr<audio_thread::AudioThread>>();
  s.config = cell(default_config());
  s.session_token = cell<std::optional<std::string>>();
  s.dictionary = cell(std::move(dictionary));
  s.skills = cell(std::move(loaded_skills));
  s.is_recording = flag();
  s.is_processing = flag();
  s.processing_task = cell<std::optional<rt::TaskHandle>>();
  s.keyboard_monitor = cell<std::shared_ptr<keyboard::keyboard_impl::KeyboardMonitor>>();
  s.onnx_adapter = std::make_shared<asr::onnx_adapter::OnnxAsrAdapter>(s.model_download_state);
  s.recording_mode = cell<std::uint8_t>(0);
  s.recording_started_at = cell<std::optional<Instant>>();
  s.recording_limit_task = cell<std::optional<rt::TaskHandle>>();
  s.processing_timeout_task = cell<std::optional<rt::TaskHandle>>();
  s.current_session = cell<std::shared_ptr<RecordingSession>>();
  s.stopped_session = cell<std::shared_ptr<StoppedSession>>();
  s.last_start_request_at = cell<std::optional<Instant>>();
  s.last_stop_request_at = cell<std::optional<Instant>>();
  s.mouse_monitor_running = flag();
  s.trigger_source = cell<std::string>("unknown");
  s.is_injecting = flag();
  s.streaming_stop_sender = cell<StreamingStopSender>();
  s.is_streaming_asr = flag();
  s.agent_cancel_token = flag();
  s.agent_running = flag();
  s.current_voice_assistant_record_id = cell<std::optional<std::string>>();
  s.current_voice_input_record_id = cell<std::optional<std::string>>();
  s.voice_assistant_screenshot_prefetch = cell<std::optional<rt::TaskHandle>>();
  s.learning_segments = cell<std::set<std::string>>();
  s.last_samples = cell<std::vector<std::int16_t>>();
  s.processing_trigger_source = cell<std::optional<std::string>>();
  s.pending_undo_snapshot = cell<std::shared_ptr<UndoSnapshot>>();
  s.undo_window_task = cell<std::optional<rt::TaskHandle>>();
  return s;
}

}  // namespace config
