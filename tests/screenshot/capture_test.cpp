// Screenshots over the in-memory bridge: which window shows a focus, which
// display holds the pointer, the corners of a window picture, the checked
// settings, and the assistant's screenshot with its time limit (on a manual
// clock), its fall-backs and the file it keeps.
#include "screenshot/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/digest.hpp"
#include "config/record.hpp"
#include "platform/fake/screen_capture.hpp"
#include "rt/clock.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using config::FocusInfo;
using screen_capture_bridge::MacShareableContent;
using platform::fake::FakeScreenCapture;
using screenshot::MacShareableDisplay;
using screenshot::MacShareableWindow;
using screenshot::OwnIdentity;

const OwnIdentity kOwn{999, "com.example.plinva.desktop", "Plinva"};

MacShareableWindow window(std::uint32_t id, std::uint32_t pid, std::string app, std::optional<std::string> title,
                          std::uint32_t w = 800, std::uint32_t h = 600, std::int32_t layer = 0) {
  MacShareableWindow out;
  out.window_id = id;
  out.app_pid = pid;
  out.app_name = std::move(app);
  out.title = std::move(title);
  out.width = w;
  out.height = h;
  out.window_layer = layer;
  out.on_screen = true;
  return out;
}

FocusInfo focus_of(std::string app, std::optional<std::uint32_t> pid = std::nullopt,
                   std::optional<std::string> title = std::nullopt) {
  FocusInfo f;
  f.app_name = std::move(app);
  f.app_pid = pid;
  f.window_title = std::move(title);
  return f;
}

struct MatchCase {
  std::string_view name;
  std::vector<MacShareableWindow> windows;
  FocusInfo focus;
  std::optional<std::uint32_t> expected;
};

