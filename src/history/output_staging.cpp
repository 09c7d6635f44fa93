#include "history/output_staging.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "history/output_paths.hpp"

namespace transcription_output {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

Status copy_fd(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(errno_text(errno));
    break;
  }
  // Copy what copy_file_range left (none of it when it was not supported).
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return {};
    if (auto w = fs_util::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
  }
}

// The source's path relative to the generated-image directory, judged on the
// path as given (the directory either as joined or as resolved).
std::optional<std::filesystem::path> generated_relative_path(const std::filesystem::path& gen_dir,
                                                             const std::filesystem::path& source) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(source, ec).lexically_normal();
  if (ec) return std::nullopt;
  auto inside = [&](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
    std::filesystem::path rel = absolute.lexically_relative(dir.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel;
  };
  if (auto rel = inside(gen_dir)) return rel;
  auto resolved = std::filesystem::canonical(gen_dir, ec);
  if (ec) return std::nullopt;
  return inside(resolved);
}

StoredOutputAttachment store_generated(const std::filesystem::path& config_dir, const std::filesystem::path& staging_dir,
                                       std::string asset_id, const OutputAttachmentDraft& draft,
                                       const GeneratedFileSource& source) {
  auto metadata_only = [&](std::string_view reason) { return metadata_only_attachment(asset_id, draft, reason); };
  auto extension = generated_extension(draft.media_type);
  if (!extension) return metadata_only(kReasonUnsupportedGeneratedType);
  std::filesystem::path gen_dir = generated_image_dir(config_dir);
  if (!is_real_dir(gen_dir)) return metadata_only(kReasonSourceUnavailable);
  auto relative = generated_relative_path(gen_dir, source.path);
  if (!relative || !validate_generated_path(*relative)) return metadata_only(kReasonSourceUnavailable);
  std::string relative_text = relative->generic_string();
  if (unicode_text::sanitize_utf8(relative_text) != relative_text) return metadata_only(kReasonSourceUnavailable);

  // Opened without following a link anywhere from tmp/ down, then judged on
  // the descriptor: what is copied is exactly what was checked.
  auto in = fs_util::open_beneath(config_dir, std::filesystem::path(std::string(kGeneratedImagesDir)) / *relative,
                                  O_RDONLY | O_NONBLOCK);
  if (!in) return metadata_only(kReasonSourceUnavailable);
  struct stat st {};
  if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxGeneratedCopyBytes) {
    return metadata_only(kReasonSourceUnavailable);
  }

  std::string file_name = fmt::format("{}.{}", asset_id, *extension);
  std::filesystem::path copy = staging_dir / file_name;
  auto discard = [&copy] { ::unlink(copy.c_str()); };
  fs_util::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return metadata_only(kReasonCopyFailed);
  if (!copy_fd(in->get(), out.get()) || ::fsync(out.get()) != 0) {
    discard();
    return metadata_only(kReasonCopyFailed);
  }
  if (!protect_file(copy)) {
    discard();
    return metadata_only(kReasonCopyFailed);
  }
  struct stat copied {};
  std::uint64_t length = ::fstat(out.get(), &copied) == 0 ? static_cast<std::uint64_t>(copied.st_size) : 0;
  if (length != draft.size_bytes) {
    discard();
    return metadata_only(kReasonSourceChanged);
  }
  auto sha = hash_file_sha256(copy);
  if (!sha) {
    discard();
    return metadata_only(kReasonCopyFailed);
  }
  return StoredOutputAttachment{std::move(asset_id), draft.display_name, draft.media_type, draft.kind,
                                draft.size_bytes,
                                StoredOutputStorage{GeneratedCopy{std::move(file_name), std::move(*sha), relative_text}}};
}

StoredOutputAttachment store_knowledge(const std::filesystem::path& config_dir, std::string asset_id,
                                       const OutputAttachmentDraft& draft, const KnowledgeAssetSource& source) {
  auto asset = resolve_knowledge_asset(config_dir, source.relative_path);
  if (!asset || asset->size_bytes != draft.size_bytes || asset->mime_type != draft.media_type ||
      asset->kind != draft.kind) {
    return metadata_only_attachment(std::move(asset_id), draft, kReasonSourceUnavailable);
  }
  std::optional<std::string> sha;
  if (asset->size_bytes <= kMaxHashedKnowledgeBytes) {
    if (auto hashed = hash_file_sha256(asset->path)) sha = std::move(*hashed);
  }
  return StoredOutputAttachment{std::move(asset_id), draft.display_name, draft.media_type, draft.kind,
                                draft.size_bytes,
                                StoredOutputStorage{KnowledgeReference{source.relative_path, std::move(sha)}}};
}

Status write_manifest(const std::filesystem::path& path, std::string_view text) {
  fs_util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(fmt::format("Failed to create output history manifest: {}", errno_text(errno)));
  if (auto w = fs_util::write_all(fd.get(), text); !w) {
    return fail(fmt::format("Failed to write output history manifest: {}", w.error()));
  }
  if (::fsync(fd.get()) != 0) return fail(fmt::format("Failed to sync output history manifest: {}", errno_text(errno)));
  return protect_file(path);
}

}  // namespace

