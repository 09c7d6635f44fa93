// The chunked upload: begin, append, commit, abort and the stale clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <regex>

#include "memory/assets.hpp"
#include "memory_fixture.hpp"

namespace {

using namespace memory::assets;
using namespace std::string_literals;

std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
    out += '=';
  }
  return out;
}

class UploadTest : public MemoryTest {
 protected:
  std::string begin(const std::string& name, std::uint64_t total,
                    std::optional<KnowledgeAssetUploadSource> source = KnowledgeAssetUploadSource::Drop,
                    std::optional<std::string> media_type = std::nullopt) {
    auto started = begin_knowledge_asset_upload(uploads_, root_, {name, media_type, total, source});
    EXPECT_TRUE(started) << started.error();
    return started ? started->upload_id : std::string();
  }

  Result<KnowledgeAssetUploadProgress> append(const std::string& id, const std::string& bytes, std::uint64_t offset) {
    return append_knowledge_asset_upload_chunk(uploads_, root_, {id, base64(bytes), offset});
  }

  Result<KnowledgeAsset> upload(const std::string& name, const std::string& bytes) {
    std::string id = begin(name, bytes.size());
    auto appended = append(id, bytes, 0);
    if (!appended) return fail(appended.error());
    return commit_knowledge_asset_upload(uploads_, root_, id);
  }

  std::string staged(const std::string& id, const char* ext) const {
    return "memory/.system/knowledge-asset-imports/" + id + ext;
  }

  void age(const std::string& relative, int seconds) const {
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::lutimes(path(relative).c_str(), times);
  }

  // The program's uploads.
  Uploads uploads_;
};

TEST_F(UploadTest, ChunksArePublishedWithoutOverwritingAndPrivately) {
  std::string png = "\x89PNG\r\n\x1A\n"s + std::string(100, 'p');
  std::string id = begin("photo.png", png.size());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(mode_of(path(staged(id, ".part"))), 0600u);
  EXPECT_EQ(mode_of(path(staged(id, ".json"))), 0600u);
  EXPECT_EQ(mode_of(path("memory/.system/knowledge-asset-imports")), 0700u);
  auto first = append(id, png.substr(0, 50), 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->next_offset, 50u);
  EXPECT_FALSE(first->complete);
  auto last = append(id, png.substr(50), 50);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(last->complete);
  auto asset = commit_knowledge_asset_upload(uploads_, root_, id);
  ASSERT_TRUE(asset) << asset.error();
  EXPECT_EQ(asset->display_name, "photo.png");
  EXPECT_EQ(asset->markdown, "![photo.png](./assets/photo.png)");
  EXPECT_EQ(asset->media_type, "image/png");
  EXPECT_EQ(read("memory/knowledge/assets/photo.png"), png);
  EXPECT_EQ(mode_of(path("memory/knowledge/assets/photo.png")), 0600u);
  EXPECT_EQ(mode_of(path("memory/knowledge/assets")), 0700u);
  EXPECT_FALSE(exists(staged(id, ".part")));
  EXPECT_FALSE(exists(staged(id, ".json")));

  auto second = upload("photo.png", "other");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->display_name, "photo (2).png");
  EXPECT_EQ(second->relative_path, "./assets/photo%20%282%29.png");
  EXPECT_EQ(read("memory/knowledge/assets/photo.png"), png);
  EXPECT_EQ(upload("README", "a")->display_name, "README");
  EXPECT_EQ(upload("README", "b")->display_name, "README (2)");
  EXPECT_EQ(upload("archive.tar.gz", "c")->display_name, "archive.tar.gz");
  EXPECT_EQ(upload("archive.tar.gz", "d")->display_name, "archive.tar (2).gz");
}

TEST_F(UploadTest, BeginChecksTheRequest) {
  EXPECT_EQ(begin_knowledge_asset_upload(uploads_, root_, {"a", std::nullopt, 0, std::nullopt}).error(),
            "Attachment is empty");
  EXPECT_EQ(
      begin_knowledge_asset_upload(uploads_, root_, {"a", std::nullopt, kMaxAssetBytes + 1, std::nullopt}).error(),
      "Attachment exceeds the 536870912 byte limit");
  EXPECT_TRUE(begin_knowledge_asset_upload(uploads_, root_, {"a", std::nullopt, kMaxAssetBytes, std::nullopt}));
  EXPECT_EQ(begin_knowledge_asset_upload(uploads_, root_, {"a", std::string(129, 'x'), 1, std::nullopt}).error(),
            "Attachment media type is invalid");
  EXPECT_EQ(begin_knowledge_asset_upload(uploads_, root_, {"a", "image/\tpng", 1, std::nullopt}).error(),
            "Attachment media type is invalid");
  auto start = begin_knowledge_asset_upload(uploads_, root_, {"a", std::string(128, 'x'), 1, std::nullopt});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->next_offset, 0u);
  EXPECT_EQ(start->max_chunk_bytes, 4194304u);
}

