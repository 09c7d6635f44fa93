#include "agent/tools/knowledge_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/unicode_text.hpp"
#include "config/dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using agent::tools::knowledge_assets::InspectKnowledgeAssetTool;
using agent::tools::knowledge_assets::ReadKnowledgeFaqTool;
using agent::tools::knowledge_assets::validate_inspectable_image;
using nlohmann::json;

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }

// Headers only: enough for the format and the size, no pixels.
std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5);
}
std::string jpeg(std::uint32_t w, std::uint32_t h) {
  std::string app0 = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) + char(h >> 8) + char(h) + char(w >> 8) + char(w) +
                    std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return app0 + sof;
}
std::string gif(std::uint32_t w, std::uint32_t h) { return "GIF89a" + le16(w) + le16(h) + std::string("\0\0\0", 3); }
std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
  auto le24 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16)}; };
  return std::string("RIFF\x1e\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0", 24) + le24(w - 1) + le24(h - 1) + "pad";
}

TEST(ImageSniff, ValidationNamesEveryRefusal) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"plain text", "image/png", "Attachment is not a supported raster image"},
      {"BM\x36\0\0\0", "image/bmp",
       "This image type cannot be inspected; PNG, JPEG, GIF, and WebP are supported. The attachment can still be "
       "sent as a file."},
      {std::string("II*\0", 4), "image/tiff",
       "This image type cannot be inspected; PNG, JPEG, GIF, and WebP are supported. The attachment can still be "
       "sent as a file."},
      {jpeg(10, 10), "image/png", "Attachment image type changed during validation"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png", "Failed to read raster image dimensions"},
      {jpeg(8000, 6000), "image/jpeg",
       "Image dimensions exceed the 40000000 pixel inspection limit. The attachment can still be sent as a file."},
  };
  for (const auto& [bytes, type, text] : cases) {
    auto result = validate_inspectable_image(bytes, type);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_EQ(*validate_inspectable_image(png(8000, 5000), "image/png"), "image/png");
  EXPECT_EQ(*validate_inspectable_image(jpeg(6000, 6000), "image/jpeg"), "image/jpeg");
  EXPECT_EQ(*validate_inspectable_image(gif(1, 1), "image/gif"), "image/gif");
  EXPECT_EQ(*validate_inspectable_image(webp_vp8x(2, 2), "image/webp"), "image/webp");
}

class KnowledgeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *config::get_config_dir();
    fs::create_directories(root);
    test_support::empty_directory(root);
    context.data_dir = root;
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  Result<agent::types::ToolResult> read(const json& arguments) {
    return ReadKnowledgeFaqTool().execute(arguments, context, {});
  }
  Result<agent::types::ToolResult> inspect(const json& arguments) {
    return InspectKnowledgeAssetTool().execute(arguments, context, {});
  }
  fs::path root;
  agent::types::ToolContext context;
};

