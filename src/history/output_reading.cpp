#include "history/output_reading.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/image_sniff.hpp"
#include "history/output_image.hpp"
#include "history/output_paths.hpp"
#include "history/transcription_store.hpp"

namespace transcription_output {

namespace {

constexpr std::array<std::string_view, 5> kPreviewableTypes = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                               "image/bmp"};
constexpr std::string_view kHistoryUnavailable = "Output history is unavailable";
constexpr std::string_view kOriginalChanged = "The original output attachment has changed";
constexpr std::string_view kNotRetainedMessage = "The original output attachment was not retained";
constexpr std::string_view kAttachmentUnavailable = "Output attachment is unavailable";

bool previewable_type(std::string_view media_type) {
  for (auto t : kPreviewableTypes) {
    if (t == media_type) return true;
  }
  return false;
}

bool previewable(const StoredOutputAttachment& a) {
  return a.kind == "image" && previewable_type(a.media_type) && a.size_bytes <= kMaxPreviewBytes;
}

bool matches(const KnowledgeAsset& asset, const StoredOutputAttachment& a) {
  return asset.size_bytes == a.size_bytes && asset.mime_type == a.media_type && asset.kind == a.kind;
}

std::string_view availability_of(const std::filesystem::path& config_dir, std::string_view record_id,
                                 const StoredOutputAttachment& a) {
  auto digest_state = [](const std::filesystem::path& file, const std::string& expected) -> std::string_view {
    auto sha = hash_file_sha256(file);
    if (!sha) return kUnavailable;
    return *sha == expected ? kAvailable : kChanged;
  };
  if (const auto* ref = std::get_if<KnowledgeReference>(&a.storage.value)) {
    auto asset = resolve_knowledge_asset(config_dir, ref->relative_path);
    if (!asset) return asset.error().missing ? kMissing : kUnavailable;
    if (!matches(*asset, a)) return kChanged;
    if (!ref->sha256) return kAvailableUnverified;
    return digest_state(asset->path, *ref->sha256);
  }
  if (const auto* copy = std::get_if<GeneratedCopy>(&a.storage.value)) {
    auto file = resolve_stored_copy(config_dir, record_id, a.asset_id, copy->file_name);
    if (!file) return file.error().missing ? kMissing : kUnavailable;
    return digest_state(*file, copy->sha256);
  }
  return kNotRetained;
}

// The record's manifest when its summary says a stored output exists.
Result<StoredOutputManifest> available_manifest(transcription_storage::History& history,
                                                const std::filesystem::path& config_dir, std::string_view record_id) {
  auto record = load_history_record(history, config_dir, record_id);
  if (!record) return fail(record.error());
  if (!record->output_summary || record->output_summary->detail_state != kDetailAvailable) {
    return fail(std::string(kHistoryUnavailable));
  }
  auto manifest = read_stored_manifest(config_dir, record_id);
  if (!manifest) return fail(manifest.error());
  if (!*manifest) return fail(std::string(kHistoryUnavailable));
  return std::move(**manifest);
}

Result<StoredOutputAttachment> find_attachment(const StoredOutputManifest& manifest, std::string_view asset_id) {
  for (const auto& a : manifest.attachments) {
    if (a.asset_id == asset_id) return a;
  }
  return fail("Output attachment does not belong to this record");
}

// Reads the whole file through one descriptor opened without following a
// link, so the length judged is the length of what is read.
Result<std::vector<unsigned char>> read_preview_file(const std::filesystem::path& path, std::uint64_t expected_size) {
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(std::string(kAttachmentUnavailable));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kAttachmentUnavailable));
  auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < 1 || length > kMaxPreviewBytes || length != expected_size) return fail(std::string(kOriginalChanged));
  std::vector<unsigned char> bytes(length);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(kAttachmentUnavailable));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

