#include "history/startup_repair.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "history/output_format.hpp"
#include "history/output_removal.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"

namespace transcription_storage {

namespace {

// How a record left "processing" by a stopped run is closed.
struct StaleRepair {
  std::string_view record_type;
  std::string_view text;  // also its error message
  std::string_view status;
  bool terminal_summary;  // its pending output summary is replaced
  std::string_view done_line;
};

constexpr StaleRepair kAssistantRepair{kRecordTypeVoiceAssistant, kAssistantInterruptedText, kStatusError, true,
                                       "[Transcription] Reconciled {} stale voice assistant processing record(s)"};
constexpr StaleRepair kInputRepair{kRecordTypeVoiceInput, kNoTextGeneratedText, kStatusEmpty, false,
                                   "[Transcription] Reconciled {} stale voice input processing record(s)"};

// Closes every stale record of the repair's type; writes only when one changed.
Result<std::size_t> close_stale(History& history, const StaleRepair& repair) {
  rt::MutexLock lock(history.write_lock());
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto edit = StoreEdit::open(history, store_path(*config_dir));
  if (!edit) return fail(edit.error());
  std::size_t closed = 0;
  for (std::size_t i = 0; i < edit->size(); ++i) {
    const config::TranscriptionRecord& current = edit->at(i);
    if (current.record_type != repair.record_type || current.status != kStatusProcessing) continue;
    config::TranscriptionRecord& r = edit->edit(i);
    r.text = repair.text;
    r.status = repair.status;
    r.error_message = std::string(repair.text);
    if (repair.terminal_summary) {
      r.output_summary = transcription_output::terminal_output_summary_without_detail(r.text, r.status);
    }
    ++closed;
  }
  if (closed == 0) return closed;
  if (auto written = edit->write(); !written) return fail(written.error());
  logging::info(fmt::runtime(repair.done_line), closed);
  return closed;
}

}  // namespace

Result<std::size_t> reconcile_stale_voice_assistant_processing_records(History& history) {
  return close_stale(history, kAssistantRepair);
}

Result<std::size_t> reconcile_stale_voice_input_processing_records(History& history) {
  return close_stale(history, kInputRepair);
}

Result<std::uint64_t> reconcile_transcription_outputs(History& history) {
  rt::MutexLock lock(history.write_lock());
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto edit = StoreEdit::open(history, store_path(*config_dir));
  if (!edit) return fail(edit.error());
  return transcription_output::reconcile_outputs(*config_dir, edit->to_store().records);
}

Result<RecordingsRepair> reconcile_recordings(History& history, std::chrono::system_clock::time_point now) {
  rt::MutexLock lock(history.write_lock());
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto dir = fs_util::open_beneath(*config_dir, std::string(kRecordingsDir), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    struct stat st{};
    if (::lstat((*config_dir / std::string(kRecordingsDir)).c_str(), &st) != 0 && errno == ENOENT) {
      return RecordingsRepair{};
    }
    return fail(fmt::format("Failed to open the recordings: {}", dir.error()));
  }
  auto edit = StoreEdit::open(history, store_path(*config_dir));
  if (!edit) return fail(edit.error());
  std::set<std::string> named;
  for (std::size_t i = 0; i < edit->size(); ++i) {
    if (const auto& audio = edit->at(i).audio_file; !audio.empty()) {
      named.insert(std::filesystem::path(audio).filename().string());
    }
  }

  std::vector<std::string> entries;
  {
    DIR* listing = ::fdopendir(::dup(dir->get()));
    if (listing == nullptr) return fail(fmt::format("Failed to list the recordings: {}", std::strerror(errno)));
    while (const dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(std::move(name));
    }
    ::closedir(listing);
  }

  // What would go as unnamed: temporary audio whose record is not in the
  // history, and old audio no record names.
  struct Candidate {
    std::string entry;
    std::string final_name;  // the recording's name a record would hold
    bool pending;
  };
  std::vector<Candidate> unnamed;
  RecordingsRepair repair;
  const auto oldest_kept = now - kOrphanAudioAge;
  for (const auto& name : entries) {
    struct stat st{};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto pending = pending_audio_final_name(name)) {
      std::string final_name = std::move(*pending);
      struct stat taken{};
      bool free = ::fstatat(dir->get(), final_name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
      if (named.contains(final_name) && free &&
          ::renameat(dir->get(), name.c_str(), dir->get(), final_name.c_str()) == 0) {
        ++repair.completed;
      } else if (named.contains(final_name)) {
        if (::unlinkat(dir->get(), name.c_str(), 0) == 0) ++repair.removed;  // its record has its audio already
      } else {
        unnamed.push_back({name, std::move(final_name), true});
      }
      continue;
    }
    if (!name.ends_with(".wav") || named.contains(name)) continue;
    auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed < oldest_kept) unnamed.push_back({name, name, false});
  }
  // The history in place is not all there is when one was kept aside (it did
  // not read whole): what that one names is its records' audio.
  std::set<std::string> wanted;
  for (const auto& c : unnamed) wanted.insert(c.final_name);
  auto elsewhere = named_in_kept_aside(*config_dir, wanted);
  if (!elsewhere) {
    logging::warn("[Transcription] Recordings no record names are left as they are: {}", elsewhere.error());
  } else {
    for (const auto& c : unnamed) {
      if (!elsewhere->contains(c.final_name)) {
        if (::unlinkat(dir->get(), c.entry.c_str(), 0) == 0) ++repair.removed;
      } else if (c.pending && ::renameat2(dir->get(), c.entry.c_str(), dir->get(), c.final_name.c_str(),
                                          RENAME_NOREPLACE) == 0) {
        ++repair.completed;  // under the name that history's record gives it
      }
    }
  }
  if (repair.completed > 0 || repair.removed > 0) {
    (void)::fsync(dir->get());
    logging::info("[Transcription] Recordings repaired at start-up: {} completed, {} removed", repair.completed,
                  repair.removed);
  }
  return repair;
}

}  // namespace transcription_storage
