// Stored outputs of voice-assistant answers: formats, path checks, staging
// and publishing, removal and reading.
#include <map>

#include "base/digest.hpp"
#include "history/output_format.hpp"
#include "history/output_paths.hpp"
#include "history/output_reading.hpp"
#include "history/output_removal.hpp"
#include "history/output_staging.hpp"
#include "history_fixture.hpp"
#include "memory/assets.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace {

using namespace history_test;
using config::TranscriptionRecord;
namespace to = transcription_output;
namespace record = config::record;

std::string png_of(int width, int height, int channels = 3) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * channels, 0x80);
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, width, height, channels, pixels.data(), width * channels);
  return out;
}

// A PNG signature and header chunk only: the size reads, the image does not decode.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be32(13);
  out += "IHDR";
  be32(width);
  be32(height);
  out += std::string("\x08\x02\x00\x00\x00", 5);
  be32(0);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto be32 = [&png](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string sha_of(const std::string& bytes) { return digest::sha256_hex(bytes); }

// --- formats ---

TEST(OutputSummary, BuildersWithoutAStoredOutput) {
  EXPECT_EQ(record::to_compact(to::pending_output_summary()),
            R"({"schema_version":1,"attachment_count":0,"text_delivery":"pending","attachment_delivery":"pending",)"
            R"("send_verification":"unknown","detail_state":"pending"})");
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {" \n ", "success", "not_applicable"},
      {"answer", "success", "not_attempted"},
      {"answer", "Success", "failed"},
      {"answer", "error", "failed"},
      {"", "error", "not_applicable"},
  };
  for (auto [text, status, delivery] : cases) {
    auto s = to::terminal_output_summary_without_detail(text, status);
    EXPECT_EQ(s.text_delivery, delivery) << text << "/" << status;
    EXPECT_EQ(s.attachment_delivery, "not_applicable");
    EXPECT_EQ(s.detail_state, "summary_only");
    EXPECT_EQ(s.schema_version, 1);
  }
}

to::StoredOutputManifest sample_manifest() {
  to::StoredOutputManifest m;
  m.record_id = "r1";
  m.delivery = pasted_reply("text");
  m.delivery.attachment_delivery = "partial";
  return m;
}

