#pragma once
// Attachments of knowledge notes: the store in `memory/knowledge/assets`
// (and the older `memory/knowledge/.assets`), note references to it
// ("./assets/" plus the percent-encoded file name), the chunked upload through
// `memory/.system/knowledge-asset-imports`, the projection of notes for a
// language model, and the move of attachments of the older layout.
//
// Every operation takes the configuration directory as `root`, does blocking
// file work (callers run it on the blocking pool) and reads no configuration.
// Files are created 0600 in 0700 folders, written through a temporary file
// and published under a name that never replaces an existing file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "memory/storage.hpp"
#include "rt/mutex.hpp"

namespace memory::assets {

inline constexpr std::uint64_t kMaxAssetBytes = 536'870'912;    // 512 MiB
inline constexpr std::uint64_t kMaxChunkBytes = 4'194'304;      // 4 MiB decoded
inline constexpr std::size_t kMaxChunkTextChars = 5'592'412;    // base64 of a full chunk
inline constexpr std::size_t kMaxMediaTypeBytes = 128;
inline constexpr std::uint64_t kMaxPreviewBytes = 10'485'760;   // 10 MiB
inline constexpr std::uint64_t kMaxPreviewPixels = 40'000'000;
inline constexpr std::size_t kDetectionBytes = 512;
inline constexpr std::int64_t kStaleUploadSeconds = 86'400;

// --- the store ---

enum class KnowledgeAssetKind { Image, Video, Audio, Document, File };

// "image", "video", "audio", "document", "file".
std::string_view serialize_knowledge_asset_kind(KnowledgeAssetKind kind);

struct KnowledgeAsset {
  std::string display_name;   // the file name on disk
  std::string relative_path;  // "./assets/" (or "./.assets/") + percent-encoded name
  std::string media_type;
  std::string markdown;  // the link a note inserts
  std::uint64_t size = 0;
  KnowledgeAssetKind kind = KnowledgeAssetKind::File;

  bool operator==(const KnowledgeAsset&) const = default;
};

struct ResolvedKnowledgeAsset {
  std::filesystem::path path;  // canonical
  KnowledgeAsset asset;
};

struct ManagedReference {
  std::string file_name;  // decoded
  bool legacy = false;    // written with "./.assets/"
};

struct ManagedAssetPath {
  std::filesystem::path path;  // canonical
  std::string file_name;
  bool legacy = false;  // found in the older folder
};

std::filesystem::path knowledge_assets_dir(const std::filesystem::path& root);
std::filesystem::path legacy_knowledge_assets_dir(const std::filesystem::path& root);

// Component by component, without touching the disk or resolving "..".
bool is_managed_knowledge_asset_path(const std::filesystem::path& root, const std::filesystem::path& path);
// Starts with "./assets/" or "./.assets/", byte for byte.
bool is_managed_asset_reference(std::string_view text);
// ASCII letters, digits and "-._~" stay; every other byte becomes "%XX".
std::string percent_encode_asset_name(std::string_view name);

Result<ManagedReference> parse_managed_asset_reference(std::string_view text);
// Nothing when no candidate folder holds the file. No link is followed, in
// the folders below `root` or at the file, and the result lies under `root`.
Result<std::optional<ManagedAssetPath>> resolve_managed_asset_path(const std::filesystem::path& root,
                                                                   std::string_view reference);
Result<ResolvedKnowledgeAsset> resolve_knowledge_asset(const std::filesystem::path& root, std::string_view reference);
// The asset at a path `resolve_managed_asset_path` found.
Result<ResolvedKnowledgeAsset> inspect_knowledge_asset(const ManagedAssetPath& file);

// From at most 512 leading bytes, then the extension of `file_name`.
Result<std::string> detect_attachment_media_type(const std::filesystem::path& path, std::string_view file_name);
// The extension table (used for zip containers).
std::string media_type_for_extension(std::string_view file_name);
KnowledgeAssetKind asset_kind_for_media_type(std::string_view media_type);

// "![label](path)" for an image when `image_form`, else "[label](path)"; "["
// and "]" in the label are escaped.
std::string asset_markdown_link(std::string_view display_name, std::string_view relative_path, KnowledgeAssetKind kind,
                                bool image_form);
KnowledgeAsset build_knowledge_asset(std::string_view display_name, std::string_view media_type,
                                     KnowledgeAssetKind kind, std::uint64_t size, bool image_form);

using storage::split_file_extension;
using storage::SplitName;

// "photo (2).png", "README (2)", "archive.tar (2).gz".
inline std::string numbered_asset_file_name(std::string_view name, std::uint64_t n) {
  return storage::numbered_file_name(name, n);
}

// Creates the folder and missing parents (0700) and requires a real directory.
Status ensure_managed_directory(const std::filesystem::path& dir);

struct PreviewDataUrl {
  std::string data_url;  // "data:<type>;base64,<bytes>"
  std::string media_type;
  std::uint64_t size = 0;
};

Result<PreviewDataUrl> get_knowledge_asset_preview_data_url(const std::filesystem::path& root,
                                                            std::string_view reference);

// --- the chunked upload ---

enum class KnowledgeAssetUploadSource { Paste, Drop };
std::optional<KnowledgeAssetUploadSource> parse_upload_source(std::string_view text);

struct BeginKnowledgeAssetUploadRequest {
  std::string file_name;
  std::optional<std::string> media_type;
  std::uint64_t total_bytes = 0;
  std::optional<KnowledgeAssetUploadSource> source;
};

struct KnowledgeAssetUploadStart {
  std::string upload_id;
  std::uint64_t next_offset = 0;
  std::uint64_t max_chunk_bytes = kMaxChunkBytes;
};

struct AppendKnowledgeAssetChunkRequest {
  std::string upload_id;
  std::string chunk_base64;
  std::uint64_t offset = 0;
};

struct KnowledgeAssetUploadProgress {
  std::string upload_id;
  std::uint64_t next_offset = 0;
  bool complete = false;
};

struct KnowledgeAssetUploadAbort {
  std::string upload_id;
  bool part_removed = false;
};

struct UploadFilePaths {
  std::filesystem::path part;
  std::filesystem::path metadata;
};

std::filesystem::path upload_staging_dir(const std::filesystem::path& root);
// The id itself when it is a lower-case hyphenated UUID; else "Invalid
// attachment upload id" or "Attachment upload id is not canonical".
Result<std::string> validate_upload_id(std::string_view id);
Result<UploadFilePaths> upload_file_paths(const std::filesystem::path& root, std::string_view id);
// Removes the payload, then the metadata; a missing file is no failure.
// True when the payload was removed.
bool remove_upload_files(const UploadFilePaths& paths);

// The stored name for an upload: a generic pasted name becomes
// "image-<UTC time>.<ext>", then the name is made safe for every desktop.
std::string choose_upload_file_name(std::string_view file_name, const std::optional<std::string>& media_type,
                                    std::optional<KnowledgeAssetUploadSource> source,
                                    std::chrono::system_clock::time_point now);

// The chunked uploads of one program: their lock serialises every begin,
// append, commit and abort, the sweep of stale uploads included. The program
// makes one for the upload commands; a test makes its own. Thread-safe.
class Uploads {
 public:
  rt::Mutex& lock() { return lock_; }

