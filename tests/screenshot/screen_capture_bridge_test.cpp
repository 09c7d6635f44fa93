// The rules of the bridge's answers, the same for every bridge: an error text
// wins over JSON, an empty answer and unreadable JSON name the call, texts
// arrive with invalid UTF-8 replaced, and a BGRA frame becomes RGBA in place.
#include "screenshot/screen_capture_bridge.hpp"

#include <gtest/gtest.h>

#include "platform/fake/screen_capture.hpp"

namespace {

using screen_capture_bridge::capture_frontmost_focus_info;
using screen_capture_bridge::frame_to_rgba_image;
using screen_capture_bridge::list_shareable_content;
using platform::NativeFrame;
using platform::NativeJson;

constexpr std::string_view kWindow =
    R"({"window_id":7,"app_pid":42,"app_name":"Mail","x":-5,"y":3,"width":800,"height":600,"window_layer":0,)"
    R"("on_screen":true,"active":false)";
constexpr std::string_view kDisplay = R"({"display_id":1,"x":0,"y":0,"width":1440,"height":900})";

std::string content(std::string_view window_tail) {
  return std::string(R"({"windows":[)") + std::string(kWindow) + std::string(window_tail) + R"(],"displays":[)" +
         std::string(kDisplay) + "]}";
}

struct AnswerCase {
  std::string_view name;
  NativeJson answer;
  std::string expected;  // the error text ("ok": read), or its start when `reader_message` follows
  bool reader_message = false;
};

TEST(BridgeAnswers, ErrorWinsThenEmptyThenParseErrorsWithTheCallsContext) {
  const std::string list = "Failed to list ScreenCaptureKit shareable content";
  const std::vector<AnswerCase> cases = {
      {"error and json: the error wins", {content("}"), "no permission (-3801)"}, list + ": no permission (-3801)"},
      {"both absent", {std::nullopt, std::nullopt}, list + ": native bridge returned empty JSON"},
      {"negative pid",
       {R"({"windows":[{"window_id":7,"app_pid":-1,"app_name":"","x":0,"y":0,"width":1,"height":1,)"
        R"("window_layer":0,"on_screen":true,"active":true}],"displays":[]})",
        std::nullopt},
       list + ": failed to parse JSON: ",
       true},
      {"fractional width",
       {R"({"windows":[],"displays":[{"display_id":1,"x":0,"y":0,"width":1.5,"height":900}]})", std::nullopt},
       list + ": failed to parse JSON: ",
       true},
      {"repeated key", {R"({"windows":[],"windows":[],"displays":[]})", std::nullopt}, list + ": failed to parse JSON: ",
       true},
      {"missing displays", {R"({"windows":[]})", std::nullopt}, list + ": failed to parse JSON: ", true},
      {"title missing", {content("}"), std::nullopt}, "ok"},
      {"title null, unknown keys", {content(R"(,"title":null,"bundle_id":null,"extra":[1]})"), std::nullopt}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeScreenCapture bridge;
    bridge.set_shareable_content(c.answer);
    auto read = list_shareable_content(bridge);
    if (c.expected == "ok") {
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->windows.size(), 1u);
      EXPECT_EQ(read->windows[0].x, -5);
      EXPECT_EQ(read->windows[0].title, std::nullopt);
      EXPECT_EQ(read->displays.at(0).width, 1440u);
    } else {
      ASSERT_FALSE(read);
      if (c.reader_message) {
        EXPECT_EQ(read.error().substr(0, c.expected.size()), c.expected);
        EXPECT_GT(read.error().size(), c.expected.size()) << "the reader's message follows";
      } else {
        EXPECT_EQ(read.error(), c.expected);
      }
    }
  }
}

TEST(BridgeAnswers, RecordsAlsoReadAsArraysInFieldOrder) {
  platform::fake::FakeScreenCapture bridge;
  bridge.set_shareable_content(
      {R"({"windows":[[9,42,"Mail","com.example.mail","Inbox",0,0,500,400,0,true,true]],"displays":[[3,-1440,0,1440,900]]})",
       std::nullopt});
  auto read = list_shareable_content(bridge);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->windows[0].bundle_id, "com.example.mail");
  EXPECT_EQ(read->windows[0].title, "Inbox");
  EXPECT_TRUE(read->windows[0].active);
  EXPECT_EQ(read->displays[0].x, -1440);
}

