// The knowledge asset store: references, resolution, media types and previews.
#include "memory/assets.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/fs_util.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"
#include "memory/assets_detail.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// The decoder is third-party code; its own warnings are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace memory::assets {

namespace detail {

std::string errno_text(int err) { return std::strerror(err); }

std::expected<Entry, int> inspect_no_follow(const std::filesystem::path& path) {
  Entry entry;
  if (::lstat(path.c_str(), &entry.st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Entry{};
    return std::unexpected(errno);
  }
  entry.type = S_ISDIR(entry.st.st_mode) ? EntryType::Directory
               : S_ISREG(entry.st.st_mode) ? EntryType::Regular
                                           : EntryType::Other;
  return entry;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (config::text::is_control(config::text::next_code_point(text, i))) return true;
  }
  return false;
}

Result<std::string> read_head(const std::filesystem::path& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string head(max, '\0');
  std::size_t n = 0;
  while (n < max) {
    ssize_t got = ::read(fd, head.data() + n, max - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  head.resize(n);
  return head;
}

}  // namespace detail

namespace {

using detail::EntryType;

constexpr std::string_view kAssetsPrefix = "./assets/";
constexpr std::string_view kLegacyPrefix = "./.assets/";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::array<std::string_view, 3> kKnowledgePath = {"memory", "knowledge", "assets"};
constexpr std::array<std::string_view, 3> kLegacyPath = {"memory", "knowledge", ".assets"};

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ExtensionType, 26> kExtensionTable = {{
    {"md", "text/plain"},
    {"txt", "text/plain"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
}};

bool at(std::string_view head, std::size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
}

// One row of the signature table: the first that matches decides.
struct Signature {
  std::size_t min_bytes;
  bool (*match)(std::string_view head);
  std::string_view type;  // empty: the extension table decides
  std::array<ExtensionType, 3> by_extension;  // tried before `type`
};

using namespace std::string_view_literals;

constexpr std::array<Signature, 15> kSignatures = {{
    {8, [](std::string_view h) { return at(h, 0, "\x89PNG\r\n\x1A\n"sv); }, "image/png", {}},
    {3, [](std::string_view h) { return at(h, 0, "\xFF\xD8\xFF"sv); }, "image/jpeg", {}},
    {6, [](std::string_view h) { return at(h, 0, "GIF87a") || at(h, 0, "GIF89a"); }, "image/gif", {}},
    {12, [](std::string_view h) { return at(h, 0, "RIFF") && at(h, 8, "WEBP"); }, "image/webp", {}},
    {2, [](std::string_view h) { return at(h, 0, "BM"); }, "image/bmp", {}},
    {5, [](std::string_view h) { return at(h, 0, "%PDF-"); }, "application/pdf", {}},
    {12, [](std::string_view h) { return at(h, 0, "RIFF") && at(h, 8, "WAVE"); }, "audio/wav", {}},
    {12, [](std::string_view h) { return at(h, 0, "RIFF") && at(h, 8, "AVI "); }, "video/x-msvideo", {}},
    {4, [](std::string_view h) { return at(h, 0, "OggS"); }, "audio/ogg", {}},
    {3, [](std::string_view h) { return at(h, 0, "ID3"); }, "audio/mpeg", {}},
    {2,
     [](std::string_view h) {
       return static_cast<unsigned char>(h[0]) == 0xFF && (static_cast<unsigned char>(h[1]) & 0xE0) == 0xE0;
     },
     "audio/mpeg",
     {}},
    {12, [](std::string_view h) { return at(h, 4, "ftyp"); }, "video/mp4",
     {{{"mov", "video/quicktime"}, {"m4a", "audio/mp4"}}}},
    {4, [](std::string_view h) { return at(h, 0, "\x1A\x45\xDF\xA3"sv); }, kOctetStream, {{{"webm", "video/webm"}}}},
    {4, [](std::string_view h) { return at(h, 0, "PK\x03\x04"sv); }, "", {}},
    {8, [](std::string_view h) { return at(h, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv); }, kOctetStream,
     {{{"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"}, {"ppt", "application/vnd.ms-powerpoint"}}}},
}};

std::string lower_extension(std::string_view file_name) {
  auto split = split_file_extension(file_name);
  return split.extension ? config::text::ascii_lower(*split.extension) : std::string();
}

// Text of which only the last character may be cut off by the end of the
// buffer: a full buffer can end inside a multi-byte character.
bool is_text_head(std::string_view head, bool buffer_full) {
  std::size_t valid = unicode_text::valid_utf8_prefix(head);
  if (valid == head.size()) return true;
  if (!buffer_full) return false;
  std::string_view tail = head.substr(valid);
  auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (need == 0 || tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

std::filesystem::path join(const std::filesystem::path& root, std::span<const std::string_view> parts,
                           std::size_t count) {
  std::filesystem::path out = root;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

struct Candidate {
  std::span<const std::string_view> parts;
  bool legacy;
};

// The folder of a candidate: missing (nothing there), or a real directory
// reached without a link; anything else fails.
Result<bool> real_folder_chain(const std::filesystem::path& root, std::span<const std::string_view> parts) {
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    auto entry = detail::inspect_no_follow(join(root, parts, n));
    if (!entry) return fail("Knowledge attachment directory cannot be inspected");
    if (entry->type == EntryType::Missing) return false;
    if (entry->type != EntryType::Directory) return fail("Knowledge attachment directory is not a real directory");
  }
  return true;
}

Result<std::optional<ManagedAssetPath>> find_in(const std::filesystem::path& root, const Candidate& candidate,
                                               const std::string& name) {
  auto present = real_folder_chain(root, candidate.parts);
  if (!present) return fail(present.error());
  if (!*present) return std::optional<ManagedAssetPath>();
  std::filesystem::path folder = join(root, candidate.parts, candidate.parts.size());
  auto entry = detail::inspect_no_follow(folder / name);
  if (!entry) return fail("Knowledge attachment cannot be inspected");
  if (entry->type == EntryType::Missing) return std::optional<ManagedAssetPath>();
  if (entry->type != EntryType::Regular) return fail("Knowledge attachment is not a regular file");
  std::error_code ec;
  std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  std::filesystem::path canonical_folder = ec ? std::filesystem::path() : std::filesystem::canonical(folder, ec);
  if (ec) return fail("Failed to resolve knowledge attachment directory");
  std::filesystem::path canonical_entry = std::filesystem::canonical(folder / name, ec);
  if (ec) return fail("Failed to resolve knowledge attachment");
  if (canonical_entry.parent_path() != canonical_folder ||
      canonical_folder != join(canonical_root, candidate.parts, candidate.parts.size())) {
    return fail("Knowledge attachment resolves outside assets");
  }
  return std::optional<ManagedAssetPath>(ManagedAssetPath{canonical_entry, name, candidate.legacy});
}

// Reads a picture's size from its header without decoding it.
struct Dimensions {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

std::uint32_t le(std::string_view s, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

Result<Dimensions> webp_dimensions(std::string_view head) {
  if (at(head, 12, "VP8 ") && head.size() >= 30 && at(head, 23, "\x9D\x01\x2A"sv)) {
    return Dimensions{le(head, 26, 2) & 0x3FFF, le(head, 28, 2) & 0x3FFF};
  }
  if (at(head, 12, "VP8L") && head.size() >= 25 && static_cast<unsigned char>(head[20]) == 0x2F) {
    std::uint32_t bits = le(head, 21, 4);
    return Dimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (at(head, 12, "VP8X") && head.size() >= 30) {
    return Dimensions{le(head, 24, 3) + 1, le(head, 27, 3) + 1};
  }
  return fail("truncated or unknown WebP header");
}

struct StbReader {
  std::FILE* file;
};

Result<Dimensions> stb_dimensions(std::FILE* file) {
  stbi_io_callbacks callbacks{
      [](void* user, char* data, int size) {
        return static_cast<int>(std::fread(data, 1, static_cast<std::size_t>(size), static_cast<StbReader*>(user)->file));
      },
      [](void* user, int n) { std::fseek(static_cast<StbReader*>(user)->file, n, SEEK_CUR); },
      [](void* user) { return std::feof(static_cast<StbReader*>(user)->file); },
  };
  StbReader reader{file};
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_callbacks(&callbacks, &reader, &w, &h, &comp)) return fail(stbi_failure_reason());
  return Dimensions{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string_view serialize_knowledge_asset_kind(KnowledgeAssetKind kind) {
  switch (kind) {
    case KnowledgeAssetKind::Image: return "image";
    case KnowledgeAssetKind::Video: return "video";
    case KnowledgeAssetKind::Audio: return "audio";
    case KnowledgeAssetKind::Document: return "document";
    default: return "file";
  }
}

std::filesystem::path knowledge_assets_dir(const std::filesystem::path& root) {
  return join(root, kKnowledgePath, kKnowledgePath.size());
}

std::filesystem::path legacy_knowledge_assets_dir(const std::filesystem::path& root) {
  return join(root, kLegacyPath, kLegacyPath.size());
}

bool is_managed_knowledge_asset_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto starts_with = [&](const std::filesystem::path& prefix) {
    auto it = path.begin();
    for (const auto& part : prefix) {
      if (it == path.end() || *it != part) return false;
      ++it;
    }
    return true;
  };
  return starts_with(knowledge_assets_dir(root)) || starts_with(legacy_knowledge_assets_dir(root));
}

bool is_managed_asset_reference(std::string_view text) {
  return text.starts_with(kAssetsPrefix) || text.starts_with(kLegacyPrefix);
}

std::string percent_encode_asset_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<ManagedReference> parse_managed_asset_reference(std::string_view text) {
  if (text.empty() || text.starts_with('/') || text.starts_with('\\') || text.find("file:") != std::string_view::npos ||
      text.find("://") != std::string_view::npos || text.find_first_of("?#") != std::string_view::npos) {
    return fail("Attachment path must be a local relative assets path");
  }
  bool legacy = text.starts_with(kLegacyPrefix);
  if (!legacy && !text.starts_with(kAssetsPrefix)) return fail("Attachment path must begin with ./assets/");
  std::string_view rest = text.substr(legacy ? kLegacyPrefix.size() : kAssetsPrefix.size());
  if (rest.empty() || rest.find_first_of("/\\") != std::string_view::npos) {
    return fail("Attachment path must name exactly one file");
  }
  auto decoded = percent_encoding::decode_strict(rest);
  if (!decoded) return fail("Attachment path contains malformed percent encoding");
  if (!unicode_text::is_valid_utf8(*decoded)) return fail("Attachment path is not valid UTF-8");
  if (decoded->empty() || *decoded == "." || *decoded == ".." || decoded->find_first_of("/\\") != std::string::npos ||
      detail::has_control(*decoded)) {
    return fail("Attachment path contains an unsafe filename");
  }
  if (percent_encoding::has_escape(*decoded)) return fail("Attachment path contains a double-encoded sequence");
  return ManagedReference{std::move(*decoded), legacy};
}

Result<std::optional<ManagedAssetPath>> resolve_managed_asset_path(const std::filesystem::path& root,
                                                                   std::string_view reference) {
  auto parsed = parse_managed_asset_reference(reference);
  if (!parsed) return fail(parsed.error());
  std::vector<Candidate> candidates;
  if (parsed->legacy) candidates.push_back({kLegacyPath, true});
  candidates.push_back({kKnowledgePath, false});
  for (const auto& candidate : candidates) {
    auto found = find_in(root, candidate, parsed->file_name);
    if (!found) return fail(found.error());
    if (*found) return found;
  }
  return std::optional<ManagedAssetPath>();
}

Result<ResolvedKnowledgeAsset> resolve_knowledge_asset(const std::filesystem::path& root, std::string_view reference) {
  auto found = resolve_managed_asset_path(root, reference);
  if (!found) return fail(found.error());
  if (!*found) return fail("Knowledge attachment does not exist");
  return inspect_knowledge_asset(**found);
}

Result<ResolvedKnowledgeAsset> inspect_knowledge_asset(const ManagedAssetPath& file) {
  struct stat st{};
  if (::stat(file.path.c_str(), &st) != 0) return fail("Knowledge attachment cannot be inspected");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 1 || size > kMaxAssetBytes) return fail("Knowledge attachment has an unsupported size");
  std::string display_name = file.path.filename().string();
  if (!unicode_text::is_valid_utf8(display_name)) return fail("Knowledge attachment filename is not valid UTF-8");
  auto again = detail::inspect_no_follow(file.path);
  if (!again) return fail(fmt::format("Failed to inspect knowledge attachment: {}", detail::errno_text(again.error())));
  if (again->type != EntryType::Regular) return fail("Knowledge attachment is not a regular file");
  auto media_type = detect_attachment_media_type(file.path, display_name);
  if (!media_type) return fail(media_type.error());
  KnowledgeAssetKind kind = asset_kind_for_media_type(*media_type);
  KnowledgeAsset asset = build_knowledge_asset(display_name, *media_type, kind, size, false);
  if (file.legacy) {
    asset.relative_path = std::string(kLegacyPrefix) + percent_encode_asset_name(file.file_name);
    asset.markdown = asset_markdown_link(asset.display_name, asset.relative_path, kind, true);
  }
  return ResolvedKnowledgeAsset{file.path, std::move(asset)};
}

Result<std::string> detect_attachment_media_type(const std::filesystem::path& path, std::string_view file_name) {
  auto head = detail::read_head(path, kDetectionBytes);
  if (!head) return fail(fmt::format("Failed to inspect attachment: {}", head.error()));
  std::string ext = lower_extension(file_name);
  for (const auto& row : kSignatures) {
    if (head->size() < row.min_bytes || !row.match(*head)) continue;
    for (const auto& choice : row.by_extension) {
      if (!choice.extension.empty() && choice.extension == ext) return std::string(choice.type);
    }
    return row.type.empty() ? media_type_for_extension(file_name) : std::string(row.type);
  }
  bool full = head->size() == kDetectionBytes;
  if (ext == "svg" && is_text_head(*head, full) && config::text::ascii_lower(*head).find("<svg") != std::string::npos) {
    return std::string("image/svg+xml");
  }
  if ((ext == "md" || ext == "txt") && head->find('\0') == std::string::npos && is_text_head(*head, full)) {
    return std::string("text/plain");
  }
  return std::string(kOctetStream);
}

std::string media_type_for_extension(std::string_view file_name) {
  std::string ext = lower_extension(file_name);
  for (const auto& row : kExtensionTable) {
    if (row.extension == ext) return std::string(row.type);
  }
  return std::string(kOctetStream);
}

KnowledgeAssetKind asset_kind_for_media_type(std::string_view media_type) {
  if (media_type.starts_with("image/")) return KnowledgeAssetKind::Image;
  if (media_type.starts_with("video/")) return KnowledgeAssetKind::Video;
  if (media_type.starts_with("audio/")) return KnowledgeAssetKind::Audio;
  for (std::string_view word : {"word", "excel", "powerpoint", "officedocument"}) {
    if (media_type.find(word) != std::string_view::npos) return KnowledgeAssetKind::Document;
  }
  if (media_type == "application/pdf" || media_type == "text/plain") return KnowledgeAssetKind::Document;
  return KnowledgeAssetKind::File;
}

std::string asset_markdown_link(std::string_view display_name, std::string_view relative_path, KnowledgeAssetKind kind,
                                bool image_form) {
  std::string label;
  for (char c : display_name) {
    if (c == '[' || c == ']') label += '\\';
    label += c;
  }
  return fmt::format("{}[{}]({})", image_form && kind == KnowledgeAssetKind::Image ? "!" : "", label, relative_path);
}

KnowledgeAsset build_knowledge_asset(std::string_view display_name, std::string_view media_type,
                                     KnowledgeAssetKind kind, std::uint64_t size, bool image_form) {
  KnowledgeAsset asset;
  asset.display_name = std::string(display_name);
  asset.relative_path = std::string(kAssetsPrefix) + percent_encode_asset_name(display_name);
  asset.media_type = std::string(media_type);
  asset.markdown = asset_markdown_link(display_name, asset.relative_path, kind, image_form);
  asset.size = size;
  asset.kind = kind;
  return asset;
}

Status ensure_managed_directory(const std::filesystem::path& dir) {
  if (auto made = fs_util::make_dirs(dir, fs_util::kPrivateDirMode); !made) {
    return fail(fmt::format("Failed to create managed attachment directory: {}", made.error()));
  }
  auto entry = detail::inspect_no_follow(dir);
  if (!entry) {
    return fail(fmt::format("Failed to inspect managed attachment directory: {}", detail::errno_text(entry.error())));
  }
  if (entry->type != EntryType::Directory) return fail("Managed attachment path is not a real directory");
  // Folders an older version made with wider modes become private too.
  if ((entry->st.st_mode & 07777) != fs_util::kPrivateDirMode && entry->st.st_uid == ::geteuid()) {
    ::chmod(dir.c_str(), fs_util::kPrivateDirMode);
  }
  return {};
}

Result<PreviewDataUrl> get_knowledge_asset_preview_data_url(const std::filesystem::path& root,
                                                            std::string_view reference) {
  auto resolved = resolve_knowledge_asset(root, reference);
  if (!resolved) return fail(resolved.error());
  const KnowledgeAsset& asset = resolved->asset;
  if (asset.kind != KnowledgeAssetKind::Image) return fail("Only image attachments can be previewed as data URLs");
  if (asset.size > kMaxPreviewBytes) return fail(fmt::format("Image preview exceeds the {} byte limit", kMaxPreviewBytes));
  static constexpr std::array<std::string_view, 5> kInline = {"image/png", "image/gif", "image/bmp", "image/jpeg",
                                                              "image/webp"};
  if (std::find(kInline.begin(), kInline.end(), asset.media_type) == kInline.end()) {
    return fail("This image type cannot be rendered inline");
  }
  int fd = ::open(resolved->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open image preview: {}", detail::errno_text(errno)));
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    int err = errno;
    ::close(fd);
    return fail(fmt::format("Failed to open image preview: {}", detail::errno_text(err)));
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  std::string head(32, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file.get()));
  std::rewind(file.get());
  bool webp = at(head, 0, "RIFF") && at(head, 8, "WEBP");
  bool stb_format = at(head, 0, "\x89PNG"sv) || at(head, 0, "\xFF\xD8\xFF"sv) || at(head, 0, "GIF8") || at(head, 0, "BM");
  if (!webp && !stb_format) return fail("Failed to detect image preview format: The image format could not be determined");
  auto dims = webp ? webp_dimensions(head) : stb_dimensions(file.get());
  if (!dims) return fail(fmt::format("Failed to read image preview dimensions: {}", dims.error()));
  if (dims->width * dims->height > kMaxPreviewPixels) return fail("Image preview dimensions exceed the safety limit");
  std::rewind(file.get());
  std::string bytes;
  bytes.resize(asset.size);
  std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) return fail(fmt::format("Failed to read image preview: {}", detail::errno_text(errno)));
  bytes.resize(got);
  std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return PreviewDataUrl{fmt::format("data:{};base64,{}", asset.media_type, encoded), asset.media_type, got};
}

}  // namespace memory::assets
