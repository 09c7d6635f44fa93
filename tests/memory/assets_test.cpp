// The knowledge asset store: references, media types, resolution, previews.
#include "memory/assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "memory_fixture.hpp"

namespace {

using namespace memory::assets;
using namespace std::string_literals;

struct ReferenceCase {
  std::string text;
  std::string name_or_error;
  bool ok = false;
  bool legacy = false;
};

TEST(AssetReference, ParsesAndRejectsAsTheRulesSay) {
  const std::string kLocal = "Attachment path must be a local relative assets path";
  const std::string kPrefix = "Attachment path must begin with ./assets/";
  const std::string kOneFile = "Attachment path must name exactly one file";
  const std::string kMalformed = "Attachment path contains malformed percent encoding";
  const std::string kUnsafe = "Attachment path contains an unsafe filename";
  const ReferenceCase cases[] = {
      {"./assets/photo%20one.png", "photo one.png", true},
      {"./assets/photo one.png", "photo one.png", true},
      {"./assets/%C3%a9.png", "é.png", true},
      {"./.assets/x.png", "x.png", true, true},
      {"./assets/a%2Fb.png", kUnsafe},
      {"./assets/%2E%2E", kUnsafe},
      {"./assets/a%0Ab", kUnsafe},
      {"./assets/%C2%85x", kUnsafe},
      {"./assets/%252E%252E", "Attachment path contains a double-encoded sequence"},
      {"./assets/%zz", kMalformed},
      {"./assets/x%4", kMalformed},
      {"./assets/%FF.png", "Attachment path is not valid UTF-8"},
      {"", kLocal},
      {"/x.png", kLocal},
      {"\\x.png", kLocal},
      {"file:///x", kLocal},
      {"smb://nas/x.png", kLocal},
      {"./assets/x.png?v=1", kLocal},
      {"./assets/x.png#top", kLocal},
      {"assets/x.png", kPrefix},
      {"./ASSETS/x.png", kPrefix},
      {" ./assets/x.png", kPrefix},
      {"./assets/sub/x.png", kOneFile},
      {"./assets/sub\\x.png", kOneFile},
      {"./assets/", kOneFile},
  };
  for (const auto& c : cases) {
    auto parsed = parse_managed_asset_reference(c.text);
    if (c.ok) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->file_name, c.name_or_error) << c.text;
      EXPECT_EQ(parsed->legacy, c.legacy) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.name_or_error) << c.text;
    }
  }
  EXPECT_TRUE(is_managed_asset_reference("./.assets/x"));
  EXPECT_FALSE(is_managed_asset_reference(" ./assets/x"));
}

TEST(AssetReference, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode_asset_name("photo one.png"), "photo%20one.png");
  EXPECT_EQ(percent_encode_asset_name("é"), "%C3%A9");
  EXPECT_EQ(percent_encode_asset_name("a~b-c_d.e"), "a~b-c_d.e");
  EXPECT_EQ(percent_encode_asset_name("a[1]%.png"), "a%5B1%5D%25.png");
  // Encoding then parsing gives the name back.
  for (std::string name : {"Plan A.pdf", "报告 (2).docx", "100%.txt"}) {
    auto parsed = parse_managed_asset_reference("./assets/" + percent_encode_asset_name(name));
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->file_name, name);
  }
}

TEST(AssetNames, SplitsExtensionsAndNumbersCollisions) {
  struct Case {
    std::string name, stem;
    std::optional<std::string> ext;
  };
  for (const Case& c : std::initializer_list<Case>{{"notes", "notes", std::nullopt},
                                                   {".env", ".env", std::nullopt},
                                                   {"file.", "file.", std::nullopt},
                                                   {"a.b.png", "a.b", "png"}}) {
    auto split = split_file_extension(c.name);
    EXPECT_EQ(split.stem, c.stem) << c.name;
    EXPECT_EQ(split.extension ? std::optional<std::string>(*split.extension) : std::nullopt, c.ext) << c.name;
  }
  EXPECT_EQ(numbered_asset_file_name("photo.png", 1), "photo.png");
  EXPECT_EQ(numbered_asset_file_name("photo.png", 2), "photo (2).png");
  EXPECT_EQ(numbered_asset_file_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_asset_file_name("archive.tar.gz", 3), "archive.tar (3).gz");
}

