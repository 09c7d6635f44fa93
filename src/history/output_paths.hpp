#pragma once
// The path rules and checks that the writers and readers of stored outputs
// share: ids from outside, a record's output directory, private directories
// and files, stored copies that must not leave their record's directory, paths
// inside the generated-image directory, the manifest read, file digests, and
// the knowledge assets that outputs refer to.
//
// "Real directory" and "regular file" are judged on the entry's own metadata:
// a link is neither. Everything here is synchronous file work without a lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "history/output_format.hpp"

namespace transcription_output {

inline constexpr std::string_view kOutputsDir = "history_outputs";
inline constexpr std::string_view kStagingDir = ".staging";
inline constexpr std::string_view kManifestFileName = "manifest.json";
// Where the local Codex runtime saves the images it generates.
inline constexpr std::string_view kGeneratedImagesDir = "tmp/codex-generated-images";

inline constexpr std::size_t kMaxAttachments = 10;
inline constexpr std::uint64_t kMaxManifestBytes = 1048576;
inline constexpr std::uint64_t kMaxGeneratedCopyBytes = 26214400;
inline constexpr std::uint64_t kMaxHashedKnowledgeBytes = 10485760;
inline constexpr std::size_t kMaxGeneratedPathBytes = 1024;
inline constexpr std::size_t kMaxStoredFileNameBytes = 255;
inline constexpr std::size_t kMaxIdLength = 128;

// 1 to 128 characters of ASCII letters, digits, "_" and "-".
bool is_valid_id(std::string_view id);
// "Invalid {} id" with `what` ("record" or "asset") when the id breaks the rule.
Status check_id(std::string_view id, std::string_view what);

std::filesystem::path outputs_root(const std::filesystem::path& config_dir);
std::filesystem::path generated_image_dir(const std::filesystem::path& config_dir);
// history_outputs/<record id>; nothing on disk is consulted.
Result<std::filesystem::path> record_output_dir(const std::filesystem::path& config_dir, std::string_view record_id);

bool is_real_dir(const std::filesystem::path& path);
bool is_real_file(const std::filesystem::path& path);
// Follows links; any error while asking counts as not existing.
bool path_exists(const std::filesystem::path& path);

// A directory that this history manages, as its operations judge it before
// they touch it: false when nothing is there; an error when its own metadata
// cannot be read ("Failed to inspect {}: {}" with `what`) or when it is not a
// real directory (`not_real`).
struct ManagedDir {
  std::string_view what;
  std::string_view not_real;
};
inline constexpr ManagedDir kRecordOutputDir{"output history", "Output history path is not a real directory"};
inline constexpr ManagedDir kOutputsRootDir{"output history directory", "Output history root is not a real directory"};
inline constexpr ManagedDir kGeneratedImageDir{"generated image directory",
                                               "Generated image directory is not a real directory"};
Result<bool> real_dir_present(const std::filesystem::path& path, const ManagedDir& kind);

// Creates the directory (and missing parents) and makes it 0700.
Status ensure_private_dir(const std::filesystem::path& path);
// Makes the file 0600.
Status protect_file(const std::filesystem::path& path);

// A stored file that could not be reached: `missing` when nothing is there,
// told by the file system's answer, not by the message.
struct LookupFailure {
  bool missing = false;
  std::string message;
};
template <class T>
using Lookup = std::expected<T, LookupFailure>;

// The resolved path of a generated copy inside its record's output directory;
// missing when no file is there.
Lookup<std::filesystem::path> resolve_stored_copy(const std::filesystem::path& config_dir, std::string_view record_id,
                                                  std::string_view asset_id, std::string_view file_name);
// 1 to 1024 bytes, relative, plain names only.
bool validate_generated_path(const std::filesystem::path& relative);

// The record's manifest; nullopt when the record has no output directory.
Result<std::optional<StoredOutputManifest>> read_stored_manifest(const std::filesystem::path& config_dir,
                                                                 std::string_view record_id);
// Parses a manifest's text ("Failed to parse output history manifest: {}").
Result<StoredOutputManifest> parse_manifest(std::string_view text);

// Streams the file (opened without following a link) in 64 KiB chunks.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);
std::string hash_bytes_sha256(std::span<const unsigned char> bytes);

// --- knowledge assets ---

inline constexpr std::string_view kKnowledgeAttachmentMissing = "Knowledge attachment does not exist";

struct KnowledgeAsset {
  std::filesystem::path path;  // absolute
  std::uint64_t size_bytes = 0;
  std::string mime_type;
  std::string kind;  // "image", "video", "audio", "document" or "file"
};

// Resolves a knowledge asset's relative path as notes refer to it, in the
// memory tree of `config_dir`; kKnowledgeAttachmentMissing, missing, when no
// file is there.
Lookup<KnowledgeAsset> resolve_knowledge_asset(const std::filesystem::path& config_dir,
                                               const std::string& relative_path);

}  // namespace transcription_output