 private:
  rt::Mutex lock_;
};

// All four run under the lock of `uploads`.
Result<KnowledgeAssetUploadStart> begin_knowledge_asset_upload(Uploads& uploads, const std::filesystem::path& root,
                                                               const BeginKnowledgeAssetUploadRequest& request);
Result<KnowledgeAssetUploadProgress> append_knowledge_asset_upload_chunk(
    Uploads& uploads, const std::filesystem::path& root, const AppendKnowledgeAssetChunkRequest& request);
Result<KnowledgeAsset> commit_knowledge_asset_upload(Uploads& uploads, const std::filesystem::path& root,
                                                     std::string_view upload_id);
Result<KnowledgeAssetUploadAbort> abort_knowledge_asset_upload(Uploads& uploads, const std::filesystem::path& root,
                                                               std::string_view upload_id);

// --- notes for the model ---

// The note as a model may see it: reduced Markdown, no raw HTML, and every
// reference to a local file, a data or script address or a non-web scheme
// replaced by "[引用已隐藏]". Pure and thread-safe.
std::string project_knowledge_markdown_for_model(std::string_view markdown);
// Compiles the patterns the projection hides references with, which the first
// projection would otherwise compile (with the JIT) on its way.
void prepare_projection();

struct KnowledgeNoteWithAssets {
  std::string location;  // "memory/knowledge/<file name>"
  std::string content;   // the projected body
  std::vector<KnowledgeAsset> attachments;
  std::vector<std::string> warnings;
};

// How a note's file is read once its location is checked: by default as the
// memory tree reads its files; the agent's tools pass their read policy's.
using NoteReader = std::function<Result<std::string>(const std::filesystem::path& note)>;

Result<KnowledgeNoteWithAssets> read_knowledge_note_with_assets(const std::filesystem::path& root,
                                                                std::string_view location,
                                                                const NoteReader& read = {});

// --- the older layout ---

struct LegacyAttachmentMigrationReport {
  std::uint64_t moved_files = 0;
  std::uint64_t updated_notes = 0;
  std::uint64_t remaining_entries = 0;

  bool operator==(const LegacyAttachmentMigrationReport&) const = default;
};

Result<LegacyAttachmentMigrationReport> migrate_legacy_knowledge_attachments(const std::filesystem::path& root);
// Copies one file to `target` (never replacing anything there) and removes the original.
Status publish_migrated_knowledge_attachment(const std::filesystem::path& legacy, const std::filesystem::path& target);

}  // namespace memory::assets