class MediaTypeTest : public MemoryTest {
 protected:
  std::string detect(const std::string& bytes, const std::string& name) {
    put("probe.bin", bytes);
    auto type = detect_attachment_media_type(path("probe.bin"), name);
    EXPECT_TRUE(type) << name;
    return type ? *type : std::string();
  }
};

TEST_F(MediaTypeTest, SignaturesFirstThenTheExtensionWhereTheySaySo) {
  const std::string png = "\x89PNG\r\n\x1A\n"s + std::string(8, '\0');
  const std::string zip = "PK\x03\x04"s + std::string(20, 'z');
  const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(8, '\0');
  const std::string ftyp = "\0\0\0\x18"s + "ftypmp42" + std::string(8, '\0');
  struct Case {
    std::string bytes, name, type;
  } cases[] = {
      {png, "x.png", "image/png"},
      {png, "photo.txt", "image/png"},
      {"\xFF\xD8\xFF\xE0", "x", "image/jpeg"},
      {"GIF89a..", "x.gif", "image/gif"},
      {"GIF87a", "x", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "x", "image/webp"},
      {"BM\0\0", "x", "image/bmp"},
      {"%PDF-1.7", "report.pdf", "application/pdf"},
      {"%PDF-1.7", "report.bin", "application/pdf"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "x", "audio/wav"},
      {"RIFF\x10\0\0\0AVI LIST"s, "x", "video/x-msvideo"},
      {"OggS\0\2"s, "x", "audio/ogg"},
      {"ID3\4", "x", "audio/mpeg"},
      {"\xFF\xFB\x90\x00", "x", "audio/mpeg"},
      {ftyp, "clip.mov", "video/quicktime"},
      {ftyp, "voice.M4A", "audio/mp4"},
      {ftyp, "clip", "video/mp4"},
      {"\x1A\x45\xDF\xA3....", "clip.webm", "video/webm"},
      {"\x1A\x45\xDF\xA3....", "clip.mkv", "application/octet-stream"},
      {zip, "photo.png", "image/png"},
      {zip, "plan.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zip, "x.zip", "application/zip"},
      {zip, "x.bin", "application/octet-stream"},
      {ole, "old.xls", "application/vnd.ms-excel"},
      {ole, "old.bin", "application/octet-stream"},
      {"<?xml version='1.0'?><SVG width='1'/>", "x.svg", "image/svg+xml"},
      {"<html></html>", "x.svg", "application/octet-stream"},
      {"# Notes\nhello", "notes.md", "text/plain"},
      {"hello", "notes.TXT", "text/plain"},
      {"he\0llo"s, "notes.md", "application/octet-stream"},
      {"hello", "notes.bin", "application/octet-stream"},
      {"abc\xC3(", "notes.md", "application/octet-stream"},
      // A short file that really ends inside a character is no text.
      {"abc\xC3", "notes.md", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.bytes, c.name), c.type) << c.name << " " << c.bytes.size();
}

TEST_F(MediaTypeTest, TextWhoseFirst512BytesEndInsideACharacterIsStillText) {
  std::string text = std::string(511, 'a') + "é and more";
  EXPECT_EQ(detect(text, "notes.md"), "text/plain");
  std::string svg = "<svg>" + std::string(505, ' ') + "中文";  // 512 bytes end inside 文
  EXPECT_EQ(detect(svg, "x.svg"), "image/svg+xml");
}

TEST(AssetKinds, FollowTheMediaType) {
  EXPECT_EQ(asset_kind_for_media_type("image/svg+xml"), KnowledgeAssetKind::Image);
  EXPECT_EQ(asset_kind_for_media_type("video/mp4"), KnowledgeAssetKind::Video);
  EXPECT_EQ(asset_kind_for_media_type("audio/wav"), KnowledgeAssetKind::Audio);
  EXPECT_EQ(asset_kind_for_media_type("application/pdf"), KnowledgeAssetKind::Document);
  EXPECT_EQ(asset_kind_for_media_type("text/plain"), KnowledgeAssetKind::Document);
  EXPECT_EQ(asset_kind_for_media_type("application/vnd.ms-powerpoint"), KnowledgeAssetKind::Document);
  EXPECT_EQ(asset_kind_for_media_type("application/zip"), KnowledgeAssetKind::File);
  EXPECT_EQ(serialize_knowledge_asset_kind(KnowledgeAssetKind::Document), "document");
  EXPECT_EQ(asset_markdown_link("a[1].png", "./assets/a%5B1%5D.png", KnowledgeAssetKind::Image, true),
            "![a\\[1\\].png](./assets/a%5B1%5D.png)");
  EXPECT_EQ(asset_markdown_link("a.png", "./assets/a.png", KnowledgeAssetKind::Image, false), "[a.png](./assets/a.png)");
  EXPECT_EQ(asset_markdown_link("a.pdf", "./assets/a.pdf", KnowledgeAssetKind::Document, true), "[a.pdf](./assets/a.pdf)");
}

class AssetStoreTest : public MemoryTest {
 protected:
  static std::string png_header(std::uint32_t width, std::uint32_t height) {
    std::string ihdr = "IHDR";
    for (std::uint32_t v : {width, height}) {
      for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xFF);
    }
    ihdr += "\x08\x06\x00\x00\x00"s;
    return "\x89PNG\r\n\x1A\n\0\0\0\x0D"s + ihdr + "\0\0\0\0"s;
  }
};

