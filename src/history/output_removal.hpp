#pragma once
// Removing stored outputs: with their record, with the whole history, and at
// start-up when no record keeps them. Generated images that an output copied
// go with it; the generated-image directory is emptied by every clear and at
// every start. Callers hold the history's write lock.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/history_records.hpp"
#include "history/output_format.hpp"

namespace transcription_output {

Status delete_record_output(const std::filesystem::path& config_dir, std::string_view record_id);
Status clear_all_outputs(const std::filesystem::path& config_dir);
// Removes every entry of history_outputs/ that no record keeps (a record keeps
// its output only when its summary's detail state is "available", and a
// history kept aside keeps any it names), the staging area included, then
// empties the generated-image directory. Returns the number of entries
// removed; when a kept history cannot be read, nothing is removed.
Result<std::uint64_t> reconcile_outputs(const std::filesystem::path& config_dir,
                                        const std::vector<config::TranscriptionRecord>& records);

// Removes the generated-image sources the attachments copied, and the folders
// that become empty on the way up; failures are skipped silently.
void remove_generated_sources(const std::filesystem::path& config_dir,
                              const std::vector<StoredOutputAttachment>& attachments);
Status clear_generated_image_dir(const std::filesystem::path& config_dir);

}  // namespace transcription_output
