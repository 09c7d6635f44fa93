// The chunked upload of knowledge attachments: begin, append, commit, abort.
#include <fcntl.h>
#include <fmt/core.h>
#include <sodium.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/percent_encoding.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"
#include "memory/assets.hpp"
#include "memory/assets_detail.hpp"
#include "rt/mutex.hpp"

namespace memory::assets {

namespace {

using detail::EntryType;

constexpr std::string_view kPartExtension = "part";
constexpr std::string_view kMetadataExtension = "json";
constexpr int kIdAttempts = 8;
constexpr std::uint64_t kMaxNameNumber = 4'294'967'295;

struct UploadMetadata {
  std::string upload_id;
  std::string file_name;
  std::optional<std::string> media_type;
  std::uint64_t total_bytes = 0;
};

std::string encode_metadata(const UploadMetadata& m) {
  nlohmann::ordered_json doc = {{"uploadId", m.upload_id},
                                {"fileName", m.file_name},
                                {"mediaType", m.media_type ? nlohmann::ordered_json(*m.media_type) : nullptr},
                                {"totalBytes", m.total_bytes}};
  return doc.dump();
}

std::optional<UploadMetadata> decode_metadata(const std::string& text) {
  auto read = json_input::parse(text, json_input::crash_cut(json_input::kStateFile));
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json& doc = *read;
  auto id = doc.find("uploadId");
  auto name = doc.find("fileName");
  auto type = doc.find("mediaType");
  auto total = doc.find("totalBytes");
  if (id == doc.end() || !id->is_string() || name == doc.end() || !name->is_string() || total == doc.end() ||
      !total->is_number_unsigned()) {
    return std::nullopt;
  }
  UploadMetadata m{id->get<std::string>(), name->get<std::string>(), std::nullopt, total->get<std::uint64_t>()};
  if (type != doc.end() && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    m.media_type = type->get<std::string>();
  }
  // The name becomes a path in the assets folder: one plain component only.
  if (m.file_name.empty() || m.file_name == "." || m.file_name == ".." ||
      m.file_name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return m;
}

bool is_canonical_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether the text reads as a UUID in any of the usual spellings: hyphenated
// or simple, either case, optionally in braces or with the "urn:uuid:" prefix.
bool parses_as_uuid(std::string_view id) {
  if (id.starts_with("urn:uuid:")) id.remove_prefix(9);
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
  std::string lower = config::text::ascii_lower(id);
  if (lower.size() == 36) return is_canonical_uuid(lower);
  if (lower.size() != 32) return false;
  return lower.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_media_type_valid(const std::optional<std::string>& media_type) {
  if (!media_type) return true;
  return media_type->size() <= kMaxMediaTypeBytes && !detail::has_control(*media_type);
}

std::string_view pasted_image_extension(const std::optional<std::string>& media_type) {
  if (!media_type) return "png";
  std::string_view type = config::text::trim(std::string_view(*media_type).substr(0, media_type->find(';')));
  if (type == "image/gif") return "gif";
  if (type == "image/bmp") return "bmp";
  if (type == "image/jpeg") return "jpg";
  if (type == "image/webp") return "webp";
  return "png";
}

bool is_generic_pasted_name(std::string_view file_name) {
  std::string name = config::text::ascii_lower(config::text::trim(file_name));
  return name.empty() || name == "image" || name == "image.png" || name == "clipboard" || name == "clipboard.png" ||
         name == "pasted-image.png";
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}-{:03}", buf, ms % 1000);
}

// Strict RFC 4648 base64: padding required, canonical, no white space.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

struct Upload {
  UploadFilePaths paths;
  UploadMetadata metadata;
  std::uint64_t received = 0;
};

// Reads both staging files of a valid id. Every failure removes them.
Result<Upload> read_upload(const UploadFilePaths& paths, const std::string& id) {
  auto failed = [&](std::string message) -> Result<Upload> {
    remove_upload_files(paths);
    return fail(std::move(message));
  };
  auto meta_entry = detail::inspect_no_follow(paths.metadata);
  if (!meta_entry || meta_entry->type == EntryType::Missing) return failed("Attachment upload does not exist");
  if (meta_entry->type != EntryType::Regular) return failed("Attachment upload metadata is not a regular file");
  auto text = detail::read_head(paths.metadata, static_cast<std::size_t>(meta_entry->st.st_size) + 1);
  if (!text) return failed(fmt::format("Failed to read attachment upload: {}", text.error()));
  auto metadata = decode_metadata(*text);
  if (!metadata) return failed("Attachment upload metadata is invalid");
  if (metadata->upload_id != id) return failed("Attachment upload metadata does not match the request");
  auto part_entry = detail::inspect_no_follow(paths.part);
  if (!part_entry || part_entry->type == EntryType::Missing) return failed("Attachment upload does not exist");
  if (part_entry->type != EntryType::Regular) return failed("Attachment upload payload is not a regular file");
  return Upload{paths, std::move(*metadata), static_cast<std::uint64_t>(part_entry->st.st_size)};
}

// Staged uploads untouched for a day are abandoned. An upload is aged by the
// newest of its two files, so one that still receives chunks is never removed
// because its metadata file is old.
void remove_stale_uploads(const std::filesystem::path& staging) {
  auto now = std::chrono::system_clock::now();
  struct Group {
    std::vector<std::filesystem::path> files;
    bool active = false;
  };
  std::map<std::string, Group> uploads;
  std::error_code ec;
  std::filesystem::directory_iterator it(staging, ec);
  if (ec) {
    logging::warn("[KnowledgeAsset] Failed to clean stale upload sessions");
    return;
  }
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!unicode_text::is_valid_utf8(name)) continue;
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    std::string id = name.substr(0, dot);
    if ((ext != kPartExtension && ext != kMetadataExtension) || !validate_upload_id(id)) continue;
    auto entry = detail::inspect_no_follow(it->path());
    if (!entry || entry->type != EntryType::Regular) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(entry->st.st_mtim.tv_sec) + std::chrono::nanoseconds(entry->st.st_mtim.tv_nsec)));
    Group& group = uploads[id];
    if (modified > now || now - modified < std::chrono::seconds(kStaleUploadSeconds)) {
      group.active = true;
    } else {
      group.files.push_back(it->path());
    }
  }
  for (const auto& [id, group] : uploads) {
    if (group.active) continue;
    for (const auto& file : group.files) std::filesystem::remove(file, ec);
  }
}

