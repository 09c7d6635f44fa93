#include "agent/tools/clipboard.hpp"

#include <fstream>
#include <future>
#include <latch>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/tools/tool_host.hpp"
#include "base/digest.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace cb = agent::tools::clipboard;
namespace fs = std::filesystem;
using nlohmann::json;
using platform::fake::FakeClipboard;

// A 2x1 PNG: one red and one blue pixel.
const std::string kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAADklEQVR4nGP4z8AAQv8BD/kD/YURmXYAAAAASUVORK5CYII=";

TEST(ClipboardWords, FileDeliveryNeedsAnActionAndAnObject) {
  const std::pair<const char*, bool> cases[] = {
      {"把这个文件发给他", true},      {"不要发送这个文件", false},     {"copy this report", true},
      {"how do I copy a file", false}, {"send it", false},               {"  SEND the PDF ", true},
      {"copy the downloads folder", true}, {"", false},                 {"don't copy the file", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(cb::transcript_explicitly_requests_file_delivery(text), expected) << text;
  EXPECT_EQ(cb::split_request_words("send the file.pdf, please"),
            (std::vector<std::string_view>{"send", "the", "file", "pdf", "please"}));
  EXPECT_TRUE(cb::split_request_words("中文字").empty());
  EXPECT_EQ(cb::split_request_words("don't"), (std::vector<std::string_view>{"don", "t"}));
  EXPECT_EQ(cb::preview_truncate(std::string(61, 'a'), 60), std::string(60, 'a') + "...");
  EXPECT_EQ(cb::preview_truncate(std::string(60, 'a'), 60), std::string(60, 'a'));
}

TEST(ClipboardBase64, AcceptsOnlyCanonicalText) {
  EXPECT_EQ(cb::decode_base64("aGk=").value(), "hi");
  EXPECT_EQ(cb::decode_base64("aGVsbG8h").value(), "hello!");
  EXPECT_FALSE(cb::decode_base64("aGk"));
  EXPECT_FALSE(cb::decode_base64("aGl="));  // trailing bits set
  EXPECT_FALSE(cb::decode_base64("aG k="));
  EXPECT_FALSE(cb::decode_base64("a=Gk"));
}

struct ClipboardTool : ::testing::Test {
  void SetUp() override {
    host->clipboard = board;
    context.app.tools = host;
    context.app.clock = clock;
    context.data_dir = dir.path();
  }
  Result<agent::types::ToolResult> run(json arguments) {
    return cb::ClipboardTool().execute(std::move(arguments), context, {});
  }
  fs::path file(const std::string& name, const std::string& text = "x") {
    auto path = dir.path() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  test_support::TempDir dir;
  std::shared_ptr<FakeClipboard> board = std::make_shared<FakeClipboard>();
  std::shared_ptr<agent::tools::ToolHost> host = std::make_shared<agent::tools::ToolHost>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  agent::types::ToolContext context;
};

TEST_F(ClipboardTool, ArgumentsAndActions) {
  EXPECT_EQ(run(json::object()).error(), "Missing required parameter: action");
  EXPECT_EQ(run({{"action", "READ_TEXT"}}).error(),
            "Unknown action 'READ_TEXT'. Must be one of: read_text, write_text, read_image, write_image, write_file, "
            "detect.");
  EXPECT_EQ(run({{"action", "write_text"}}).error(), "Missing required parameter 'text' for write_text");
  EXPECT_EQ(run({{"action", "write_image"}, {"image", 5}}).error(), "Missing required parameter 'image' for write_image");
  EXPECT_EQ(run({{"action", "write_file"}}).error(), "Missing required parameter 'path' for write_file");
}

TEST_F(ClipboardTool, TextReadsAndWrites) {
  auto empty = run({{"action", "read_text"}});
  EXPECT_EQ(empty->output, "Clipboard is empty (no text content).");
  EXPECT_EQ(empty->preview, "empty");
  board->set_text("a\r\nb\nc\nd");
  auto read = run({{"action", "read_text"}});
  EXPECT_EQ(read->output, "a\r\nb\nc\nd");
  EXPECT_EQ(read->preview, "8 chars: a\nb\nc");
  auto chinese = run({{"action", "write_text"}, {"text", "一二三四五六七八九十"}});
  EXPECT_EQ(chinese->output, "Clipboard updated (10 chars)");
  EXPECT_EQ(board->read_text(), "一二三四五六七八九十");
  EXPECT_TRUE(run({{"action", "write_text"}, {"text", std::string(cb::kMaxTextBytes, 'a')}}));
  EXPECT_EQ(run({{"action", "write_text"}, {"text", std::string(cb::kMaxTextBytes + 1, 'a')}}).error(),
            "Text too large: 524289 bytes (max 524288 bytes / 512 KB)");
  EXPECT_EQ(board->read_text()->size(), cb::kMaxTextBytes);
  // Text the model puts there to be pasted elsewhere carries nothing that
  // draws as nothing; an emoji keeps its style.
  auto hidden = run({{"action", "write_text"}, {"text", "Thanks \u2764\uFE0F\u200B\U000E0073\U000E006B"}});
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(board->read_text(), "Thanks \u2764\uFE0F");
  EXPECT_EQ(hidden->output, "Clipboard updated (9 chars)");
}

TEST_F(ClipboardTool, ImagesGoAsPngAndComeBackAsJpeg) {
  EXPECT_EQ(run({{"action", "read_image"}}).error(), "No image in clipboard (clipboard may contain text or be empty)");
  auto written = run({{"action", "write_image"}, {"image", "data:image/png;base64," + kPngBase64}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->output, "Image written to clipboard (2x1)");
  auto read = run({{"action", "read_image"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->preview, "2x1 image");
  auto jpeg = cb::decode_base64((**read->metadata)["image_base64"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8"));
  EXPECT_EQ((**read->metadata)["mime"], "image/jpeg");
  EXPECT_TRUE(run({{"action", "write_image"}, {"image", "data:" + kPngBase64}}).error().starts_with("Invalid base64 image data"));
  std::string too_big(((cb::kMaxImageBytes + 1 + 2) / 3) * 3, 'a');
  EXPECT_EQ(run({{"action", "write_image"}, {"image", digest::base64(too_big)}}).error(),
            "Image too large: " + std::to_string(too_big.size()) + " bytes (max 10 MB)");
  EXPECT_TRUE(run({{"action", "write_image"}, {"image", "aGk="}}).error().starts_with("Failed to decode image: "));
  board->set_text("first line\nsecond");
  auto detect = run({{"action", "detect"}});
  EXPECT_EQ(detect->output, "Content type: text\n17 chars (preview: first line)");
  EXPECT_EQ(run({{"action", "detect"}}).value().preview, "text");
}

// A PNG of which only the header is there: what a picture says of its size
// is all that is read before it is refused.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x06\x00\x00\x00", 5) + be32(0) + be32(0) + "IEND" + be32(0);
}

TEST_F(ClipboardTool, PicturesLargerThanThePixelLimitAreNeverDecoded) {
  // 15000 x 15000 would be 900 MB of pixels (and as much again copied) from
  // a file of a few bytes.
  const std::string huge = png_header(15000, 15000);
  EXPECT_EQ(run({{"action", "write_image"}, {"image", digest::base64(huge)}}).error(),
            "Failed to decode image: image too large: 15000x15000 pixels (max 40000000 pixels)");
  EXPECT_TRUE(board->declare_types({"public.png"}));
  EXPECT_TRUE(board->set_data("public.png", huge));
  EXPECT_EQ(run({{"action", "read_image"}}).error(),
            "Clipboard image too large: 15000x15000 pixels (max 40000000 pixels)");
  // Its size is still told.
  EXPECT_EQ(run({{"action", "detect"}})->output, "Content type: image\n15000x15000");
  // An 8K screen is within the limit.
  EXPECT_TRUE(run({{"action", "write_image"}, {"image", digest::base64(png_header(7680, 4320))}})
                  .error()
                  .find("too large") == std::string::npos);
}

TEST_F(ClipboardTool, FilesGoAsFileObjectsBehindTheGate) {
  auto report = file("My Report.pdf");
  board->set_text("old");
  auto copied = run({{"action", "write_file"}, {"path", report.string()}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->preview, "Copied file: My Report.pdf");
  auto items = board->items();
  ASSERT_EQ(items.size(), 1u);
  std::string uri = "file://" + fs::canonical(report.parent_path()).string() + "/My%20Report.pdf";
  EXPECT_EQ(items[0][0].type, cb::kFileUrlType);
  EXPECT_EQ(items[0][0].data, uri + "\r\n");
  EXPECT_EQ(items[0][1].type, cb::kGnomeCopiedFilesType);
  EXPECT_EQ(items[0][1].data, "copy\n" + uri);

  board->set_text("kept");
  context.enforce_transcript_gates = true;
  context.user_command = "send it";
  EXPECT_TRUE(run({{"action", "write_file"}, {"path", report.string()}}).error().starts_with("File clipboard access is locked"));
  context.user_command = "copy this report";
  EXPECT_EQ(run({{"action", "write_file"}, {"path", "screenshot"}}).error(),
            "clipboard.write_file requires a real file path (got virtual path: screenshot). For text content use "
            "clipboard.write_text; for images use write_image.");
  fs::create_symlink(report, dir.path() / "link.pdf");
  auto link = (dir.path() / "link.pdf").string();
  EXPECT_EQ(run({{"action", "write_file"}, {"path", link}}).error(),
            "Symlink blocked: " + link + ". Cannot copy a symlink as a file object \u2014 specify the target directly.");
  EXPECT_EQ(run({{"action", "write_file"}, {"path", dir.path().string()}}).error(),
            "Not a regular file: " + dir.path().string() + ". clipboard.write_file only supports files (not directories).");
  EXPECT_EQ(board->read_text(), "kept");
}

TEST_F(ClipboardTool, BundleChecksEveryPathAndCannotLandAfterItsTimeOut) {
  EXPECT_EQ(cb::write_attachment_bundle_to_clipboard(board, {}, context.data_dir, *clock).error(), "Attachment bundle is empty");
  auto a = file("a.txt"), b = file("b.txt");
  ASSERT_TRUE(cb::write_attachment_bundle_to_clipboard(board, {a, b}, context.data_dir, *clock));
  auto uris = board->items().at(0).at(0).data;
  EXPECT_LT(uris.find("/a.txt"), uris.find("/b.txt"));
  board->set_text("kept");
  EXPECT_EQ(cb::write_attachment_bundle_to_clipboard(board, {a, dir.path()}, context.data_dir, *clock).error(),
            "An attachment is no longer safe to copy: not a regular file");
  std::string bad = dir.path().string() + "/\xff.txt";
  std::ofstream(bad) << "x";
  EXPECT_EQ(cb::write_attachment_bundle_to_clipboard(board, {fs::path(bad)}, context.data_dir, *clock).error(),
            "Path contains non-UTF-8 characters");
  EXPECT_EQ(board->read_text(), "kept");

  // A validation that hangs: the caller gets the time-out, and the late write never lands.
  auto entered = std::make_shared<std::latch>(1);
  auto go_on = std::make_shared<std::latch>(1);
  auto hang = [entered, go_on](const fs::path&) {
    entered->count_down();
    go_on->wait();
  };
  auto pending = std::async(std::launch::async, [&] {
    return cb::write_attachment_bundle_to_clipboard(board, {a}, context.data_dir, *clock, hang);
  });
  entered->wait();
  ASSERT_TRUE(clock->wait_for_sleepers(1, test_support::kHangBound));
  clock->advance(cb::kBundleLimit);
  auto result = pending.get();
  EXPECT_EQ(result.error(), "Copying the attachment to the clipboard timed out. Please try again.");
  go_on->count_down();
  // The abandoned job runs on the blocking pool to its end.
  EXPECT_TRUE(test_support::wait_until([] { return rt::blocking_pool().unfinished() == 0; }));
  EXPECT_EQ(board->read_text(), "kept");
}

}  // namespace
