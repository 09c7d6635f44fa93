#include "history/output_paths.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "memory/assets.hpp"

namespace transcription_output {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Control characters in UTF-8 text; invalid bytes count as control too.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (is_control(b)) return true;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status check_id(std::string_view id, std::string_view what) {
  if (!is_valid_id(id)) return fail(fmt::format("Invalid {} id", what));
  return {};
}

std::filesystem::path outputs_root(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kOutputsDir);
}

std::filesystem::path generated_image_dir(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kGeneratedImagesDir);
}

Result<std::filesystem::path> record_output_dir(const std::filesystem::path& config_dir, std::string_view record_id) {
  if (auto ok = check_id(record_id, "record"); !ok) return fail(ok.error());
  return outputs_root(config_dir) / std::string(record_id);
}

bool is_real_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool> real_dir_present(const std::filesystem::path& path, const ManagedDir& kind) {
  if (!path_exists(path)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(fmt::format("Failed to inspect {}: {}", kind.what, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kind.not_real));
  return true;
}

Status ensure_private_dir(const std::filesystem::path& path) {
  if (auto made = fs_util::make_dirs(path, fs_util::kPrivateDirMode); !made) {
    return fail(fmt::format("Failed to create output history directory: {}", made.error()));
  }
  if (::chmod(path.c_str(), fs_util::kPrivateDirMode) != 0) {
    return fail(fmt::format("Failed to protect output history directory: {}", errno_text(errno)));
  }
  return {};
}

Status protect_file(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), fs_util::kPrivateFileMode) != 0) {
    return fail(fmt::format("Failed to protect output history file: {}", errno_text(errno)));
  }
  return {};
}

Lookup<std::filesystem::path> resolve_stored_copy(const std::filesystem::path& config_dir, std::string_view record_id,
                                                  std::string_view asset_id, std::string_view file_name) {
  auto fail = [](std::string message) { return std::unexpected(LookupFailure{false, std::move(message)}); };
  if (auto ok = check_id(asset_id, "asset"); !ok) return fail(ok.error());
  if (file_name.empty() || file_name.size() > kMaxStoredFileNameBytes || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string_view::npos || file_name.find('\\') != std::string_view::npos ||
      has_control_character(file_name)) {
    return fail("Invalid stored output file name");
  }
  if (!file_name.starts_with(fmt::format("{}.", asset_id))) return fail("Stored output file does not match its asset id");
  auto dir = record_output_dir(config_dir, record_id);
  if (!dir) return fail(dir.error());
  std::filesystem::path file = *dir / std::string(file_name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // Only an entry that is not there is missing; one we may not look at is unavailable.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(LookupFailure{true, "Stored output file is missing"});
    return fail(fmt::format("Stored output file cannot be inspected: {}", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail("Stored output file is not a regular file");
  std::error_code ec;
  auto resolved_dir = std::filesystem::canonical(*dir, ec);
  if (ec) return fail(fmt::format("Failed to resolve output history directory: {}", ec.message()));
  auto resolved_file = std::filesystem::canonical(file, ec);
  if (ec) return fail(fmt::format("Failed to resolve stored output file: {}", ec.message()));
  if (resolved_file.parent_path() != resolved_dir) return fail("Stored output file resolves outside its record");
  return resolved_file;
}

bool validate_generated_path(const std::filesystem::path& relative) {
  std::string text = relative.string();
  if (text.empty() || text.size() > kMaxGeneratedPathBytes) return false;
  return fs_util::plain_names(relative).has_value();
}

Result<StoredOutputManifest> parse_manifest(std::string_view text) {
  auto manifest = config::record::from_text<StoredOutputManifest>(text);
  if (!manifest) return fail(fmt::format("Failed to parse output history manifest: {}", manifest.error()));
  return manifest;
}

Result<std::optional<StoredOutputManifest>> read_stored_manifest(const std::filesystem::path& config_dir,
                                                                 std::string_view record_id) {
  auto dir = record_output_dir(config_dir, record_id);
  if (!dir) return fail(dir.error());
  auto present = real_dir_present(*dir, kRecordOutputDir);
  if (!present) return fail(present.error());
  if (!*present) return std::optional<StoredOutputManifest>();
  struct stat st {};
  std::filesystem::path manifest_path = *dir / std::string(kManifestFileName);
  if (::lstat(manifest_path.c_str(), &st) != 0) return fail("Output history manifest is missing");
  auto size_ok = [](const struct stat& s) {
    return S_ISREG(s.st_mode) && s.st_size >= 1 && static_cast<std::uint64_t>(s.st_size) <= kMaxManifestBytes;
  };
  if (!size_ok(st)) return fail("Output history manifest is invalid");
  // The descriptor is checked again: what is read is what was judged.
  fs_util::UniqueFd fd(::open(manifest_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("Failed to read output history manifest: {}", errno_text(errno)));
  if (::fstat(fd.get(), &st) != 0 || !size_ok(st)) return fail("Output history manifest is invalid");
  auto text = fs_util::read_all(fd.get());
  if (!text) return fail(fmt::format("Failed to read output history manifest: {}", text.error()));
  if (text->size() > kMaxManifestBytes) return fail("Output history manifest is invalid");
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail(manifest.error());
  if (manifest->schema_version != kManifestSchemaVersion || manifest->record_id != record_id) {
    return fail("Output history manifest does not belong to this record");
  }
  if (manifest->attachments.size() > kMaxAttachments) return fail("Output history contains too many attachments");
  return std::optional<StoredOutputManifest>(std::move(*manifest));
}

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  // No link is followed and nothing but a regular file is read, so a FIFO or
  // a swapped-in link cannot stand in for the file that was checked.
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("Failed to open output attachment: {}", errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("Failed to open output attachment: {}", errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Failed to open output attachment: {}", errno_text(EINVAL)));
  digest::Sha256 sha;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Failed to hash output attachment: {}", errno_text(errno)));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

std::string hash_bytes_sha256(std::span<const unsigned char> bytes) { return digest::sha256_hex(bytes); }

Lookup<KnowledgeAsset> resolve_knowledge_asset(const std::filesystem::path& config_dir,
                                               const std::string& relative_path) {
  auto where = memory::assets::resolve_managed_asset_path(config_dir, relative_path);
  if (!where) return std::unexpected(LookupFailure{false, std::move(where.error())});
  if (!*where) return std::unexpected(LookupFailure{true, std::string(kKnowledgeAttachmentMissing)});
  auto found = memory::assets::inspect_knowledge_asset(**where);
  if (!found) return std::unexpected(LookupFailure{false, std::move(found.error())});
  return KnowledgeAsset{found->path, found->asset.size, found->asset.media_type,
                        std::string(memory::assets::serialize_knowledge_asset_kind(found->asset.kind))};
}

}  // namespace transcription_output