Status append_bytes(const std::filesystem::path& part, std::string_view bytes) {
  int fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(detail::errno_text(errno));
  Status written = fs_util::write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = fail(detail::errno_text(errno));
  return written;
}

Status sync_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(detail::errno_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(detail::errno_text(err));
  return {};
}

}  // namespace

std::optional<KnowledgeAssetUploadSource> parse_upload_source(std::string_view text) {
  if (text == "paste") return KnowledgeAssetUploadSource::Paste;
  if (text == "drop") return KnowledgeAssetUploadSource::Drop;
  return std::nullopt;
}

std::filesystem::path upload_staging_dir(const std::filesystem::path& root) {
  return root / "memory" / ".system" / "knowledge-asset-imports";
}

Result<std::string> validate_upload_id(std::string_view id) {
  if (!parses_as_uuid(id)) return fail("Invalid attachment upload id");
  if (!is_canonical_uuid(id)) return fail("Attachment upload id is not canonical");
  return std::string(id);
}

Result<UploadFilePaths> upload_file_paths(const std::filesystem::path& root, std::string_view id) {
  auto valid = validate_upload_id(id);
  if (!valid) return fail(valid.error());
  std::filesystem::path dir = upload_staging_dir(root);
  return UploadFilePaths{dir / fmt::format("{}.{}", *valid, kPartExtension),
                         dir / fmt::format("{}.{}", *valid, kMetadataExtension)};
}

bool remove_upload_files(const UploadFilePaths& paths) {
  bool part_removed = false;
  for (const auto* path : {&paths.part, &paths.metadata}) {
    if (::unlink(path->c_str()) == 0) {
      if (path == &paths.part) part_removed = true;
    } else if (errno != ENOENT) {
      logging::warn("[KnowledgeAsset] Failed to remove a private upload temp file");
    }
  }
  return part_removed;
}

std::string choose_upload_file_name(std::string_view file_name, const std::optional<std::string>& media_type,
                                    std::optional<KnowledgeAssetUploadSource> source,
                                    std::chrono::system_clock::time_point now) {
  std::string name(file_name);
  if (source == KnowledgeAssetUploadSource::Paste && is_generic_pasted_name(file_name)) {
    name = fmt::format("image-{}.{}", utc_stamp(now), pasted_image_extension(media_type));
  }
  name = storage::make_safe_file_name(name, "file");
  // An escape left in a stored name would decode to another name in a link.
  for (std::size_t i = 0; i + 2 < name.size(); ++i) {
    if (name[i] == '%' && percent_encoding::has_escape(std::string_view(name).substr(i, 3))) name[i] = '_';
  }
  return name;
}

Result<KnowledgeAssetUploadStart> begin_knowledge_asset_upload(Uploads& uploads, const std::filesystem::path& root,
                                                               const BeginKnowledgeAssetUploadRequest& request) {
  rt::MutexLock lock(uploads.lock());
  if (request.total_bytes == 0) return fail("Attachment is empty");
  if (request.total_bytes > kMaxAssetBytes) return fail(fmt::format("Attachment exceeds the {} byte limit", kMaxAssetBytes));
  if (!is_media_type_valid(request.media_type)) return fail("Attachment media type is invalid");
  std::filesystem::path staging = upload_staging_dir(root);
  if (auto ready = ensure_managed_directory(staging); !ready) return fail(ready.error());
  remove_stale_uploads(staging);
  if (auto ready = ensure_managed_directory(knowledge_assets_dir(root)); !ready) return fail(ready.error());
  std::string file_name =
      choose_upload_file_name(request.file_name, request.media_type, request.source, std::chrono::system_clock::now());

  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string id = random_id::uuid_v4();
    auto paths = upload_file_paths(root, id);
    if (!paths) return fail(fmt::format("Failed to begin attachment upload: {}", paths.error()));
    int fd = ::open(paths->part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fs_util::kPrivateFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("Failed to begin attachment upload: {}", detail::errno_text(errno)));
    }
    ::close(fd);
    std::string metadata = encode_metadata({id, file_name, request.media_type, request.total_bytes});
    auto written = storage::write_new_file(root, paths->metadata, metadata);
    if (!written || !*written) {
      remove_upload_files(*paths);
      if (written) continue;
      return fail(fmt::format("Failed to begin attachment upload: {}", written.error()));
    }
    return KnowledgeAssetUploadStart{id, 0, kMaxChunkBytes};
  }
  return fail("Failed to allocate a unique attachment upload id");
}