TEST(WindowMatching, TheFocusedWindowIsFoundByIdProcessBundleOrName) {
  FocusInfo by_id = focus_of("Mail", 42, "Inbox");
  by_id.window_id = 2;
  FocusInfo by_bundle = focus_of("Something Else");
  by_bundle.app_bundle_id = "  ORG.Example.Mail ";
  auto bundled = window(5, 50, "Mail", "Inbox");
  bundled.bundle_id = "org.example.mail";
  auto small_layer0 = window(7, 42, "Mail", std::nullopt, 100, 100, 0);
  auto big_layer3 = window(8, 42, "Mail", std::nullopt, 2560, 1440, 3);
  auto active = window(9, 42, "Mail", std::nullopt, 300, 300);
  active.active = true;
  const std::vector<MatchCase> cases = {
      {"80 wide is never chosen, 81 can be",
       {window(1, 42, "Mail", std::nullopt, 80, 200), window(2, 42, "Mail", std::nullopt, 81, 81)},
       focus_of("Mail", 42),
       2},
      {"only tiny windows", {window(1, 42, "Mail", std::nullopt, 80, 80)}, focus_of("Mail", 42), std::nullopt},
      {"a window id wins over a matching title",
       {window(1, 42, "Mail", "Inbox"), window(2, 42, "Mail", "Drafts")},
       by_id,
       2},
      {"exact trimmed title", {window(1, 42, "Mail", "Inbox - Sent"), window(2, 42, "Mail", "Inbox")},
       focus_of("Mail", 42, "  Inbox  "), 2},
      {"fuzzy title keeps both, the best (larger) wins",
       {window(1, 42, "Mail", "Inbox", 900, 700), window(2, 42, "Mail", "Inbox - Sent", 800, 600)},
       focus_of("Mail", 42, "INBOX - SENT (2)"), 1},
      {"equals: the later wins", {window(1, 42, "Mail", std::nullopt), window(2, 42, "Mail", std::nullopt)},
       focus_of("Mail", 42), 2},
      {"layer 0 beats a full-screen layer 3", {big_layer3, small_layer0}, focus_of("Mail", 42), 7},
      {"active beats larger", {window(1, 42, "Mail", std::nullopt, 2000, 1000), active}, focus_of("Mail", 42), 9},
      {"bundle, letter case aside, after the process found nothing",
       {window(4, 40, "Other", std::nullopt), bundled}, by_bundle, 5},
      {"name, either inside the other", {window(3, 30, "Mail", std::nullopt), window(4, 40, "Calendar", std::nullopt)},
       focus_of(" mail "), 3},
      {"own windows are left out for another application",
       {window(1, kOwn.pid, "Mail", std::nullopt)}, focus_of("Mail"), std::nullopt},
      {"the program itself: its own windows count, the best of all when nothing else matches",
       {window(1, 30, "Editor", std::nullopt, 300, 300), window(2, kOwn.pid, "Settings", std::nullopt, 900, 900)},
       focus_of("Plinva"), 2},
      {"a blank name matches nothing and the own fallback does not apply",
       {window(1, 30, "Mail", std::nullopt)}, focus_of("   "), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = screenshot::match_focused_window(c.windows, c.focus, kOwn);
    EXPECT_EQ(found ? std::optional(found->window_id) : std::nullopt, c.expected);
  }
}

TEST(WindowMatching, OwnFocusIsTheProcessTheBundleOrTheProductName) {
  EXPECT_TRUE(screenshot::is_own_app_focus(focus_of("x", kOwn.pid), kOwn));
  FocusInfo bundle = focus_of("x");
  bundle.app_bundle_id = " COM.example.plinva ";
  EXPECT_TRUE(screenshot::is_own_app_focus(bundle, kOwn));
  EXPECT_TRUE(screenshot::is_own_app_focus(focus_of("plinva settings"), kOwn));
  EXPECT_FALSE(screenshot::is_own_app_focus(focus_of("Mail", 5), kOwn));
  EXPECT_TRUE(screenshot::app_names_match("  ÉDITEUR ", "éditeur de texte"));
  EXPECT_FALSE(screenshot::app_names_match(" ", " "));
}

TEST(DisplayChoice, TheDisplayUnderThePointerElseTheFirst) {
  const std::vector<MacShareableDisplay> displays = {{1, 0, 0, 1440, 900}, {2, 1440, 0, 1920, 1080}};
  EXPECT_EQ(screenshot::display_under_pointer(displays, platform::PointerPosition{1500, 10})->display_id, 2u);
  EXPECT_EQ(screenshot::display_under_pointer(displays, platform::PointerPosition{1439, 899})->display_id, 1u);
  EXPECT_EQ(screenshot::display_under_pointer(displays, platform::PointerPosition{1440 + 1920, 0})->display_id, 1u);
  EXPECT_EQ(screenshot::display_under_pointer(displays, std::nullopt)->display_id, 1u);
  EXPECT_EQ(screenshot::display_under_pointer({}, std::nullopt), nullptr);
}

screenshot::RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour) {
  screenshot::RgbaImage image{w, h, {}};
  image.pixels = byte_buffer::ByteBuffer(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::copy(colour.begin(), colour.end(), &image.pixels[i]);
  return image;
}

void paint(screenshot::RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t size,
           std::array<std::uint8_t, 4> colour) {
  for (std::uint32_t y = y0; y < y0 + size; ++y) {
    for (std::uint32_t x = x0; x < x0 + size; ++x) {
      std::copy(colour.begin(), colour.end(), &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4]);
    }
  }
}