TEST_F(KnowledgeTools, ReadHandsOutRefsThatInspectAccepts) {
  put("memory/knowledge/assets/chart.png", png(4, 3));
  put("memory/knowledge/assets/plan.pdf", "%PDF-1.4 tiny");
  put("memory/knowledge/faq.md", "Opening hours.\n\n![chart](./assets/chart.png) and [plan](./assets/plan.pdf)\n");
  EXPECT_EQ(read(json::object()).error(), "read_knowledge_note requires location");
  EXPECT_EQ(read({{"location", "   "}}).error(), "read_knowledge_note requires location");
  auto note = read({{"location", "  memory/knowledge/faq.md "}});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->title, "Knowledge FAQ");
  EXPECT_EQ(note->preview, "FAQ with 2 attachment(s)");
  EXPECT_EQ(**note->metadata, (json{{"attachment_count", 2}}));
  EXPECT_FALSE(note->truncated);
  json out = json::parse(note->output);
  EXPECT_EQ(out["location"], "memory/knowledge/faq.md");
  ASSERT_EQ(out["attachments"].size(), 2u);
  EXPECT_EQ(out["attachments"][0]["display_name"], "chart.png");
  EXPECT_EQ(out["attachments"][0]["media_type"], "image/png");
  EXPECT_EQ(out["attachments"][1]["kind"], "document");
  std::string image_ref = out["attachments"][0]["attachment_ref"];
  std::string pdf_ref = out["attachments"][1]["attachment_ref"];
  EXPECT_EQ(image_ref.size(), 35u);
  EXPECT_TRUE(note->output.starts_with("{\"attachments\":[{\"attachment_ref\":"));

  auto image = inspect({{"attachment_ref", " " + image_ref + " "}});
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->title, "Knowledge image");
  EXPECT_EQ(image->preview, "Inspect image: chart.png");
  json description = json::parse(image->output);
  EXPECT_EQ(description["attachment_ref"], image_ref);
  EXPECT_EQ(description["media_type"], "image/png");
  EXPECT_EQ(description["size_bytes"], png(4, 3).size());
  const json& entry = (**image->metadata)["images"][0];
  EXPECT_EQ(entry["mime"], "image/png");
  EXPECT_EQ(entry["image_base64"], digest::base64(png(4, 3)));

  EXPECT_EQ(inspect({{"attachment_ref", pdf_ref}}).error(),
            "This version can inspect images only; the attachment can still be sent as a file.");
  EXPECT_EQ(inspect({{"attachment_ref", " "}}).error(), "inspect_knowledge_asset requires attachment_ref");
  agent::types::ToolContext other_run;
  other_run.data_dir = root;
  EXPECT_EQ(InspectKnowledgeAssetTool().execute({{"attachment_ref", image_ref}}, other_run, {}).error(),
            "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment.");
  // A second read hands out new refs; the first stay valid.
  auto again = read({{"location", "faq.md"}});
  ASSERT_TRUE(again);
  EXPECT_NE(json::parse(again->output)["attachments"][0]["attachment_ref"], image_ref);
  EXPECT_TRUE(inspect({{"attachment_ref", image_ref}}));
  // JPEG bytes under a PNG name reach the model as JPEG.
  put("memory/knowledge/assets/chart.png", jpeg(4, 3));
  auto swapped = inspect({{"attachment_ref", image_ref}});
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ((**swapped->metadata)["images"][0]["mime"], "image/jpeg");
  EXPECT_EQ(json::parse(swapped->output)["media_type"], "image/jpeg");
}

TEST_F(KnowledgeTools, TheBodyIsCutToTheReadBudgetByCharacters) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "\u4e2d";
  put("memory/knowledge/long.md", body);
  auto whole = read({{"location", "long.md"}});
  ASSERT_TRUE(whole);
  std::size_t full = unicode_text::count_chars(whole->output);
  context.read_file_max_output_chars = full;
  auto exact = read({{"location", "long.md"}});
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->output, whole->output);
  context.read_file_max_output_chars = full - 1;
  auto cut = read({{"location", "long.md"}});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_LE(unicode_text::count_chars(cut->output), full - 1);
  json out = json::parse(cut->output);
  std::string markdown = out["markdown"];
  EXPECT_TRUE(markdown.ends_with("[Knowledge note body truncated to fit the model context.]"));
  EXPECT_EQ(out["warnings"].back(), "Knowledge note body was truncated; attachment refs and warnings remain complete.");
  context.read_file_max_output_chars = 10;
  auto tiny = read({{"location", "long.md"}});
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->truncated);
  EXPECT_EQ(json::parse(tiny->output)["markdown"], "");
}

TEST_F(KnowledgeTools, OnlyThe32FirstAttachmentsGetRefs) {
  std::string note;
  for (int i = 0; i < 40; ++i) {
    put("memory/knowledge/assets/f" + std::to_string(i) + ".png", png(1, 1));
    note += "![](./assets/f" + std::to_string(i) + ".png)\n";
  }
  put("memory/knowledge/many.md", note);
  auto read_many = read({{"location", "many.md"}});
  ASSERT_TRUE(read_many) << read_many.error();
  json out = json::parse(read_many->output);
  EXPECT_EQ(out["attachments"].size(), 32u);
  EXPECT_EQ(out["attachments"][31]["display_name"], "f31.png");
  EXPECT_EQ(out["warnings"].back(),
            "Only the first 32 attachments received sendable refs; 8 additional attachment(s) were omitted.");
}

}  // namespace
