#pragma once
// Storing a voice-assistant answer's output beside its history record: staged
// in a private directory of its own (history_outputs/.staging/<uuid>/),
// published under the record's id in one rename while the history's write
// lock is held, taken back when the record cannot be written.
//
// Calling order: stage_output_sync (blocking pool, no lock); under the lock
// commit_staged_output, write the record, rollback_committed_output when that
// write failed; finally cleanup_staged_output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/history_records.hpp"
#include "history/output_format.hpp"

namespace transcription_output {

// An image the local Codex runtime generated, expected inside
// tmp/codex-generated-images/.
struct GeneratedFileSource {
  std::filesystem::path path;
};
// A knowledge asset by the relative path knowledge notes use.
struct KnowledgeAssetSource {
  std::string relative_path;
};

struct OutputAttachmentDraft {
  std::variant<GeneratedFileSource, KnowledgeAssetSource> source;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;
};

// What the voice assistant delivered, made by the post-recognition handling.
struct TranscriptionOutputDraft {
  OutputDelivery delivery;
  std::vector<OutputAttachmentDraft> attachments;  // in delivery order

  config::TranscriptionOutputSummary summary(std::string_view detail_state) const;
};

struct StagedOutput {
  std::filesystem::path staging_dir;
  config::TranscriptionOutputSummary summary;  // detail state "available"
};

Result<StagedOutput> stage_output_sync(const std::filesystem::path& config_dir, std::string_view record_id,
                                       TranscriptionOutputDraft draft);
Status commit_staged_output(const std::filesystem::path& config_dir, std::string_view record_id,
                            const StagedOutput& staged);
Status rollback_committed_output(const std::filesystem::path& config_dir, std::string_view record_id);
// Removes what is left of the staging directory; never fails.
void cleanup_staged_output(StagedOutput staged);

// One attachment kept in the staging directory; never fails (an attachment
// that cannot be kept is stored as metadata only).
StoredOutputAttachment store_attachment(const std::filesystem::path& config_dir,
                                        const std::filesystem::path& staging_dir, const OutputAttachmentDraft& draft);
StoredOutputAttachment metadata_only_attachment(std::string asset_id, const OutputAttachmentDraft& draft,
                                                std::string_view reason);

// "png", "jpg" or "webp" for the generated image types that are kept.
std::optional<std::string_view> generated_extension(std::string_view media_type);

}  // namespace transcription_output