TEST(OutputFormat, ManifestIsWrittenInTableOrder) {
  to::StoredOutputManifest m = sample_manifest();
  EXPECT_EQ(record::to_pretty(m),
            "{\n  \"schema_version\": 1,\n  \"record_id\": \"r1\",\n  \"generated_text\": \"text\",\n"
            "  \"output_mode\": \"reply_bundle\",\n  \"text_delivery\": \"paste_triggered\",\n"
            "  \"attachment_delivery\": \"partial\",\n  \"send_verification\": \"unknown\",\n  \"attachments\": []\n}");
  m.delivery.user_notice = "notice";
  m.attachments.push_back({"a1", "img.png", "image/png", "image", 5,
                           to::StoredOutputStorage{to::GeneratedCopy{"a1.png", "ab", "x/y.png"}}});
  m.attachments.push_back({"a2", "doc", "text/plain", "document", 9,
                           to::StoredOutputStorage{to::KnowledgeReference{"./assets/doc.txt", std::nullopt}}});
  m.attachments.push_back({"a3", "g", "image/gif", "image", 1,
                           to::StoredOutputStorage{to::MetadataOnly{"unsupported_generated_type"}}});
  EXPECT_EQ(record::to_compact(m),
            R"({"schema_version":1,"record_id":"r1","generated_text":"text","output_mode":"reply_bundle",)"
            R"("text_delivery":"paste_triggered","attachment_delivery":"partial","send_verification":"unknown",)"
            R"("user_notice":"notice","attachments":[{"asset_id":"a1","display_name":"img.png","media_type":"image/png",)"
            R"("kind":"image","size_bytes":5,"storage":{"type":"generated_copy","file_name":"a1.png","sha256":"ab",)"
            R"("source_temp_path":"x/y.png"}},{"asset_id":"a2","display_name":"doc","media_type":"text/plain",)"
            R"("kind":"document","size_bytes":9,"storage":{"type":"knowledge_reference","relative_path":"./assets/doc.txt"}},)"
            R"({"asset_id":"a3","display_name":"g","media_type":"image/gif","kind":"image","size_bytes":1,)"
            R"("storage":{"type":"metadata_only","reason":"unsupported_generated_type"}}]})");
  auto back = to::parse_manifest(record::to_pretty(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(OutputFormat, ManifestReadingRules) {
  const std::string head =
      R"("schema_version":1,"record_id":"r1","generated_text":"","output_mode":"notify","text_delivery":"failed",)"
      R"("attachment_delivery":"not_applicable",)";
  auto with_storage = [&](const std::string& storage) {
    return "{" + head +
           R"("send_verification":"unknown","attachments":[{"asset_id":"a","display_name":"d","media_type":"m",)"
           R"("kind":"image","size_bytes":1,"storage":)" +
           storage + "}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "ok" or the start of the error after the prefix
  };
  const Case cases[] = {
      {"extra key skipped", "{" + head + R"("send_verification":"unknown","zz":{"a":[1]}})", "ok"},
      {"no attachments", "{" + head + R"("send_verification":"unknown"})", "ok"},
      {"null notice", "{" + head + R"("send_verification":"unknown","user_notice":null})", "ok"},
      {"missing send_verification", "{" + head.substr(0, head.size() - 1) + "}", "missing field `send_verification`"},
      {"schema 256", R"({"schema_version":256})", "invalid value"},
      {"schema -1", R"({"schema_version":-1})", "invalid value"},
      {"schema 1.0", R"({"schema_version":1.0})", "invalid type"},
      {"type after the fields", with_storage(R"({"file_name":"a.png","sha256":"x","type":"generated_copy"})"), "ok"},
      {"type in another case", with_storage(R"({"type":"Generated_copy","file_name":"a.png","sha256":"x"})"),
       "unknown variant `Generated_copy`"},
      {"variant name as type", with_storage(R"({"type":"GeneratedCopy","file_name":"a.png","sha256":"x"})"),
       "unknown variant `GeneratedCopy`"},
      {"two types", with_storage(R"({"type":"metadata_only","reason":"x","type":"metadata_only"})"),
       "duplicate field `type`"},
      {"no type", with_storage(R"({"reason":"x"})"), "missing field `type`"},
      {"generated copy without digest", with_storage(R"({"type":"generated_copy","file_name":"a.png"})"),
       "missing field `sha256`"},
      {"reference without digest", with_storage(R"({"type":"knowledge_reference","relative_path":"p","sha256":null})"),
       "ok"},
      {"metadata only with extra key", with_storage(R"({"type":"metadata_only","reason":"x","sha256":"y"})"), "ok"},
      {"attachment without asset_id",
       "{" + head + R"("send_verification":"u","attachments":[{"display_name":"d","media_type":"m","kind":"k",)"
                    R"("size_bytes":1,"storage":{"type":"metadata_only","reason":"x"}}]})",
       "missing field `asset_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = to::parse_manifest(c.text);
    if (c.expected == "ok") {
      EXPECT_TRUE(m) << m.error();
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().starts_with("Failed to parse output history manifest: " + c.expected)) << m.error();
    }
  }
  auto m = to::parse_manifest(with_storage(R"({"type":"metadata_only","reason":"x","sha256":"y"})"));
  EXPECT_EQ(record::to_compact(m->attachments[0].storage), R"({"type":"metadata_only","reason":"x"})");
}

TEST(OutputFormat, DetailAndPreviewAnswers) {
  to::TranscriptionOutputDetail d{1,
                                  {"t", "unknown", "failed", "not_applicable", "unknown", std::nullopt},
                                  {{"a", "d", "image/png", "image", 3, "available", true}}};
  EXPECT_EQ(record::to_compact(d),
            R"({"schema_version":1,"generated_text":"t","output_mode":"unknown","text_delivery":"failed",)"
            R"("attachment_delivery":"not_applicable","send_verification":"unknown","attachments":[{"asset_id":"a",)"
            R"("display_name":"d","media_type":"image/png","kind":"image","size_bytes":3,"availability":"available",)"
            R"("previewable":true}]})");
  EXPECT_EQ(record::to_compact(to::OutputAssetData{"data:x", "image/png"}), R"({"data_url":"data:x","media_type":"image/png"})");
}

// --- paths and checks ---

TEST(OutputPaths, IdRule) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},          {"a.b", false},
      {"A-z_09", true},              {"a/b", false},                  {"..", false},       {"é", false},
      {"0b8f4c2e-6a55-4a8e-9d3c-5e3f0c7a1b2d", true},
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(to::is_valid_id(id), ok) << id;
    EXPECT_EQ(to::record_output_dir("/c", id).has_value(), ok);
  }
  EXPECT_EQ(to::record_output_dir("/c", "a.b").error(), "Invalid record id");
  EXPECT_EQ(to::check_id("", "asset").error(), "Invalid asset id");
}