Result<config::TranscriptionRecord> load_history_record(transcription_storage::History& history,
                                                        const std::filesystem::path& config_dir,
                                                        std::string_view record_id) {
  if (auto ok = check_id(record_id, "record"); !ok) return fail(ok.error());
  auto read = transcription_storage::read_store_file(history, transcription_storage::store_path(config_dir));
  using Outcome = transcription_storage::StoreFileRead::Outcome;
  switch (read.outcome) {
    case Outcome::Missing:
    case Outcome::Unreadable:
      return fail(fmt::format("Failed to read transcription history: {}", read.error));
    case Outcome::Unparsable:
      return fail(fmt::format("Failed to parse transcription history: {}", read.error));
    case Outcome::Parsed:
      break;
  }
  for (const auto& record : read.records) {
    if (record->id == record_id) return *record;
  }
  return fail("Transcription record not found");
}

std::vector<OutputAttachmentDetail> attachment_details(const std::filesystem::path& config_dir,
                                                       std::string_view record_id,
                                                       const std::vector<StoredOutputAttachment>& attachments) {
  std::vector<OutputAttachmentDetail> out;
  out.reserve(attachments.size());
  for (const auto& a : attachments) {
    OutputAttachmentDetail d;
    d.asset_id = a.asset_id;
    d.display_name = a.display_name;
    d.media_type = a.media_type;
    d.kind = a.kind;
    d.size_bytes = a.size_bytes;
    d.availability = availability_of(config_dir, record_id, a);
    d.previewable = d.availability == kAvailable && previewable(a);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::optional<TranscriptionOutputDetail>> detail_sync(transcription_storage::History& history,
                                                             const std::filesystem::path& config_dir,
                                                             std::string_view record_id) {
  auto record = load_history_record(history, config_dir, record_id);
  if (!record) return fail(record.error());
  if (!record->output_summary) return std::optional<TranscriptionOutputDetail>();
  const auto& summary = *record->output_summary;
  TranscriptionOutputDetail detail;
  if (summary.detail_state == kDetailAvailable) {
    auto manifest = read_stored_manifest(config_dir, record_id);
    if (!manifest) return fail(manifest.error());
    if (!*manifest) return fail("Output history manifest is unavailable");
    const StoredOutputManifest& m = **manifest;
    detail = {m.schema_version, m.delivery, attachment_details(config_dir, record_id, m.attachments)};
  } else if (summary.detail_state == kDetailUnavailable) {
    return fail("Output history detail is unavailable");
  } else {
    OutputDelivery from_record{record->text,          std::string(kOutputModeUnknown), summary.text_delivery,
                               summary.attachment_delivery, summary.send_verification,          record->error_message};
    detail = {summary.schema_version, std::move(from_record), {}};
  }
  return std::optional<TranscriptionOutputDetail>(std::move(detail));
}

Result<OutputAssetData> preview_asset_sync(transcription_storage::History& history,
                                           const std::filesystem::path& config_dir, std::string_view record_id,
                                           std::string_view asset_id, std::string_view variant) {
  if (auto ok = check_id(asset_id, "asset"); !ok) return fail(ok.error());
  bool thumbnail = variant == "thumbnail";
  if (!thumbnail && variant != "original") return fail("Unsupported output preview variant");
  auto manifest = available_manifest(history, config_dir, record_id);
  if (!manifest) return fail(manifest.error());
  auto attachment = find_attachment(*manifest, asset_id);
  if (!attachment) return fail(attachment.error());
  if (!previewable(*attachment)) return fail("This output attachment cannot be previewed");

  std::filesystem::path file;
  std::string expected;
  if (const auto* ref = std::get_if<KnowledgeReference>(&attachment->storage.value)) {
    if (!ref->sha256) return fail(std::string(kNotRetainedMessage));
    auto asset = resolve_knowledge_asset(config_dir, ref->relative_path);
    if (!asset) return fail(std::move(asset.error().message));
    if (!matches(*asset, *attachment)) return fail(std::string(kOriginalChanged));
    file = asset->path;
    expected = *ref->sha256;
  } else if (const auto* copy = std::get_if<GeneratedCopy>(&attachment->storage.value)) {
    auto resolved = resolve_stored_copy(config_dir, record_id, attachment->asset_id, copy->file_name);
    if (!resolved) return fail(std::move(resolved.error().message));
    file = *resolved;
    expected = copy->sha256;
  } else {
    return fail(std::string(kNotRetainedMessage));
  }

  auto bytes = read_preview_file(file, attachment->size_bytes);
  if (!bytes) return fail(bytes.error());
  if (hash_bytes_sha256(*bytes) != expected) return fail(std::string(kOriginalChanged));
  auto format = image_sniff::recognise(*bytes);
  if (!format) return fail("Output attachment is not a supported image");
  // Only the previewable types can match: a TIFF is known but never shown.
  if (image_sniff::media_type(*format) != attachment->media_type) {
    return fail("Output attachment type does not match its content");
  }
  auto size = image_sniff::dimensions(*bytes, *format);
  if (!size) return fail("Output attachment image is invalid");
  if (static_cast<std::uint64_t>(size->width) * size->height > kMaxPreviewPixels) {
    return fail("Output attachment dimensions exceed the safety limit");
  }
  // Decoded for both variants: an original that does not decode is not shown.
  auto pixels = image::decode(*bytes, *format);
  if (!pixels) return fail("Output attachment image is invalid");
  if (!thumbnail) {
    return OutputAssetData{fmt::format("data:{};base64,{}", attachment->media_type, digest::base64(*bytes)),
                           attachment->media_type};
  }
  auto png = image::png_thumbnail(
      *pixels, image::fit_within({pixels->width, pixels->height}, kThumbnailWidth, kThumbnailHeight));
  if (!png) return fail("Failed to render output attachment thumbnail");
  return OutputAssetData{fmt::format("data:image/png;base64,{}", digest::base64(*png)), "image/png"};
}

Result<std::filesystem::path> verified_attachment_path(const std::filesystem::path& config_dir,
                                                       std::string_view record_id,
                                                       const StoredOutputAttachment& attachment) {
  if (const auto* ref = std::get_if<KnowledgeReference>(&attachment.storage.value)) {
    auto asset = resolve_knowledge_asset(config_dir, ref->relative_path);
    if (!asset) return fail(std::move(asset.error().message));
    if (!matches(*asset, attachment)) return fail(std::string(kOriginalChanged));
    if (!ref->sha256) return asset->path;
    auto sha = hash_file_sha256(asset->path);
    if (!sha) return fail("The output attachment is unavailable");
    if (*sha != *ref->sha256) return fail(std::string(kOriginalChanged));
    return asset->path;
  }
  if (const auto* copy = std::get_if<GeneratedCopy>(&attachment.storage.value)) {
    auto file = resolve_stored_copy(config_dir, record_id, attachment.asset_id, copy->file_name);
    if (!file) return fail(std::move(file.error().message));
    auto sha = hash_file_sha256(*file);
    if (!sha) return fail("The output attachment is unavailable");
    if (*sha != copy->sha256) return fail("The stored output attachment has changed");
    return *file;
  }
  return fail(std::string(kNotRetainedMessage));
}

Result<std::filesystem::path> reveal_asset_path_sync(transcription_storage::History& history,
                                                     const std::filesystem::path& config_dir,
                                                     std::string_view record_id, std::string_view asset_id) {
  if (auto ok = check_id(asset_id, "asset"); !ok) return fail(ok.error());
  auto manifest = available_manifest(history, config_dir, record_id);
  if (!manifest) return fail(manifest.error());
  auto attachment = find_attachment(*manifest, asset_id);
  if (!attachment) return fail(attachment.error());
  return verified_attachment_path(config_dir, record_id, *attachment);
}

}  // namespace transcription_output
