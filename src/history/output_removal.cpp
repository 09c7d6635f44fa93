#include "history/output_removal.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs_util.hpp"
#include "base/unicode_text.hpp"
#include "history/output_paths.hpp"
#include "history/transcription_store.hpp"

namespace transcription_output {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Removes an entry below the data folder, a folder with everything in it,
// each step reached from the folder above without following a link: a link
// swapped in after the checks is removed itself, never what it leads to.
Status remove_entry(const std::filesystem::path& config_dir, const std::filesystem::path& path) {
  return fs_util::remove_tree_inside(config_dir, path);
}

void remove_generated_source(const std::filesystem::path& config_dir, const std::string& source_temp_path) {
  std::filesystem::path relative{source_temp_path};
  if (!validate_generated_path(relative)) return;
  std::filesystem::path gen_dir = generated_image_dir(config_dir);
  std::filesystem::path file = gen_dir / relative;
  if (!is_real_dir(gen_dir) || !is_real_file(file)) return;
  // Reached without following a link, so only a file inside the directory goes.
  if (!fs_util::unlink_beneath(config_dir, std::filesystem::path(std::string(kGeneratedImagesDir)) / relative)) return;
  for (std::filesystem::path dir = file.parent_path(); dir != gen_dir && dir.has_parent_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;
  }
}

}  // namespace

void remove_generated_sources(const std::filesystem::path& config_dir,
                              const std::vector<StoredOutputAttachment>& attachments) {
  for (const auto& attachment : attachments) {
    const auto* copy = std::get_if<GeneratedCopy>(&attachment.storage.value);
    if (copy != nullptr && copy->source_temp_path) remove_generated_source(config_dir, *copy->source_temp_path);
  }
}

Status clear_generated_image_dir(const std::filesystem::path& config_dir) {
  std::filesystem::path dir = generated_image_dir(config_dir);
  auto present = real_dir_present(dir, kGeneratedImageDir);
  if (!present) return fail(present.error());
  if (!*present) return {};
  if (auto removed = remove_entry(config_dir, dir); !removed) {
    return fail(fmt::format("Failed to clear generated image directory: {}", removed.error()));
  }
  return {};
}

Status delete_record_output(const std::filesystem::path& config_dir, std::string_view record_id) {
  auto dir = record_output_dir(config_dir, record_id);
  if (!dir) return fail(dir.error());
  auto present = real_dir_present(*dir, kRecordOutputDir);
  if (!present) return fail(present.error());
  if (!*present) return {};
  auto manifest = read_stored_manifest(config_dir, record_id);
  if (auto removed = remove_entry(config_dir, *dir); !removed) {
    return fail(fmt::format("Failed to delete output history: {}", removed.error()));
  }
  if (manifest && *manifest) remove_generated_sources(config_dir, (*manifest)->attachments);
  return {};
}

Status clear_all_outputs(const std::filesystem::path& config_dir) {
  std::filesystem::path root = outputs_root(config_dir);
  auto present = real_dir_present(root, kOutputsRootDir);
  if (!present) return fail(present.error());
  if (*present) {
    if (auto removed = remove_entry(config_dir, root); !removed) {
      return fail(fmt::format("Failed to clear output history: {}", removed.error()));
    }
  }
  return clear_generated_image_dir(config_dir);
}

Result<std::uint64_t> reconcile_outputs(const std::filesystem::path& config_dir,
                                        const std::vector<config::TranscriptionRecord>& records) {
  std::filesystem::path root = outputs_root(config_dir);
  auto finish = [&](std::uint64_t count) -> Result<std::uint64_t> {
    if (auto cleared = clear_generated_image_dir(config_dir); !cleared) return fail(cleared.error());
    return count;
  };
  auto present = real_dir_present(root, kOutputsRootDir);
  if (!present) return fail(present.error());
  if (!*present) return finish(0);

  std::set<std::string, std::less<>> kept;
  for (const auto& record : records) {
    if (record.output_summary && record.output_summary->detail_state == kDetailAvailable) kept.insert(record.id);
  }
  std::error_code ec;
  {
    // An output whose record only a history kept aside holds is that
    // record's, not an orphan: that history may still be read again.
    std::set<std::string> unkept;
    for (std::filesystem::directory_iterator listed(root, ec), end; !ec && listed != end; listed.increment(ec)) {
      std::string name = unicode_text::sanitize_utf8(listed->path().filename().string());
      if (name != kStagingDir && !kept.contains(name)) unkept.insert(std::move(name));
    }
    if (ec) return fail(fmt::format("Failed to read output history directory: {}", ec.message()));
    auto named = transcription_storage::named_in_kept_aside(config_dir, unkept);
    if (!named) return fail(fmt::format("Orphaned output history left as it is: {}", named.error()));
    kept.insert(named->begin(), named->end());
  }
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return fail(fmt::format("Failed to read output history directory: {}", ec.message()));
  std::uint64_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("Failed to read output history entry: {}", ec.message()));
    const std::filesystem::path entry = it->path();
    std::string name = unicode_text::sanitize_utf8(entry.filename().string());
    struct stat entry_st {};
    if (::lstat(entry.c_str(), &entry_st) != 0) {
      return fail(fmt::format("Failed to inspect output history entry: {}", errno_text(errno)));
    }
    bool staging = name == kStagingDir;
    if (!staging && kept.contains(name)) continue;
    std::optional<StoredOutputManifest> manifest;
    if (!staging) {
      if (auto read = read_stored_manifest(config_dir, name); read && *read) manifest = std::move(**read);
    }
    bool real_dir = S_ISDIR(entry_st.st_mode);
    if (auto gone = remove_entry(config_dir, entry); !gone) {
      return fail(fmt::format(fmt::runtime(real_dir ? "Failed to remove orphaned output history: {}"
                                                    : "Failed to remove unsafe output history entry: {}"),
                              gone.error()));
    }
    if (manifest) remove_generated_sources(config_dir, manifest->attachments);
    ++removed;
  }
  if (ec) return fail(fmt::format("Failed to read output history entry: {}", ec.message()));
  return finish(removed);
}

}  // namespace transcription_output