TEST(OutputPaths, GeneratedPathsArePlainRelativeNames) {
  const std::pair<std::string, bool> cases[] = {
      {"a.png", true},  {"a/b/x.png", true}, {"", false}, {"/abs.png", false}, {"../x.png", false},
      {"a/../x", false}, {"./x", false},     {std::string(1024, 'x'), true}, {std::string(1025, 'x'), false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(to::validate_generated_path(path), ok) << path;
}

class OutputFiles : public HistoryTest {
 protected:
  fs::path out(const std::string& id) const { return dir / "history_outputs" / id; }
  fs::path gen() const { return dir / "tmp/codex-generated-images"; }

  // A knowledge attachment of the memory tree, as notes refer to it: "./assets/<name>".
  fs::path asset_path(const std::string& name) const { return memory::assets::knowledge_assets_dir(dir) / name; }
  void asset_file(const std::string& name, const std::string& bytes) { write_file(asset_path(name), bytes); }
  // A PNG of exactly `size` bytes: the memory tree tells its kind by its first bytes.
  static std::string png_of_size(std::uint64_t size) {
    std::string out = png_header_only(1, 1);
    out.resize(size, 'a');
    return out;
  }

  to::TranscriptionOutputDraft draft() const {
    to::TranscriptionOutputDraft d;
    d.delivery = pasted_reply("answer");
    return d;
  }
  to::OutputAttachmentDraft generated(const fs::path& path, std::string media_type, std::uint64_t size) const {
    return {to::GeneratedFileSource{path}, path.filename().string(), std::move(media_type), "image", size};
  }

  // Stages and publishes a draft for `id` and records it as available.
  to::StoredOutputManifest publish(const std::string& id, to::TranscriptionOutputDraft d) {
    auto staged = to::stage_output_sync(dir, id, std::move(d));
    EXPECT_TRUE(staged) << staged.error();
    EXPECT_TRUE(to::commit_staged_output(dir, id, *staged));
    TranscriptionRecord r = record(id, "success", "voice_assistant");
    r.output_summary = staged->summary;
    auto store = fs::exists(file()) ? stored() : config::TranscriptionStore{"1.0", {}};
    store.records.push_back(r);
    write_file(file(), record::to_pretty(store));
    return **to::read_stored_manifest(dir, id);
  }
};

TEST_F(OutputFiles, StoredCopiesResolveOnlyInsideTheirRecord) {
  write_file(out("r") / "a.png", "x");
  write_file(dir / "elsewhere.png", "y");
  fs::create_symlink(dir / "elsewhere.png", out("r") / "b.png");
  fs::create_directories(out("r") / "c.png");
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"a", "a.png", "ok"},
      {"a", "..", "Invalid stored output file name"},
      {"a", "a/b.png", "Invalid stored output file name"},
      {"a", "a.p\tng", "Invalid stored output file name"},
      {"a", "a.\xC2\x85", "Invalid stored output file name"},
      {"a", "a." + std::string(254, 'x'), "Invalid stored output file name"},
      {"a", "b.png", "Stored output file does not match its asset id"},
      {"a", "ab.png", "Stored output file does not match its asset id"},
      {"a", "a.jpg", "Stored output file is missing"},
      {"b", "b.png", "Stored output file is not a regular file"},
      {"c", "c.png", "Stored output file is not a regular file"},
      {"a.b", "a.b.png", "Invalid asset id"},
  };
  for (const auto& [asset, name, expected] : cases) {
    auto resolved = to::resolve_stored_copy(dir, "r", asset, name);
    EXPECT_EQ(resolved ? "ok" : resolved.error().message, expected) << name;
    // Only the file that is not there is missing; the others are there and unusable.
    if (!resolved) {
      EXPECT_EQ(resolved.error().missing, expected == "Stored output file is missing") << name;
    }
  }
  EXPECT_EQ(*to::resolve_stored_copy(dir, "r", "a", "a.png"), fs::canonical(out("r") / "a.png"));
  EXPECT_EQ(to::resolve_stored_copy(dir, "r!", "a", "a.png").error().message, "Invalid record id");
}

TEST_F(OutputFiles, ManifestReadChecksTheDirectoryTheFileAndTheOwner) {
  EXPECT_EQ(*to::read_stored_manifest(dir, "none"), std::nullopt);
  to::StoredOutputManifest m = sample_manifest();
  std::string text = record::to_pretty(m);
  auto outcome = [&](const std::string& id) {
    auto read = to::read_stored_manifest(dir, id);
    return !read ? read.error() : *read ? std::string("ok") : std::string("none");
  };
  m.record_id = "exact";
  std::string exact = record::to_pretty(m);
  exact.insert(exact.size() - 1, std::string(to::kMaxManifestBytes - exact.size(), ' '));
  write_file(out("exact") / "manifest.json", exact);
  EXPECT_EQ(outcome("exact"), "ok");
  write_file(out("over") / "manifest.json", exact + " ");
  EXPECT_EQ(outcome("over"), "Output history manifest is invalid");
  write_file(out("empty") / "manifest.json", "");
  EXPECT_EQ(outcome("empty"), "Output history manifest is invalid");
  write_file(dir / "real.json", text);
  fs::create_directories(out("link"));
  fs::create_symlink(dir / "real.json", out("link") / "manifest.json");
  EXPECT_EQ(outcome("link"), "Output history manifest is invalid");
  fs::create_directory_symlink(out("exact"), out("dirlink"));
  EXPECT_EQ(outcome("dirlink"), "Output history path is not a real directory");
  fs::create_directories(out("nomanifest"));
  EXPECT_EQ(outcome("nomanifest"), "Output history manifest is missing");
  write_file(out("r1") / "manifest.json", text);
  EXPECT_EQ(outcome("r1"), "ok");
  write_file(out("other") / "manifest.json", text);
  EXPECT_EQ(outcome("other"), "Output history manifest does not belong to this record");
  m.record_id = "v2";
  m.schema_version = 2;
  write_file(out("v2") / "manifest.json", record::to_pretty(m));
  EXPECT_EQ(outcome("v2"), "Output history manifest does not belong to this record");
  m.schema_version = 1;
  m.record_id = "eleven";
  for (int i = 0; i < 11; ++i) {
    m.attachments.push_back({"a" + std::to_string(i), "d", "m", "file", 1, to::StoredOutputStorage{to::MetadataOnly{"x"}}});
  }
  write_file(out("eleven") / "manifest.json", record::to_pretty(m));
  EXPECT_EQ(outcome("eleven"), "Output history contains too many attachments");
  write_file(out("bad") / "manifest.json", "{");
  EXPECT_TRUE(outcome("bad").starts_with("Failed to parse output history manifest: "));
}