TEST(BridgeAnswers, FocusNeedsANonBlankApplicationName) {
  const std::string focus = "Failed to capture frontmost focus info";
  platform::fake::FakeScreenCapture bridge;
  bridge.set_focus_info({R"({"app_name":"  "})", std::nullopt});
  EXPECT_EQ(capture_frontmost_focus_info(bridge).error(), focus + ": empty app name");
  bridge.set_focus_info({R"({"app_pid":3})", std::nullopt});
  const std::string parse = focus + ": failed to parse JSON: ";
  EXPECT_EQ(capture_frontmost_focus_info(bridge).error().substr(0, parse.size()), parse);
  bridge.set_focus_info({std::nullopt, "No window has the focus"});
  EXPECT_EQ(capture_frontmost_focus_info(bridge).error(), focus + ": No window has the focus");

  bridge.set_focus_info({R"({"app_name":"Finder"})", std::nullopt});
  config::FocusInfo only_name;
  only_name.app_name = "Finder";
  EXPECT_EQ(capture_frontmost_focus_info(bridge).value(), only_name);

  bridge.set_focus_info(
      {R"({"window_id":77,"app_name":" Mail ","app_bundle_id":"org.example.Mail","app_pid":12,"window_title":null})",
       std::nullopt});
  auto full = capture_frontmost_focus_info(bridge).value();
  EXPECT_EQ(full.app_name, " Mail ");  // as received
  EXPECT_EQ(full.app_bundle_id, "org.example.Mail");
  EXPECT_EQ(full.app_pid, 12u);
  EXPECT_EQ(full.window_id, 77u);
  EXPECT_EQ(full.window_title, std::nullopt);
  EXPECT_EQ(full.app_executable, std::nullopt);
  EXPECT_EQ(full.window_class, std::nullopt);
}

TEST(BridgeAnswers, InvalidUtf8ArrivesReplaced) {
  EXPECT_EQ(screen_capture_bridge::take_native_string(std::string("caf\xC3", 4)), "caf\xEF\xBF\xBD");
  EXPECT_EQ(screen_capture_bridge::take_native_string(std::nullopt), std::nullopt);
  platform::fake::FakeScreenCapture bridge;
  bridge.set_focus_info({std::string("{\"app_name\":\"Ed\xFF\"}"), std::nullopt});
  auto focus = capture_frontmost_focus_info(bridge);
  ASSERT_TRUE(focus) << focus.error();
  EXPECT_EQ(focus->app_name, "Ed\xEF\xBF\xBD");
  bridge.set_focus_info({std::nullopt, std::string("denied \xFE")});
  EXPECT_EQ(capture_frontmost_focus_info(bridge).error(), "Failed to capture frontmost focus info: denied \xEF\xBF\xBD");
}

struct FrameCase {
  std::string_view name;
  NativeFrame frame;
  std::string expected;  // the text after "ctx: ", or "" for success
};

TEST(FrameConversion, BgraBecomesRgbaOrTheContextNamesTheFault) {
  NativeFrame two{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, std::nullopt};
  NativeFrame short_frame{{1, 2, 3, 4, 5, 6, 7}, 2, 1, std::nullopt};
  NativeFrame empty{{}, 2, 1, std::nullopt};
  NativeFrame zero_height{{1, 2, 3, 4}, 1, 0, std::nullopt};
  NativeFrame failed{{}, 0, 0, std::string("Timed out")};
  NativeFrame huge{{1, 2, 3, 4}, 0xFFFFFFFFu, 0xFFFFFFFFu, std::nullopt};
  const std::vector<FrameCase> cases = {
      {"two pixels", two, ""},
      {"one byte short", short_frame, "failed to build RGBA image from native frame"},
      {"no pixels", empty, "native bridge returned an empty frame"},
      {"zero height", zero_height, "native bridge returned an empty frame"},
      {"error text", failed, "Timed out"},
      {"size overflowing", huge, "failed to build RGBA image from native frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = frame_to_rgba_image(c.frame, "ctx");
    if (c.expected.empty()) {
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
      EXPECT_EQ(image->width, 2u);
      EXPECT_EQ(image->height, 1u);
    } else {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error(), "ctx: " + c.expected);
    }
  }
}

}  // namespace
