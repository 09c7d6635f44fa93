#include "app/stored_data.hpp"

#include <chrono>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "config/skills/migration.hpp"
#include "history/startup_repair.hpp"
#include "history/transcription_store.hpp"
#include "memory/migration.hpp"
#include "total_recall/learning_outcomes.hpp"

namespace app_services {

Status StoredData::reconcile_stale_learning_runs(const std::filesystem::path& config_dir) {
  return as_status(total_recall::learning_detail::reconcile_stale_learning_runs(config_dir));
}

Status StoredData::reconcile_stale_voice_assistant_records() {
  return as_status(transcription_storage::reconcile_stale_voice_assistant_processing_records(*history_));
}

Status StoredData::reconcile_stale_voice_input_records() {
  return as_status(transcription_storage::reconcile_stale_voice_input_processing_records(*history_));
}

Status StoredData::reconcile_transcription_outputs() {
  return as_status(transcription_storage::reconcile_transcription_outputs(*history_));
}

Status StoredData::remove_leftovers(const std::filesystem::path& config_dir) {
  // Recordings first: their temporary audio may still become a recording.
  auto recordings = transcription_storage::reconcile_recordings(*history_, std::chrono::system_clock::now());
  // WebKit keeps its own files in its folder.
  if (std::size_t removed = fs_util::remove_temp_files(config_dir, {"webview"}); removed > 0) {
    logging::info("[Startup] Removed {} temporary file(s) left by a stopped run", removed);
  }
  return as_status(std::move(recordings));
}

void StoredData::run_skills_migration() { config::skills::migration::run_startup_migration(); }

void StoredData::run_memory_migration() { memory::migration::run_startup_migration(); }

}  // namespace app_services