config::TranscriptionOutputSummary TranscriptionOutputDraft::summary(std::string_view detail_state) const {
  config::TranscriptionOutputSummary s;
  s.schema_version = kManifestSchemaVersion;
  s.attachment_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(attachments.size(), std::numeric_limits<std::uint32_t>::max()));
  s.text_delivery = delivery.text_delivery;
  s.attachment_delivery = delivery.attachment_delivery;
  s.send_verification = delivery.send_verification;
  s.detail_state = detail_state;
  return s;
}

std::optional<std::string_view> generated_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

StoredOutputAttachment metadata_only_attachment(std::string asset_id, const OutputAttachmentDraft& draft,
                                                std::string_view reason) {
  return StoredOutputAttachment{std::move(asset_id), draft.display_name, draft.media_type, draft.kind,
                                draft.size_bytes, StoredOutputStorage{MetadataOnly{std::string(reason)}}};
}

StoredOutputAttachment store_attachment(const std::filesystem::path& config_dir,
                                        const std::filesystem::path& staging_dir, const OutputAttachmentDraft& draft) {
  std::string asset_id = random_id::uuid_v4();
  if (const auto* generated = std::get_if<GeneratedFileSource>(&draft.source)) {
    return store_generated(config_dir, staging_dir, std::move(asset_id), draft, *generated);
  }
  return store_knowledge(config_dir, std::move(asset_id), draft, std::get<KnowledgeAssetSource>(draft.source));
}

Result<StagedOutput> stage_output_sync(const std::filesystem::path& config_dir, std::string_view record_id,
                                       TranscriptionOutputDraft draft) {
  if (auto ok = check_id(record_id, "record"); !ok) return fail(ok.error());
  if (draft.attachments.size() > kMaxAttachments) return fail("Output history contains too many attachments");
  std::filesystem::path root = outputs_root(config_dir);
  std::filesystem::path staging_root = root / std::string(kStagingDir);
  if (auto made = ensure_private_dir(root); !made) return fail(made.error());
  if (auto made = ensure_private_dir(staging_root); !made) return fail(made.error());
  std::filesystem::path staging_dir = staging_root / random_id::uuid_v4();

  auto staged = [&]() -> Result<StagedOutput> {
    if (auto made = ensure_private_dir(staging_dir); !made) return fail(made.error());
    StoredOutputManifest manifest;
    manifest.schema_version = kManifestSchemaVersion;
    manifest.record_id = record_id;
    for (const auto& attachment : draft.attachments) {
      manifest.attachments.push_back(store_attachment(config_dir, staging_dir, attachment));
    }
    manifest.delivery = draft.delivery;
    std::string text = config::record::to_pretty(manifest);
    if (text.empty() || text.size() > kMaxManifestBytes) return fail("Output history manifest exceeds the safety limit");
    if (auto written = write_manifest(staging_dir / std::string(kManifestFileName), text); !written) {
      return fail(written.error());
    }
    // The copies and the manifest are synced; so is the entry of each.
    (void)fs_util::sync_dir(staging_dir);
    return StagedOutput{staging_dir, draft.summary(kDetailAvailable)};
  }();
  if (!staged) {
    std::error_code ec;
    std::filesystem::remove_all(staging_dir, ec);
  }
  return staged;
}

Status commit_staged_output(const std::filesystem::path& config_dir, std::string_view record_id,
                            const StagedOutput& staged) {
  auto target = record_output_dir(config_dir, record_id);
  if (!target) return fail(target.error());
  struct stat st {};
  // Any entry there, a dangling link included, is kept as it is.
  if (::lstat(target->c_str(), &st) == 0) return fail("Output history already exists for this record");
  if (::rename(staged.staging_dir.c_str(), target->c_str()) != 0) {
    return fail(fmt::format("Failed to publish output history: {}", errno_text(errno)));
  }
  if (auto synced = fs_util::sync_dir(outputs_root(config_dir)); !synced) {
    logging::warn("[Transcription] Failed to sync output history directory: {}", synced.error());
  }
  return {};
}

Status rollback_committed_output(const std::filesystem::path& config_dir, std::string_view record_id) {
  auto dir = record_output_dir(config_dir, record_id);
  if (!dir) return fail(dir.error());
  auto present = real_dir_present(*dir, kRecordOutputDir);
  if (!present) return fail(present.error());
  if (!*present) return {};
  if (auto removed = fs_util::remove_tree_inside(config_dir, *dir); !removed) {
    return fail(fmt::format("Failed to roll back output history: {}", removed.error()));
  }
  return {};
}

void cleanup_staged_output(StagedOutput staged) {
  std::error_code ec;
  std::filesystem::remove_all(staged.staging_dir, ec);
}

}  // namespace transcription_output