TEST(UploadNames, GenericPastesGetATimeNameAndEveryNameIsMadeSafe) {
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto paste = KnowledgeAssetUploadSource::Paste;
  auto drop = KnowledgeAssetUploadSource::Drop;
  EXPECT_EQ(choose_upload_file_name(" Clipboard.PNG ", "image/jpeg; q=1", paste, now), "image-20231114-221320-123.jpg");
  EXPECT_EQ(choose_upload_file_name("", std::nullopt, paste, now), "image-20231114-221320-123.png");
  EXPECT_EQ(choose_upload_file_name("pasted-image.png", "image/webp", paste, now), "image-20231114-221320-123.webp");
  EXPECT_EQ(choose_upload_file_name("Clipboard.PNG", "image/jpeg", drop, now), "Clipboard.PNG");
  EXPECT_EQ(choose_upload_file_name("holiday.png", "image/png", paste, now), "holiday.png");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a:b?c.txt  ", "a_b_c.txt"},
      {"...notes.md...", "notes.md"},
      {"%41.txt", "_41.txt"},
      {"100%.txt", "100%.txt"},
      {"con.tar.gz", "_con.tar.gz"},
      {"Con", "_Con"},
      {"LPT9.log", "_LPT9.log"},
      {"console.txt", "console.txt"},
      {"a\tb|c\"d<e>f*g/h\\i", "a_b_c_d_e_f_g_h_i"},
      {" . . ", "file"},
      {"", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_upload_file_name(c.in, std::nullopt, drop, now), c.out) << c.in;

  std::string long_name = std::string(296, 'n') + ".png";
  EXPECT_EQ(choose_upload_file_name(long_name, std::nullopt, drop, now), std::string(176, 'n') + ".png");
  // The cut falls back to a character boundary: 3-byte characters, 176 is not a multiple of 3.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "中";
  std::string cut = choose_upload_file_name(cjk + ".png", std::nullopt, drop, now);
  EXPECT_EQ(cut, std::string(cjk, 0, 174) + ".png");
  EXPECT_EQ(choose_upload_file_name(std::string(200, 'x') + "." + std::string(40, 'e'), std::nullopt, drop, now),
            std::string(147, 'x') + "." + std::string(32, 'e'));
}

TEST_F(UploadTest, OffsetMismatchKeepsTheUploadOtherAppendFailuresEndIt) {
  std::string id = begin("data.bin", 8);
  ASSERT_TRUE(append(id, "abcd", 0));
  EXPECT_EQ(append(id, "efgh", 0).error(), "Attachment chunk offset mismatch: expected 4, received 0");
  ASSERT_TRUE(append(id, "efgh", 4));

  struct Case {
    std::string chunk, error;
  } cases[] = {
      {"QQ", "Attachment chunk is not valid base64"},
      {"QR==", "Attachment chunk is not valid base64"},
      {"QQ==\n", "Attachment chunk is not valid base64"},
      {"", "Attachment chunk has an invalid size"},
      {base64("toolong!!"), "Attachment chunks exceed the declared size"},
      {std::string(kMaxChunkTextChars + 1, 'A'), "Attachment chunk exceeds the chunk size limit"},
  };
  for (const auto& c : cases) {
    std::string upload = begin("data.bin", 8);
    auto refused = append_knowledge_asset_upload_chunk(uploads_, root_, {upload, c.chunk, 0});
    ASSERT_FALSE(refused) << c.chunk.substr(0, 10);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_FALSE(exists(staged(upload, ".part")));
    EXPECT_EQ(append(upload, "a", 0).error(), "Attachment upload does not exist");
  }
}

TEST_F(UploadTest, ChunkOfFourMebibytesIsTheLargest) {
  std::string id = begin("big.bin", kMaxChunkBytes + 1);
  std::string chunk(kMaxChunkBytes, 'x');
  auto accepted = append(id, chunk, 0);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->next_offset, kMaxChunkBytes);

  std::string other = begin("big.bin", kMaxChunkBytes + 1);
  EXPECT_EQ(append(other, chunk + "y", 0).error(), "Attachment chunk has an invalid size");
  EXPECT_FALSE(exists(staged(other, ".json")));
}