std::array<std::uint8_t, 4> at(const screenshot::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(CornerCleaning, DarkCornersTakeTheWindowsColourWithinTheCornerSquare) {
  constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255}, kLight{100, 150, 200, 255};
  constexpr std::array<std::uint8_t, 4> kBackground{249, 250, 251, 255};
  struct Case {
    std::uint32_t w, h, r;
  };
  for (auto c : {Case{1000, 600, 20}, Case{5000, 3000, 64}, Case{300, 200, 16}}) {
    SCOPED_TRACE(c.w);
    auto image = filled(c.w, c.h, kLight);
    paint(image, 0, 0, c.r + 6, kBlack);               // top left: dark beyond the square
    paint(image, c.w - 5, 0, 5, kBlack);               // top right: a small dark corner
    paint(image, 0, c.h - 3, 3, {0, 0, 0, 0});         // bottom left: transparent
    screenshot::fill_window_corner(image);
    // The square's own edge is dark too, so nothing there gives a colour: the background.
    EXPECT_EQ(at(image, 0, 0), kBackground);
    EXPECT_EQ(at(image, c.r - 1, c.r - 1), kBackground);
    EXPECT_EQ(at(image, c.r, c.r), kBlack);
    EXPECT_EQ(at(image, c.r, 0), kBlack);
    EXPECT_EQ(at(image, c.w - 1, 0), kLight);
    EXPECT_EQ(at(image, c.w - 5, 4), kLight);
    EXPECT_EQ(at(image, 0, c.h - 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  }
  auto narrow = filled(7, 100, kBlack);
  screenshot::fill_window_corner(narrow);
  EXPECT_EQ(at(narrow, 0, 0), kBlack);
}

std::shared_ptr<FakeScreenCapture> desktop_with(const std::vector<MacShareableWindow>& windows) {
  auto bridge = std::make_shared<FakeScreenCapture>();
  MacShareableContent content;
  content.windows = windows;
  content.displays = {{1, 0, 0, 1440, 900}, {2, 1440, 0, 1920, 1080}};
  bridge->set_shareable_content({config::record::to_compact(content), std::nullopt});
  bridge->set_display_frame(1, FakeScreenCapture::solid_frame(1440, 900, 200, 0, 0));
  bridge->set_display_frame(2, FakeScreenCapture::solid_frame(1920, 1080, 0, 200, 0));
  bridge->set_window_frame(7, FakeScreenCapture::solid_frame(400, 300, 0, 0, 200));
  return bridge;
}

TEST(Screenshots, StrictCapturesFailWithoutAMatchAndLenientOnesTakeTheDisplay) {
  auto bridge = desktop_with({window(7, 42, "Mail", "Inbox")});
  bridge->set_pointer(platform::PointerPosition{2000, 500});
  auto strict = screenshot::capture_window_image(bridge, focus_of("Calendar", 5), true);
  EXPECT_EQ(strict.error(), "ScreenCaptureKit could not match focused window for Calendar");
  auto lenient = screenshot::capture_window_image(bridge, focus_of("Calendar", 5), false);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->width, 1920u);  // the display under the pointer
  EXPECT_EQ(at(*lenient, 0, 0), (std::array<std::uint8_t, 4>{0, 200, 0, 255}));
  auto matched = screenshot::capture_window_image(bridge, focus_of("Mail", 42), true);
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(matched->width, 400u);
  EXPECT_EQ(at(*matched, 10, 10), (std::array<std::uint8_t, 4>{0, 0, 200, 255}));

  bridge->set_window_frame(7, platform::NativeFrame{{}, 0, 0, std::string("The window 7 is not on the screen")});
  EXPECT_EQ(screenshot::capture_window_image(bridge, focus_of("Mail", 42), false).error(),
            "Failed to capture macOS window with ScreenCaptureKit: The window 7 is not on the screen");
}

TEST(Screenshots, SettingsOutsideTheirRangesAreRefusedBeforeCapturing) {
  auto bridge = desktop_with({});
  const std::vector<std::pair<screenshot::ScreenshotConfig, std::string>> refused = {
      {{99, 0, 94}, "Invalid screenshot width: 99 (must be 100-4096)"},
      {{4097, 0, 94}, "Invalid screenshot width: 4097 (must be 100-4096)"},
      {{2048, 0, 9}, "Invalid JPEG quality: 9 (must be 10-100)"},
      {{2048, 0, 101}, "Invalid JPEG quality: 101 (must be 10-100)"},
  };
  for (const auto& [config, text] : refused) EXPECT_EQ(screenshot::capture_screenshot(bridge, config).error(), text);
  EXPECT_TRUE(bridge->calls().empty());
  for (auto config : {screenshot::ScreenshotConfig{100, 0, 10}, screenshot::ScreenshotConfig{4096, 0, 100}}) {
    auto shot = screenshot::capture_screenshot(bridge, config);
    EXPECT_TRUE(shot) << shot.error();
  }
  auto focused = screenshot::capture_focused_window(bridge, focus_of("Nothing"), screenshot::ScreenshotConfig{100, 0, 50});
  EXPECT_TRUE(focused) << focused.error();
}

class AgentScreenshot : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path(); }
  std::string file(const std::string& relative) const { return test_support::slurp(base() / relative); }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  test_support::TempDir dir_;
  rt::ManualClock clock_;
};

TEST_F(AgentScreenshot, WithoutAFocusTheDisplayIsKeptInAnOwnerOnlyFile) {
  auto bridge = desktop_with({window(7, 42, "Mail", "Inbox")});
  auto shot = screenshot::capture_and_save_for_agent(bridge, base(), std::nullopt, clock_);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_TRUE(shot->full_screen);
  ASSERT_TRUE(shot->screenshot_path);
  EXPECT_TRUE(shot->screenshot_path->starts_with("screenshots/agent_")) << *shot->screenshot_path;
  EXPECT_TRUE(shot->screenshot_path->ends_with(".jpg"));
  EXPECT_EQ(shot->screenshot_path->size(), std::string("screenshots/agent_").size() + 13 + 1 + 8 + 4);
  EXPECT_EQ(digest::base64(file(*shot->screenshot_path)), shot->image_base64);
  EXPECT_EQ(mode(base() / *shot->screenshot_path), 0600u);
  EXPECT_EQ(mode(base() / "screenshots"), 0700u);
  for (const auto& call : bridge->calls()) EXPECT_EQ(call.rfind("window", 0), std::string::npos) << call;
}

