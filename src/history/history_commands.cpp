#include "history/history_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "history/output_removal.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"
#include "run_records/run_store.hpp"

namespace transcription_storage {

namespace {

// Removes one file a record names; a file already gone is not a failure.
void remove_record_file(const std::filesystem::path& config_dir, const std::filesystem::path& relative,
                        std::string_view what) {
  auto removed = fs_util::unlink_beneath_if_exists(config_dir, relative);
  if (!removed) {
    logging::warn("[Transcription] Failed to remove {} {}: {}", what, relative.string(), removed.error());
  }
}

void remove_record_files(const std::filesystem::path& config_dir, const config::TranscriptionRecord& record) {
  if (auto audio = checked_audio_file(record.audio_file)) {
    remove_record_file(config_dir, *audio, "audio file");
  } else if (!record.audio_file.empty()) {
    logging::warn("[Transcription] Kept audio file of record {}: {}", record.id, record.audio_file);
  }
  std::vector<std::string> screenshots = record.screenshot_paths;
  if (record.screenshot_path) push_unique_screenshot_path(screenshots, *record.screenshot_path);
  for (const auto& path : screenshots) {
    if (auto relative = removable_screenshot_path(path)) remove_record_file(config_dir, *relative, "screenshot");
  }
  if (record.agent_run_id) run_records::delete_run(config_dir, *record.agent_run_id);
  if (auto removed = transcription_output::delete_record_output(config_dir, record.id); !removed) {
    logging::warn("[Transcription] Failed to delete output history of record {}: {}", record.id, removed.error());
  }
}

void remove_tree(const std::filesystem::path& config_dir, std::string_view name, std::string_view what) {
  // Each folder is reached from the one above it: a link met is removed
  // itself, never what it leads to.
  if (auto removed = fs_util::remove_tree_beneath(config_dir, std::string(name)); !removed) {
    logging::warn("[Transcription] Failed to delete {}: {}", what, removed.error());
  }
}

// Empties the recordings but for the audio of a save under way: it is
// written before its record, which this clear cannot see yet, and taking it
// would leave that record without its recording. The start-up repair removes
// such a file if its record never comes.
void remove_recordings(const std::filesystem::path& config_dir) {
  std::vector<std::string> entries;
  bool pending = false;
  {
    auto dir = fs_util::open_beneath(config_dir, std::string(kRecordingsDir), O_RDONLY | O_DIRECTORY);
    if (!dir) return remove_tree(config_dir, kRecordingsDir, "recordings");
    DIR* listing = ::fdopendir(::dup(dir->get()));
    if (listing == nullptr) return remove_tree(config_dir, kRecordingsDir, "recordings");
    while (const dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (pending_audio_final_name(name)) {
        pending = true;
      } else {
        entries.push_back(std::move(name));
      }
    }
    ::closedir(listing);
  }
  if (!pending) return remove_tree(config_dir, kRecordingsDir, "recordings");
  for (const auto& name : entries) {
    if (auto removed = fs_util::remove_tree_beneath(config_dir, std::filesystem::path(std::string(kRecordingsDir)) / name);
        !removed) {
      logging::warn("[Transcription] Failed to delete recording {}: {}", name, removed.error());
    }
  }
}

}  // namespace

Status delete_transcription(History& history, const std::string& id) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  rt::MutexLock lock(history.write_lock());
  auto edit = StoreEdit::open(history, store_path(*config_dir));
  if (!edit) return fail(edit.error());
  if (!edit->existed()) return {};
  std::optional<config::TranscriptionRecord> removed;
  if (auto index = edit->find(id)) removed = edit->take(*index);
  // The history is written first: a failed write leaves the record with all
  // of its files.
  if (auto written = edit->write(); !written) return fail(written.error());
  if (removed) remove_record_files(*config_dir, *removed);
  return {};
}

Status clear_transcriptions(History& history) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  rt::MutexLock lock(history.write_lock());
  if (auto written = write_transcription_store_atomic(history, store_path(*config_dir), new_store()); !written) {
    return fail(written.error());
  }
  remove_recordings(*config_dir);
  remove_tree(*config_dir, kScreenshotsDir, "screenshots");
  run_records::clear_all_runs(*config_dir);
  if (auto cleared = transcription_output::clear_all_outputs(*config_dir); !cleared) {
    logging::warn("[Transcription] Failed to clear output history: {}", cleared.error());
  }
  return {};
}

}  // namespace transcription_storage