// --- staging and publishing ---

TEST_F(OutputFiles, StagingChecksTheRecordIdAndTheAttachmentCountFirst) {
  EXPECT_TRUE(to::stage_output_sync(dir, std::string(128, 'r'), draft()));
  for (const std::string& id : {std::string(129, 'r'), std::string(), std::string("a.b")}) {
    EXPECT_EQ(to::stage_output_sync(dir, id, draft()).error(), "Invalid record id");
  }
  fs::remove_all(dir / "history_outputs");
  auto many = draft();
  for (int i = 0; i < 11; ++i) many.attachments.push_back(generated(gen() / "x.png", "image/png", 1));
  EXPECT_EQ(to::stage_output_sync(dir, "r", many).error(), "Output history contains too many attachments");
  EXPECT_FALSE(fs::exists(dir / "history_outputs"));
  many.attachments.pop_back();
  EXPECT_TRUE(to::stage_output_sync(dir, "r", many));
}

TEST_F(OutputFiles, GeneratedImagesAreCopiedOnlyFromInsideTheGeneratedImageFolder) {
  test_support::TempDir outside;
  write_file(gen() / "ok.png", "PNGBYTES");
  write_file(gen() / "deep/er/ok.jpg", "JPG");
  write_file(gen() / "anim.gif", "GIF");
  write_file(gen() / "changed.webp", "WEBP");
  write_file(outside / "secret.png", "SECRET");
  fs::create_symlink(outside / "secret.png", gen() / "link.png");
  fs::create_directory_symlink(outside.path(), gen() / "linkdir");
  {
    std::ofstream f(gen() / "max.png", std::ios::binary);
    f.seekp(static_cast<std::streamoff>(to::kMaxGeneratedCopyBytes - 1));
    f.put('x');
  }
  {
    std::ofstream f(gen() / "over.png", std::ios::binary);
    f.seekp(static_cast<std::streamoff>(to::kMaxGeneratedCopyBytes));
    f.put('x');
  }
  write_file(gen() / "empty.png", "");
  struct Case {
    fs::path path;
    const char* media_type;
    std::uint64_t size;
    const char* expected;  // storage type, or the metadata-only reason
  };
  const Case cases[] = {
      {gen() / "ok.png", "image/png", 8, "generated_copy"},
      {gen() / "deep/er/ok.jpg", "image/jpeg", 3, "generated_copy"},
      {gen() / "anim.gif", "image/gif", 3, "unsupported_generated_type"},
      {gen() / "ok.png", "image/PNG", 8, "unsupported_generated_type"},
      {gen() / "changed.webp", "image/webp", 99, "source_changed"},
      {gen() / "max.png", "image/png", to::kMaxGeneratedCopyBytes, "generated_copy"},
      {gen() / "over.png", "image/png", to::kMaxGeneratedCopyBytes + 1, "source_unavailable"},
      {gen() / "empty.png", "image/png", 0, "source_unavailable"},
      {gen() / "link.png", "image/png", 6, "source_unavailable"},
      {gen() / "linkdir/secret.png", "image/png", 6, "source_unavailable"},
      {gen() / "../../secret.png", "image/png", 6, "source_unavailable"},
      {outside / "secret.png", "image/png", 6, "source_unavailable"},
      {gen() / "missing.png", "image/png", 6, "source_unavailable"},
  };
  auto stage = [&](std::size_t from, std::size_t to_case) {
    auto d = draft();
    for (std::size_t i = from; i < to_case; ++i) d.attachments.push_back(generated(cases[i].path, cases[i].media_type, cases[i].size));
    auto staged = to::stage_output_sync(dir, "r", d);
    EXPECT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->summary, d.summary("available"));
    return *staged;
  };
  // At most ten attachments go in one output.
  auto staged = stage(0, 10);
  auto rest = stage(10, std::size(cases));
  auto manifest = to::parse_manifest(read_file(staged.staging_dir / "manifest.json"));
  auto rest_manifest = to::parse_manifest(read_file(rest.staging_dir / "manifest.json"));
  ASSERT_TRUE(manifest && rest_manifest);
  std::vector<to::StoredOutputAttachment> all = manifest->attachments;
  all.insert(all.end(), rest_manifest->attachments.begin(), rest_manifest->attachments.end());
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path.string());
    const auto& a = all[i];
    EXPECT_EQ(a.asset_id.size(), 36u);
    EXPECT_EQ(a.size_bytes, cases[i].size);
    std::string got = std::visit(
        [](const auto& s) -> std::string {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, to::MetadataOnly>) return s.reason;
          else if constexpr (std::is_same_v<S, to::GeneratedCopy>) return "generated_copy";
          else return "knowledge_reference";
        },
        a.storage.value);
    EXPECT_EQ(got, cases[i].expected);
  }
  const auto& copy = std::get<to::GeneratedCopy>(manifest->attachments[0].storage.value);
  EXPECT_EQ(copy.file_name, manifest->attachments[0].asset_id + ".png");
  EXPECT_EQ(copy.sha256, sha_of("PNGBYTES"));
  EXPECT_EQ(copy.source_temp_path, "ok.png");
  EXPECT_EQ(read_file(staged.staging_dir / copy.file_name), "PNGBYTES");
  EXPECT_EQ(mode_of(staged.staging_dir / copy.file_name), 0600u);
  EXPECT_EQ(mode_of(staged.staging_dir / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(staged.staging_dir), 0700u);
  EXPECT_EQ(std::get<to::GeneratedCopy>(manifest->attachments[1].storage.value).source_temp_path, "deep/er/ok.jpg");
  // The changed source's copy is not kept; the sources all stay.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(staged.staging_dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);  // manifest, ok.png, ok.jpg, max.png
  EXPECT_TRUE(fs::exists(gen() / "ok.png"));
  EXPECT_EQ(read_file(outside / "secret.png"), "SECRET");
}