TEST_F(AssetStoreTest, ResolvesManagedAndLegacyFilesToTheirDescription) {
  EXPECT_EQ(resolve_knowledge_asset(root_, "./assets/x.png").error(), "Knowledge attachment does not exist");
  put("memory/knowledge/assets/photo one.png", png_header(2, 2));
  auto managed = resolve_knowledge_asset(root_, "./assets/photo%20one.png");
  ASSERT_TRUE(managed) << managed.error();
  EXPECT_EQ(managed->path, std::filesystem::canonical(path("memory/knowledge/assets/photo one.png")));
  EXPECT_EQ(managed->asset.relative_path, "./assets/photo%20one.png");
  EXPECT_EQ(managed->asset.markdown, "[photo one.png](./assets/photo%20one.png)");
  EXPECT_EQ(managed->asset.kind, KnowledgeAssetKind::Image);
  EXPECT_EQ(managed->asset.size, png_header(2, 2).size());

  // The legacy prefix looks in the older folder first, then in the managed one.
  auto fallback = resolve_knowledge_asset(root_, "./.assets/photo%20one.png");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->asset.relative_path, "./assets/photo%20one.png");
  put("memory/knowledge/.assets/photo one.png", png_header(2, 2));
  auto legacy = resolve_knowledge_asset(root_, "./.assets/photo%20one.png");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->asset.relative_path, "./.assets/photo%20one.png");
  EXPECT_EQ(legacy->asset.markdown, "![photo one.png](./.assets/photo%20one.png)");
}