Result<KnowledgeAssetUploadProgress> append_knowledge_asset_upload_chunk(
    Uploads& uploads, const std::filesystem::path& root, const AppendKnowledgeAssetChunkRequest& request) {
  rt::MutexLock lock(uploads.lock());
  auto paths = upload_file_paths(root, request.upload_id);
  if (!paths) return fail(paths.error());
  auto upload = read_upload(*paths, request.upload_id);
  if (!upload) return fail(upload.error());
  if (request.offset != upload->received) {
    return fail(fmt::format("Attachment chunk offset mismatch: expected {}, received {}", upload->received,
                            request.offset));
  }
  auto discard = [&](std::string message) -> Result<KnowledgeAssetUploadProgress> {
    remove_upload_files(*paths);
    return fail(std::move(message));
  };
  if (request.chunk_base64.size() > kMaxChunkTextChars) return discard("Attachment chunk exceeds the chunk size limit");
  auto bytes = decode_base64(request.chunk_base64);
  if (!bytes) return discard("Attachment chunk is not valid base64");
  if (bytes->empty() || bytes->size() > kMaxChunkBytes) return discard("Attachment chunk has an invalid size");
  std::uint64_t end = request.offset + bytes->size();
  if (end < request.offset) return discard("Attachment size overflow");
  if (end > upload->metadata.total_bytes || end > kMaxAssetBytes) return discard("Attachment chunks exceed the declared size");
  if (auto appended = append_bytes(paths->part, *bytes); !appended) {
    return discard(fmt::format("Failed to append attachment chunk: {}", appended.error()));
  }
  return KnowledgeAssetUploadProgress{request.upload_id, end, end == upload->metadata.total_bytes};
}

Result<KnowledgeAsset> commit_knowledge_asset_upload(Uploads& uploads, const std::filesystem::path& root,
                                                     std::string_view upload_id) {
  rt::MutexLock lock(uploads.lock());
  auto paths = upload_file_paths(root, upload_id);
  if (!paths) return fail(paths.error());
  auto upload = read_upload(*paths, std::string(upload_id));
  if (!upload) return fail(upload.error());
  auto discard = [&](std::string message) -> Result<KnowledgeAsset> {
    remove_upload_files(*paths);
    return fail(std::move(message));
  };
  if (upload->received != upload->metadata.total_bytes) {
    return discard(fmt::format("Attachment upload is incomplete: expected {} bytes, received {}",
                               upload->metadata.total_bytes, upload->received));
  }
  if (upload->received > kMaxAssetBytes) return discard("Attachment exceeds the size limit");
  if (auto synced = sync_file(paths->part); !synced) {
    return discard(fmt::format("Failed to flush attachment upload: {}", synced.error()));
  }
  auto media_type = detect_attachment_media_type(paths->part, upload->metadata.file_name);
  if (!media_type) return discard(media_type.error());
  KnowledgeAssetKind kind = asset_kind_for_media_type(*media_type);
  std::filesystem::path assets = knowledge_assets_dir(root);
  if (auto ready = ensure_managed_directory(assets); !ready) return discard(ready.error());
  auto published = storage::place_without_overwrite(
      assets, upload->metadata.file_name,
      [&](const std::filesystem::path& target) { return ::link(paths->part.c_str(), target.c_str()) == 0 ? 0 : errno; },
      kMaxNameNumber);
  if (!published) {
    if (published.error() == EEXIST) return discard("Too many attachment filename collisions");
    return discard(fmt::format("Failed to publish attachment without overwrite: {}", detail::errno_text(published.error())));
  }
  (void)fs_util::sync_dir(assets);
  remove_upload_files(*paths);
  if (!unicode_text::is_valid_utf8(*published)) return fail("Published attachment filename is not valid UTF-8");
  return build_knowledge_asset(*published, *media_type, kind, upload->received, true);
}

Result<KnowledgeAssetUploadAbort> abort_knowledge_asset_upload(Uploads& uploads, const std::filesystem::path& root,
                                                               std::string_view upload_id) {
  rt::MutexLock lock(uploads.lock());
  auto paths = upload_file_paths(root, upload_id);
  if (!paths) return fail(paths.error());
  return KnowledgeAssetUploadAbort{std::string(upload_id), remove_upload_files(*paths)};
}

}  // namespace memory::assets