TEST_F(OutputFiles, AGeneratedImageFolderThatIsALinkIsNotCopiedFrom) {
  test_support::TempDir outside;
  write_file(outside / "x.png", "X");
  fs::create_directories(gen().parent_path());
  fs::create_directory_symlink(outside.path(), gen());
  auto d = draft();
  d.attachments.push_back(generated(gen() / "x.png", "image/png", 1));
  auto staged = to::stage_output_sync(dir, "r", d);
  ASSERT_TRUE(staged);
  auto m = to::parse_manifest(read_file(staged->staging_dir / "manifest.json"));
  EXPECT_EQ(std::get<to::MetadataOnly>(m->attachments[0].storage.value).reason, "source_unavailable");
}

TEST_F(OutputFiles, KnowledgeAttachmentsAreReferencedAndHashedUpToTenMegabytes) {
  asset_file("max.png", png_of_size(to::kMaxHashedKnowledgeBytes));
  asset_file("big.png", png_of_size(to::kMaxHashedKnowledgeBytes + 1));
  auto d = draft();
  d.attachments.push_back({to::KnowledgeAssetSource{"./assets/max.png"}, "max", "image/png", "image", to::kMaxHashedKnowledgeBytes});
  d.attachments.push_back({to::KnowledgeAssetSource{"./assets/big.png"}, "big", "image/png", "image", to::kMaxHashedKnowledgeBytes + 1});
  d.attachments.push_back({to::KnowledgeAssetSource{"./assets/max.png"}, "kind", "image/png", "file", to::kMaxHashedKnowledgeBytes});
  d.attachments.push_back({to::KnowledgeAssetSource{"./assets/gone.png"}, "gone", "image/png", "image", 1});
  auto staged = to::stage_output_sync(dir, "r", d);
  ASSERT_TRUE(staged);
  auto m = to::parse_manifest(read_file(staged->staging_dir / "manifest.json"));
  const auto& max = std::get<to::KnowledgeReference>(m->attachments[0].storage.value);
  EXPECT_EQ(max.relative_path, "./assets/max.png");
  EXPECT_EQ(max.sha256, sha_of(png_of_size(to::kMaxHashedKnowledgeBytes)));
  EXPECT_FALSE(std::get<to::KnowledgeReference>(m->attachments[1].storage.value).sha256);
  EXPECT_EQ(std::get<to::MetadataOnly>(m->attachments[2].storage.value).reason, "source_unavailable");
  EXPECT_EQ(std::get<to::MetadataOnly>(m->attachments[3].storage.value).reason, "source_unavailable");
}

TEST_F(OutputFiles, PublishingNeverReplacesAndRollbackNeverFollowsALink) {
  auto staged = to::stage_output_sync(dir, "r", draft());
  ASSERT_TRUE(staged);
  write_file(out("r") / "keep", "k");
  EXPECT_EQ(to::commit_staged_output(dir, "r", *staged).error(), "Output history already exists for this record");
  EXPECT_TRUE(fs::exists(staged->staging_dir / "manifest.json"));
  EXPECT_EQ(read_file(out("r") / "keep"), "k");
  fs::remove_all(out("r"));
  ASSERT_TRUE(to::commit_staged_output(dir, "r", *staged));
  EXPECT_FALSE(fs::exists(staged->staging_dir));
  EXPECT_TRUE(fs::exists(out("r") / "manifest.json"));
  to::cleanup_staged_output(*staged);  // nothing left to remove

  test_support::TempDir outside;
  write_file(outside / "precious", "p");
  fs::create_directory_symlink(outside.path(), out("link"));
  EXPECT_EQ(to::rollback_committed_output(dir, "link").error(), "Output history path is not a real directory");
  EXPECT_TRUE(fs::exists(outside / "precious"));
  ASSERT_TRUE(to::rollback_committed_output(dir, "r"));
  EXPECT_FALSE(fs::exists(out("r")));
  EXPECT_TRUE(to::rollback_committed_output(dir, "never"));
}

// --- removal ---