TEST_F(AssetStoreTest, RefusesLinksDirectoriesAndEmptyFiles) {
  put("memory/knowledge/assets/real.pdf", "%PDF-1.4");
  put("outside/secret.txt", "secret");
  ASSERT_EQ(::symlink("real.pdf", path("memory/knowledge/assets/inside.pdf").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside/secret.txt").c_str(), path("memory/knowledge/assets/out.txt").c_str()), 0);
  std::filesystem::create_directory(path("memory/knowledge/assets/folder"));
  put("memory/knowledge/assets/empty.txt", "");
  EXPECT_EQ(resolve_knowledge_asset(root_, "./assets/inside.pdf").error(), "Knowledge attachment is not a regular file");
  EXPECT_EQ(resolve_knowledge_asset(root_, "./assets/out.txt").error(), "Knowledge attachment is not a regular file");
  EXPECT_EQ(resolve_knowledge_asset(root_, "./assets/folder").error(), "Knowledge attachment is not a regular file");
  EXPECT_EQ(resolve_knowledge_asset(root_, "./assets/empty.txt").error(),
            "Knowledge attachment has an unsupported size");
  auto found = resolve_managed_asset_path(root_, "./assets/gone.pdf");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(AssetStoreTest, FoldersReachedThroughALinkAreRefused) {
  put("elsewhere/assets/x.pdf", "%PDF-1.4");
  std::filesystem::create_directories(path("memory/knowledge"));
  ASSERT_EQ(::symlink(path("elsewhere/assets").c_str(), path("memory/knowledge/assets").c_str()), 0);
  EXPECT_EQ(resolve_knowledge_asset(root_, "./assets/x.pdf").error(),
            "Knowledge attachment directory is not a real directory");

  std::filesystem::remove(path("memory/knowledge/assets"));
  std::filesystem::remove(path("memory/knowledge"));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("memory/knowledge").c_str()), 0);
  EXPECT_EQ(resolve_knowledge_asset(root_, "./assets/x.pdf").error(),
            "Knowledge attachment directory is not a real directory");
}

TEST_F(AssetStoreTest, ManagedPathTestComparesComponentsOnly) {
  EXPECT_TRUE(is_managed_knowledge_asset_path(root_, root_ / "memory/knowledge/assets/x.png"));
  EXPECT_TRUE(is_managed_knowledge_asset_path(root_, root_ / "memory/knowledge/.assets/x.png"));
  EXPECT_FALSE(is_managed_knowledge_asset_path(root_, root_ / "memory/knowledge/About Me.md"));
  EXPECT_FALSE(is_managed_knowledge_asset_path(root_, root_ / "memory/knowledge/x/../assets/y.png"));
  EXPECT_FALSE(is_managed_knowledge_asset_path(root_, "/elsewhere/memory/knowledge/assets/y.png"));
}

TEST_F(AssetStoreTest, ManagedDirectoryIsPrivateAndReal) {
  auto dir = knowledge_assets_dir(root_);
  ASSERT_TRUE(ensure_managed_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path("memory")), 0700u);
  put("memory/.system", "a file");
  EXPECT_EQ(ensure_managed_directory(upload_staging_dir(root_)).error().rfind("Failed to create managed attachment directory: ", 0),
            0u);
  ASSERT_EQ(::symlink(dir.c_str(), path("memory/linked").c_str()), 0);
  EXPECT_EQ(ensure_managed_directory(path("memory/linked")).error(), "Managed attachment path is not a real directory");
}

TEST_F(AssetStoreTest, PreviewsOnlySmallInlineImages) {
  put("memory/knowledge/assets/dot.png", png_header(3, 2) + "payload");
  auto preview = get_knowledge_asset_preview_data_url(root_, "./assets/dot.png");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(preview->data_url.starts_with("data:image/png;base64,iVBORw0KGgo")) << preview->data_url;
  EXPECT_EQ(preview->media_type, "image/png");

  // WebP sizes come from the container header: VP8X stores width-1 and height-1.
  put("memory/knowledge/assets/w.webp", "RIFF\x20\0\0\0WEBPVP8X\x0A\0\0\0\0\0\0\0\x63\0\0\x31\0\0"s);
  EXPECT_TRUE(get_knowledge_asset_preview_data_url(root_, "./assets/w.webp"));

  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"huge.png", png_header(5000, 9000), "Image preview dimensions exceed the safety limit"},
      {"doc.pdf", "%PDF-1.4", "Only image attachments can be previewed as data URLs"},
      {"pic.svg", "<svg></svg>", "This image type cannot be rendered inline"},
      {"fake.png", "PK\x03\x04zipdata"s, "Failed to detect image preview format: "},
      {"bad.png", "\x89PNG\r\n\x1A\n\0\0\0\x0DXXXX"s, "Failed to read image preview dimensions: "},
  };
  for (const auto& c : cases) {
    put("memory/knowledge/assets/" + c.name, c.bytes);
    auto refused = get_knowledge_asset_preview_data_url(root_, "./assets/" + c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << c.name << ": " << refused.error();
  }

  put("memory/knowledge/assets/big.png", png_header(10, 10));
  std::filesystem::resize_file(path("memory/knowledge/assets/big.png"), 11 * 1024 * 1024);
  EXPECT_EQ(get_knowledge_asset_preview_data_url(root_, "./assets/big.png").error(),
            "Image preview exceeds the 10485760 byte limit");
}

}  // namespace
