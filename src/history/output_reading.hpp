#pragma once
// Reading stored outputs: the detail of a record's output with the live
// availability of each attachment, an image preview of one attachment, and
// the re-verified file behind an attachment for the file manager. Nothing is
// written; no lock is taken (the history file is only replaced whole).
// Blocking: callers run these on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/history_records.hpp"
#include "history/output_format.hpp"
#include "history/transcription_store.hpp"

namespace transcription_output {

inline constexpr std::uint64_t kMaxPreviewBytes = 10485760;
inline constexpr std::uint64_t kMaxPreviewPixels = 40000000;
inline constexpr int kThumbnailWidth = 360;
inline constexpr int kThumbnailHeight = 240;

// The record with this id from transcriptions.json.
Result<config::TranscriptionRecord> load_history_record(transcription_storage::History& history,
                                                        const std::filesystem::path& config_dir,
                                                        std::string_view record_id);

// nullopt when the record has no output summary.
Result<std::optional<TranscriptionOutputDetail>> detail_sync(transcription_storage::History& history,
                                                             const std::filesystem::path& config_dir,
                                                             std::string_view record_id);
std::vector<OutputAttachmentDetail> attachment_details(const std::filesystem::path& config_dir,
                                                       std::string_view record_id,
                                                       const std::vector<StoredOutputAttachment>& attachments);

// `variant` is "original" or "thumbnail" (a PNG within 360 x 240). The
// caller holds one of the history's preview_permits() while it runs.
Result<OutputAssetData> preview_asset_sync(transcription_storage::History& history,
                                           const std::filesystem::path& config_dir, std::string_view record_id,
                                           std::string_view asset_id, std::string_view variant);

// The absolute path of the attachment's file, verified against the manifest.
Result<std::filesystem::path> reveal_asset_path_sync(transcription_storage::History& history,
                                                     const std::filesystem::path& config_dir,
                                                     std::string_view record_id, std::string_view asset_id);
Result<std::filesystem::path> verified_attachment_path(const std::filesystem::path& config_dir,
                                                       std::string_view record_id,
                                                       const StoredOutputAttachment& attachment);

}  // namespace transcription_output