TEST_F(AgentScreenshot, AMatchedFocusGivesTheWindow) {
  auto bridge = desktop_with({window(7, 42, "Mail", "Inbox")});
  auto shot = screenshot::capture_and_save_for_agent(bridge, base(), focus_of("Mail", 42), clock_);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_FALSE(shot->full_screen);
  EXPECT_NE(std::find(bridge->calls().begin(), bridge->calls().end(), "window 7"), bridge->calls().end());
}

TEST_F(AgentScreenshot, ASlowWindowGivesWayToTheDisplayAfterTheLimit) {
  auto bridge = desktop_with({window(7, 42, "Mail", "Inbox")});
  bridge->hold_window_captures();
  std::optional<std::expected<screenshot::AgentScreenshot, screenshot::ScreenshotFailure>> shot;
  std::jthread run([&] { shot = screenshot::capture_and_save_for_agent(bridge, base(), focus_of("Mail", 42), clock_); });
  ASSERT_TRUE(test_support::wait_until([&] { return bridge->held_window_captures() == 1; }));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, test_support::kHangBound));
  clock_.advance(screenshot::kFocusedWindowLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(bridge->held_window_captures(), 1);
  clock_.advance(std::chrono::milliseconds(1));
  run.join();
  bridge->release_window_captures();
  ASSERT_TRUE(shot && *shot) << (shot ? shot->error().text() : "no result");
  EXPECT_TRUE((*shot)->full_screen);
  EXPECT_TRUE((*shot)->screenshot_path);
}

TEST_F(AgentScreenshot, AFailingWindowFallsBackAndAFailingDisplayFailsTheShot) {
  auto bridge = desktop_with({window(7, 42, "Mail", "Inbox")});
  bridge->set_window_frame(7, platform::NativeFrame{{}, 0, 0, std::string("gone")});
  auto shot = screenshot::capture_and_save_for_agent(bridge, base(), focus_of("Mail", 42), clock_);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_TRUE(shot->full_screen);

  auto unavailable = platform::unavailable_screen_capture();
  EXPECT_EQ(screenshot::capture_and_save_for_agent(unavailable, base(), focus_of("Mail", 42), clock_).error().text(),
            "Screenshot failed: Failed to list ScreenCaptureKit shareable content: Screen capture is not available on "
            "this desktop");
  EXPECT_EQ(screenshot::request_screen_recording_permission(*unavailable).error(),
            "Screen capture is not available on this desktop");
  EXPECT_TRUE(screenshot::request_screen_recording_permission(*bridge));
}

TEST_F(AgentScreenshot, AFolderThatCannotBeWrittenStillGivesThePicture) {
  auto bridge = desktop_with({});
  std::ofstream(base() / "screenshots") << "a file where the folder belongs";
  auto shot = screenshot::capture_and_save_for_agent(bridge, base(), std::nullopt, clock_);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_FALSE(shot->screenshot_path);
  EXPECT_FALSE(shot->image_base64.empty());

  // A link in the folder's place is not written through.
  fs::remove(base() / "screenshots");
  test_support::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), base() / "screenshots");
  shot = screenshot::capture_and_save_for_agent(bridge, base(), std::nullopt, clock_);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_FALSE(shot->screenshot_path);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(AgentScreenshot, AnExistingFileIsNeverWrittenOver) {
  ASSERT_TRUE(screenshot::write_screenshot_file(base(), "screenshots/agent_1_abc.jpg", "first"));
  auto second = screenshot::write_screenshot_file(base(), "screenshots/agent_1_abc.jpg", "second");
  EXPECT_EQ(second.error(), "Failed to write screenshot file: File exists");
  EXPECT_EQ(file("screenshots/agent_1_abc.jpg"), "first");
  // A folder made open by someone else is made the user's own again.
  fs::permissions(base() / "screenshots", fs::perms::all);
  ASSERT_TRUE(screenshot::write_screenshot_file(base(), "screenshots/agent_2_abc.jpg", "x"));
  EXPECT_EQ(mode(base() / "screenshots"), 0700u);
}

}  // namespace