TEST_F(OutputFiles, DeletingAnOutputTakesItsGeneratedSourcesAndEmptyFolders) {
  write_file(gen() / "a/b/x.png", "X");
  write_file(gen() / "a/keep.png", "K");
  write_file(gen() / "y/z.png", "Z");
  auto d = draft();
  d.attachments.push_back(generated(gen() / "a/b/x.png", "image/png", 1));
  d.attachments.push_back(generated(gen() / "y/z.png", "image/png", 1));
  publish("r", d);
  ASSERT_TRUE(to::delete_record_output(dir, "r"));
  EXPECT_FALSE(fs::exists(out("r")));
  EXPECT_FALSE(fs::exists(gen() / "a/b"));
  EXPECT_TRUE(fs::exists(gen() / "a/keep.png"));
  EXPECT_FALSE(fs::exists(gen() / "y"));
  EXPECT_TRUE(fs::is_directory(gen()));
  EXPECT_TRUE(to::delete_record_output(dir, "r"));  // nothing there: fine
}

TEST_F(OutputFiles, SourcesOutsideTheFolderAndUnreadableManifestsAreLeftAlone) {
  test_support::TempDir outside;
  write_file(outside / "o.png", "O");
  write_file(gen() / "kept.png", "K");
  to::StoredOutputManifest m = sample_manifest();
  m.record_id = "r";
  for (std::string p : {std::string("../../../o.png"), (outside / "o.png").string()}) {
    m.attachments.push_back({"a" + std::to_string(m.attachments.size()), "d", "image/png", "image", 1,
                             to::StoredOutputStorage{to::GeneratedCopy{"a.png", "x", p}}});
  }
  write_file(out("r") / "manifest.json", record::to_pretty(m));
  ASSERT_TRUE(to::delete_record_output(dir, "r"));
  EXPECT_TRUE(fs::exists(outside / "o.png"));

  to::StoredOutputManifest bad = sample_manifest();
  bad.record_id = "s";
  bad.attachments.push_back({"a", "d", "image/png", "image", 1,
                             to::StoredOutputStorage{to::GeneratedCopy{"a.png", "x", "kept.png"}}});
  write_file(out("s") / "manifest.json", record::to_pretty(bad) + "garbage");
  ASSERT_TRUE(to::delete_record_output(dir, "s"));
  EXPECT_FALSE(fs::exists(out("s")));
  EXPECT_TRUE(fs::exists(gen() / "kept.png"));

  fs::create_directory_symlink(outside.path(), out("link"));
  EXPECT_EQ(to::delete_record_output(dir, "link").error(), "Output history path is not a real directory");
  EXPECT_TRUE(fs::exists(outside / "o.png"));
}

// The outputs folder replaced by a link after its record was judged: a
// removal by name would go through the link and take what lies beyond it.
TEST_F(OutputFiles, ARemovalNeverGoesThroughAnOutputsFolderSwappedForALink) {
  test_support::TempDir outside;
  write_file(outside / "r" / "precious", "p");
  fs::create_directory_symlink(outside.path(), dir / "history_outputs");
  EXPECT_FALSE(to::delete_record_output(dir, "r"));
  EXPECT_FALSE(to::rollback_committed_output(dir, "r"));
  EXPECT_EQ(read_file(outside / "r" / "precious"), "p");
}

TEST_F(OutputFiles, ReconcileKeepsOnlyOutputsOfAvailableRecords) {
  test_support::TempDir outside;
  write_file(outside / "target", "t");
  TranscriptionRecord kept = record("kept");
  kept.output_summary = to::pending_output_summary();
  kept.output_summary->detail_state = "available";
  TranscriptionRecord summary_only = record("summary");
  summary_only.output_summary = to::terminal_output_summary_without_detail("x", "success");
  write_file(out("kept") / "manifest.json", "{}");
  write_file(out("summary") / "manifest.json", "{}");
  write_file(out(".staging") / "u" / "manifest.json", "{}");
  write_file(out("stray-file"), "f");
  fs::create_directory_symlink(outside.path(), out("link"));
  write_file(gen() / "left.png", "L");
  auto removed = to::reconcile_outputs(dir, {kept, summary_only});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 4u);
  EXPECT_TRUE(fs::exists(out("kept") / "manifest.json"));
  EXPECT_FALSE(fs::exists(out("summary")));
  EXPECT_FALSE(fs::exists(out(".staging")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out("link"))));
  EXPECT_TRUE(fs::exists(outside / "target"));
  EXPECT_FALSE(fs::exists(gen()));
  fs::remove_all(dir / "history_outputs");
  EXPECT_EQ(*to::reconcile_outputs(dir, {}), 0u);
}

TEST_F(OutputFiles, ClearingAllOutputsRefusesRootsThatAreNotRealDirectories) {
  write_file(dir / "history_outputs", "file");
  EXPECT_EQ(to::clear_all_outputs(dir).error(), "Output history root is not a real directory");
  EXPECT_EQ(read_file(dir / "history_outputs"), "file");
  fs::remove(dir / "history_outputs");
  write_file(out("r") / "manifest.json", "{}");
  write_file(gen() / "g.png", "g");
  ASSERT_TRUE(to::clear_all_outputs(dir));
  EXPECT_FALSE(fs::exists(dir / "history_outputs"));
  EXPECT_FALSE(fs::exists(gen()));
  EXPECT_TRUE(to::clear_all_outputs(dir));
}