TEST_F(UploadTest, IncompleteCommitEndsTheUpload) {
  std::string id = begin("notes.txt", 4);
  ASSERT_TRUE(append(id, "abc", 0));
  EXPECT_EQ(commit_knowledge_asset_upload(uploads_, root_, id).error(),
            "Attachment upload is incomplete: expected 4 bytes, received 3");
  EXPECT_EQ(append(id, "d", 3).error(), "Attachment upload does not exist");
  EXPECT_EQ(commit_knowledge_asset_upload(uploads_, root_, id).error(), "Attachment upload does not exist");
}

TEST_F(UploadTest, IdsMustBeCanonicalAndAbortIsForgiving) {
  std::string id = begin("a.txt", 1);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(abort_knowledge_asset_upload(uploads_, root_, upper).error(), "Attachment upload id is not canonical");
  EXPECT_EQ(abort_knowledge_asset_upload(uploads_, root_, "not-a-uuid").error(), "Invalid attachment upload id");
  EXPECT_EQ(append(std::string("../../../etc/passwd"), "a", 0).error(), "Invalid attachment upload id");
  auto aborted = abort_knowledge_asset_upload(uploads_, root_, id);
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(aborted->part_removed);
  EXPECT_FALSE(exists(staged(id, ".json")));
  auto again = abort_knowledge_asset_upload(uploads_, root_, id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->part_removed);
  EXPECT_TRUE(abort_knowledge_asset_upload(uploads_, root_, "0b5c7e5e-3f7a-4c55-9d0e-0d7a4d3b2a11"));
}

TEST_F(UploadTest, TamperedMetadataIsRefusedAndRemoved) {
  std::string id = begin("a.txt", 1);
  put(staged(id, ".json"), R"({"uploadId":")" + id + R"(","fileName":"../escape.txt","mediaType":null,"totalBytes":1})");
  ASSERT_TRUE(append(id, "a", 0).error() == "Attachment upload metadata is invalid");
  EXPECT_FALSE(exists(staged(id, ".part")));

  std::string other = begin("a.txt", 1);
  put(staged(other, ".json"), R"({"uploadId":")" + id + R"(","fileName":"a.txt","mediaType":null,"totalBytes":1})");
  EXPECT_EQ(commit_knowledge_asset_upload(uploads_, root_, other).error(),
            "Attachment upload metadata does not match the request");
}

TEST_F(UploadTest, StaleUploadsGoButOneStillReceivingChunksStays) {
  std::string stale = begin("old.txt", 10);
  std::string receiving = begin("live.txt", 10);
  age(staged(stale, ".part"), 90'000);
  age(staged(stale, ".json"), 90'000);
  // Begun long ago but written to a minute ago: its metadata file is old, its payload is not.
  age(staged(receiving, ".json"), 90'000);
  age(staged(receiving, ".part"), 60);
  put("memory/.system/knowledge-asset-imports/notes.part", "keep");
  age("memory/.system/knowledge-asset-imports/notes.part", 90'000);
  std::string target_id = "0b5c7e5e-3f7a-4c55-9d0e-0d7a4d3b2a11";
  put("memory/elsewhere.txt", "x");
  ASSERT_EQ(::symlink(path("memory/elsewhere.txt").c_str(), path(staged(target_id, ".part")).c_str()), 0);
  age(staged(target_id, ".part"), 90'000);

  begin("new.txt", 1);
  EXPECT_FALSE(exists(staged(stale, ".part")));
  EXPECT_FALSE(exists(staged(stale, ".json")));
  EXPECT_TRUE(exists(staged(receiving, ".part")));
  EXPECT_TRUE(exists(staged(receiving, ".json")));
  EXPECT_TRUE(exists("memory/.system/knowledge-asset-imports/notes.part"));
  EXPECT_TRUE(exists(staged(target_id, ".part")));
  EXPECT_TRUE(append(receiving, "0123456789", 0));
}

TEST_F(UploadTest, UploadSurvivesARestartBecauseItLivesOnDisk) {
  std::string id = begin("doc.pdf", 9);
  ASSERT_TRUE(append(id, "%PDF-", 0));
  // Nothing of the upload is kept in memory: another "process" continues it.
  ASSERT_TRUE(append(id, "1.7\n", 5));
  auto asset = commit_knowledge_asset_upload(uploads_, root_, id);
  ASSERT_TRUE(asset) << asset.error();
  EXPECT_EQ(asset->kind, KnowledgeAssetKind::Document);
  EXPECT_EQ(asset->markdown, "[doc.pdf](./assets/doc.pdf)");
}

}  // namespace