// --- reading ---

TEST_F(OutputFiles, DetailDependsOnTheSummarysDetailState) {
  TranscriptionRecord plain = record("plain");
  TranscriptionRecord pending = record("pending", "processing", "voice_assistant");
  pending.output_summary = to::pending_output_summary();
  pending.error_message = "note";
  TranscriptionRecord unavailable = record("unavailable", "success", "voice_assistant");
  unavailable.output_summary = to::pending_output_summary();
  unavailable.output_summary->detail_state = "unavailable";
  TranscriptionRecord lost = record("lost", "success", "voice_assistant");
  lost.output_summary = to::pending_output_summary();
  lost.output_summary->detail_state = "available";
  store_records({plain, pending, unavailable, lost});
  EXPECT_EQ(*to::detail_sync(history, dir, "plain"), std::nullopt);
  auto from_record = to::detail_sync(history, dir, "pending");
  ASSERT_TRUE(from_record && *from_record);
  EXPECT_EQ(record::to_compact(**from_record),
            R"({"schema_version":1,"generated_text":"text of pending","output_mode":"unknown","text_delivery":"pending",)"
            R"("attachment_delivery":"pending","send_verification":"unknown","user_notice":"note","attachments":[]})");
  EXPECT_EQ(to::detail_sync(history, dir, "unavailable").error(), "Output history detail is unavailable");
  EXPECT_EQ(to::detail_sync(history, dir, "lost").error(), "Output history manifest is unavailable");
  EXPECT_EQ(to::preview_asset_sync(history, dir, "lost", "a", "original").error(), "Output history is unavailable");
  EXPECT_EQ(to::detail_sync(history, dir, "nobody").error(), "Transcription record not found");
  EXPECT_EQ(to::detail_sync(history, dir, std::string(129, 'a')).error(), "Invalid record id");
}

TEST_F(OutputFiles, AttachmentAvailabilityIsCheckedLive) {
  std::string png = png_of(4, 3);
  write_file(gen() / "img.png", png);
  write_file(gen() / "edit.png", png);
  write_file(gen() / "gone.png", png);
  asset_file("same.png", png);
  asset_file("nosha.png", png_of_size(to::kMaxHashedKnowledgeBytes + 1));
  asset_file("edited.png", png);
  asset_file("deleted.png", png);
  auto d = draft();
  d.attachments.push_back(generated(gen() / "img.png", "image/png", png.size()));
  d.attachments.push_back(generated(gen() / "edit.png", "image/png", png.size()));
  d.attachments.push_back(generated(gen() / "gone.png", "image/png", png.size()));
  for (const char* rel : {"./assets/same.png", "./assets/edited.png", "./assets/deleted.png"}) {
    d.attachments.push_back({to::KnowledgeAssetSource{rel}, rel, "image/png", "image", png.size()});
  }
  d.attachments.push_back({to::KnowledgeAssetSource{"./assets/nosha.png"}, "big", "image/png", "image",
                           to::kMaxHashedKnowledgeBytes + 1});
  d.attachments.push_back(generated(gen() / "anim.gif", "image/gif", 3));
  auto manifest = publish("r", d);
  // Afterwards: one stored copy edited, one removed; one asset edited, one deleted.
  auto copy_of = [&](std::size_t i) {
    return out("r") / std::get<to::GeneratedCopy>(manifest.attachments[i].storage.value).file_name;
  };
  std::string edited = png;
  edited[edited.size() - 5] ^= 1;
  write_file(copy_of(1), edited);
  fs::remove(copy_of(2));
  asset_file("edited.png", edited);
  fs::remove(asset_path("deleted.png"));

  auto detail = to::detail_sync(history, dir, "r");
  ASSERT_TRUE(detail && *detail) << (detail ? "none" : detail.error());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& a : (*detail)->attachments) got.emplace_back(a.availability, a.previewable);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"available", true},
                                                             {"changed", false},
                                                             {"missing", false},
                                                             {"available", true},
                                                             {"changed", false},
                                                             {"missing", false},
                                                             {"available_unverified", false},
                                                             {"not_retained", false}}));
  EXPECT_EQ((*detail)->delivery.generated_text, "answer");
  EXPECT_EQ((*detail)->delivery.output_mode, "reply_bundle");

  auto id = [&](std::size_t i) { return manifest.attachments[i].asset_id; };
  EXPECT_EQ(to::preview_asset_sync(history, dir, "r", id(6), "original").error(),
            "This output attachment cannot be previewed");
  EXPECT_EQ(to::preview_asset_sync(history, dir, "r", id(7), "original").error(),
            "The original output attachment was not retained");
  EXPECT_EQ(to::preview_asset_sync(history, dir, "r", id(1), "original").error(),
            "The original output attachment has changed");
  EXPECT_EQ(to::preview_asset_sync(history, dir, "r", id(4), "original").error(),
            "The original output attachment has changed");
  EXPECT_EQ(to::preview_asset_sync(history, dir, "r", id(2), "original").error(), "Stored output file is missing");
  EXPECT_EQ(to::reveal_asset_path_sync(history, dir, "r", id(1)).error(), "The stored output attachment has changed");
  EXPECT_EQ(*to::reveal_asset_path_sync(history, dir, "r", id(0)), fs::canonical(copy_of(0)));
  EXPECT_EQ(*to::reveal_asset_path_sync(history, dir, "r", id(6)), fs::canonical(asset_path("nosha.png")));
  EXPECT_EQ(to::reveal_asset_path_sync(history, dir, "r", id(7)).error(),
            "The original output attachment was not retained");
  EXPECT_EQ(to::reveal_asset_path_sync(history, dir, "r", "unknown").error(),
            "Output attachment does not belong to this record");
}

TEST_F(OutputFiles, PreviewsAreVerifiedDecodedAndScaled) {
  std::string wide = png_of(720, 240);
  std::string tall = png_of(30, 600, 4);
  std::string small = png_of(12, 8, 1);
  std::string huge = png_header_only(8001, 5000);
  std::string large_ok = png_header_only(8000, 5000);
  std::string limit(to::kMaxPreviewBytes, '\0');
  std::copy(wide.begin(), wide.end(), limit.begin());
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"wide.png", {wide, "image/png"}},       {"tall.png", {tall, "image/png"}},
      {"small.png", {small, "image/png"}},     {"liar.jpg", {wide, "image/jpeg"}},
      {"huge.png", {huge, "image/png"}},       {"large.png", {large_ok, "image/png"}},
      {"text.png", {"plain text", "image/png"}}, {"limit.png", {limit, "image/png"}},
      {"tiff.png", {std::string("II*\0\x08\0\0\0\0\0", 10), "image/png"}},
  };
  auto d = draft();
  for (const auto& [name, f] : files) {
    write_file(gen() / name, f.first);
    // Generated copies keep png, jpg and webp; the others go as knowledge references.
    d.attachments.push_back(generated(gen() / name, f.second, f.first.size()));
  }
  auto manifest = publish("r", d);
  auto asset = [&](const std::string& name) {
    for (const auto& a : manifest.attachments) {
      if (a.display_name == name) return a.asset_id;
    }
    return std::string();
  };
  auto original = to::preview_asset_sync(history, dir, "r", asset("wide.png"), "original");
  ASSERT_TRUE(original) << original.error();
  EXPECT_EQ(original->media_type, "image/png");
  ASSERT_TRUE(original->data_url.starts_with("data:image/png;base64,"));
  EXPECT_EQ(decode_base64(original->data_url.substr(22)), wide);
  const std::tuple<const char*, std::uint32_t, std::uint32_t> thumbs[] = {
      {"wide.png", 360, 120}, {"tall.png", 12, 240}, {"small.png", 360, 240}};
  for (auto [name, w, h] : thumbs) {
    auto thumb = to::preview_asset_sync(history, dir, "r", asset(name), "thumbnail");
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->media_type, "image/png");
    EXPECT_EQ(png_size(decode_base64(thumb->data_url.substr(22))), std::make_pair(w, h)) << name;
  }
  auto error = [&](const std::string& name, const char* variant = "original") {
    auto r = to::preview_asset_sync(history, dir, "r", asset(name), variant);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(error("liar.jpg"), "Output attachment type does not match its content");
  EXPECT_EQ(error("huge.png"), "Output attachment dimensions exceed the safety limit");
  EXPECT_EQ(error("large.png"), "Output attachment image is invalid");
  EXPECT_EQ(error("text.png"), "Output attachment is not a supported image");
  // A TIFF is a known format, just not one the preview shows.
  EXPECT_EQ(error("tiff.png"), "Output attachment type does not match its content");
  EXPECT_EQ(error("limit.png", "thumbnail"), "ok");  // exactly at the size limit
  EXPECT_EQ(error("wide.png", "Thumbnail"), "Unsupported output preview variant");
  EXPECT_EQ(to::preview_asset_sync(history, dir, "r", "bad.id", "original").error(), "Invalid asset id");
  auto detail = to::detail_sync(history, dir, "r");
  for (const auto& a : (*detail)->attachments) {
    if (a.display_name == "limit.png" || a.display_name == "liar.jpg") {
      EXPECT_TRUE(a.previewable) << a.display_name;
    }
  }
}

TEST_F(OutputFiles, AnImageOneByteOverTheLimitIsNotPreviewable) {
  std::string over(to::kMaxPreviewBytes + 1, '\0');
  write_file(gen() / "over.png", over);
  auto d = draft();
  d.attachments.push_back(generated(gen() / "over.png", "image/png", over.size()));
  auto manifest = publish("r", d);
  auto detail = to::detail_sync(history, dir, "r");
  EXPECT_EQ((*detail)->attachments[0].availability, "available");
  EXPECT_FALSE((*detail)->attachments[0].previewable);
  EXPECT_EQ(to::preview_asset_sync(history, dir, "r", manifest.attachments[0].asset_id, "thumbnail").error(),
            "This output attachment cannot be previewed");
}

}  // namespace
