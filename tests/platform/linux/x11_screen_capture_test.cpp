// The X11 screen-capture bridge against a real X server (a private Xvfb with
// a window manager; the exact-pixel reads without one), with a window of known colours in another process: it
// is listed by title and process, captured (through XShm and XGetImage, and
// through XComposite when redirected), found as the focus, and shown on the
// right one of two XRandR monitors; the installed applications come from
// desktop entries with their icons drawn from the icon theme.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/linux/x11_screen_capture.hpp"
#include "rt/clock.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/screen_capture_bridge.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "total_recall/app_catalog.hpp"
// A decoder of its own, not the encoder's library, reads the files back.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
// X11 last: its macros would rename words of the headers above.
#include "support/x_client.hpp"
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using platform::x11::X11ScreenCapture;
using screenshot::RgbaImage;
using test_support::Child;
using test_support::wait_until;

constexpr auto kLimit = test_support::kHangBound;
constexpr int kWidth = 400, kHeight = 300;

struct Rgb {
  int r, g, b;
};
// The helper's quarters, by their centres in the window.
const std::vector<std::pair<std::pair<int, int>, Rgb>> kQuarters = {
    {{100, 75}, {255, 0, 0}}, {{300, 75}, {0, 255, 0}}, {{100, 225}, {0, 0, 255}}, {{300, 225}, {255, 255, 0}}};

bool near(const std::uint8_t* p, Rgb c, int tolerance = 8) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

// The helper's colours at `origin` in `image`.
bool shows_helper(const RgbaImage& image, int ox, int oy) {
  for (const auto& [at, colour] : kQuarters) {
    const int x = ox + at.first, y = oy + at.second;
    if (x < 0 || y < 0 || x >= static_cast<int>(image.width) || y >= static_cast<int>(image.height)) return false;
    if (!near(&image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4], colour)) return false;
  }
  return true;
}

// The picture's size and its colours where the helper's quarters would be, for failure messages.
std::string describe(const RgbaImage& image) {
  std::string out = std::to_string(image.width) + "x" + std::to_string(image.height);
  for (const auto& [at, colour] : kQuarters) {
    if (at.first >= static_cast<int>(image.width) || at.second >= static_cast<int>(image.height)) continue;
    const auto* p = &image.pixels[(static_cast<std::size_t>(at.second) * image.width + at.first) * 4];
    out += " (" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + ")";
  }
  return out;
}

class ScreenCaptureX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<test_support::DesktopSession>(
        dir_.path(), test_support::DesktopSession::Options{.screen = "2880x900x24"});
    if (!session_->skip_reason().empty()) GTEST_SKIP() << session_->skip_reason();
    ASSERT_TRUE(session_->ok()) << session_->error();
    session_->enter();
    x_ = std::make_unique<test_support::XClient>(session_->display());
    ASSERT_NE(x_->get(), nullptr);
    if (!test_support::find_program("openbox")) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(session_->start_window_manager([&] { return x_->window_manager_running(); }))
        << test_support::slurp(dir_ / "wm.log");
  }
  void TearDown() override {
    helper_.reset();
    x_.reset();
    session_.reset();
  }

  // Starts the helper window; false (with the test failed) when it does not come up.
  bool start_helper(const std::string& title, int x, int y) {
    std::optional<std::string> python;
    if (::access("/usr/bin/python3", X_OK) == 0) python = "/usr/bin/python3";
    if (!python) python = test_support::find_program("python3");
    if (!python) {
      ADD_FAILURE() << "python3 is not installed";
      return false;
    }
    helper_ = std::make_unique<Child>(
        std::vector<std::string>{*python, std::string(PLINVA_TEST_FIXTURES_DIR) + "/color_window_helper.py", title,
                                 std::to_string(x), std::to_string(y)},
        session_->env(), Child::Pipes{});
    auto line = helper_->read_line(kLimit);
    if (!line || line->rfind("ready ", 0) != 0) {
      ADD_FAILURE() << "the GTK helper did not start: " << line.value_or("(no answer)");
      return false;
    }
    std::istringstream words(line->substr(6));
    words >> helper_window_ >> helper_pid_;
    return helper_window_ != 0;
  }
  std::string ask(const std::string& command) {
    EXPECT_TRUE(helper_->write_line(command));
    return helper_->read_line(kLimit).value_or("(no answer)");
  }

  std::shared_ptr<X11ScreenCapture> bridge(bool shm = true) {
    auto made = X11ScreenCapture::create({.use_shm = shm, .icon_theme = {}});
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  std::optional<screen_capture_bridge::MacShareableWindow> listed(platform::ScreenCaptureBridge& b,
                                                                 const std::string& title) {
    auto content = screen_capture_bridge::list_shareable_content(b);
    EXPECT_TRUE(content) << content.error();
    if (!content) return std::nullopt;
    for (const auto& w : content->windows) {
      if (w.title == title) return w;
    }
    return std::nullopt;
  }

  Result<RgbaImage> window_image(platform::ScreenCaptureBridge& b) {
    return screen_capture_bridge::frame_to_rgba_image(b.capture_window(static_cast<std::uint32_t>(helper_window_)),
                                                     "window");
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::DesktopSession> session_;
  std::unique_ptr<test_support::XClient> x_;
  std::unique_ptr<Child> helper_;
  unsigned long helper_window_ = 0;
  std::uint32_t helper_pid_ = 0;
};

TEST_F(ScreenCaptureX11, AnotherProcesssWindowIsFoundByTitleAndProcessAndCapturedInItsColours) {
  ASSERT_TRUE(start_helper("Colour Window", 200, 150));
  auto b = bridge();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->uses_shm());
  auto w = listed(*b, "Colour Window");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->app_pid, helper_pid_);
  EXPECT_EQ(w->window_id, helper_window_);
  EXPECT_EQ(w->width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(w->height, static_cast<std::uint32_t>(kHeight));
  EXPECT_TRUE(w->on_screen);
  EXPECT_EQ(w->window_layer, 0);
  EXPECT_TRUE(w->bundle_id);  // its class stands in where no desktop entry names it

  // The screenshot code finds it from a focus of that process and title.
  config::FocusInfo focus;
  focus.app_name = "python3";
  focus.app_pid = helper_pid_;
  focus.window_title = "Colour Window";
  Result<RgbaImage> image = fail("not captured");
  ASSERT_TRUE(wait_until([&] {
    image = screenshot::capture_window_sync_from_bridge(*b, focus, false);
    return image && shows_helper(*image, 0, 0);
  })) << (image ? "colours differ" : image.error());
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(image->height, static_cast<std::uint32_t>(kHeight));

  // Without shared memory the same pixels come through XGetImage.
  auto plain = bridge(false);
  auto again = window_image(*plain);
  ASSERT_TRUE(again) << again.error();
  auto shared = window_image(*b);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(again->pixels, shared->pixels);
}

TEST_F(ScreenCaptureX11, TheFocusedWindowAndThePointerAreReported) {
  ASSERT_TRUE(start_helper("Focused Colours", 100, 100));
  auto b = bridge();
  ASSERT_TRUE(b);
  auto focus = screen_capture_bridge::capture_frontmost_focus_info(*b);
  ASSERT_TRUE(focus) << focus.error();
  EXPECT_EQ(focus->window_id, helper_window_);
  EXPECT_EQ(focus->app_pid, helper_pid_);
  EXPECT_EQ(focus->window_title, "Focused Colours");
  EXPECT_FALSE(focus->app_name.empty());
  auto w = listed(*b, "Focused Colours");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->active);

  XTestFakeMotionEvent(x_->get(), -1, 1234, 567, CurrentTime);
  XSync(x_->get(), False);
  std::optional<platform::PointerPosition> pointer;
  ASSERT_TRUE(wait_until([&] {
    pointer = b->pointer_position();
    return pointer && pointer->x == 1234 && pointer->y == 567;
  })) << (pointer ? std::to_string(pointer->x) + "," + std::to_string(pointer->y) : "no pointer");
}

// Two monitors side by side on one wide screen.
void split_into_two_monitors(Display* d) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GT(resources->noutput, 0);
  RROutput output = resources->outputs[0];
  XRRMonitorInfo left{};
  left.name = XInternAtom(d, "PLINVA-LEFT", False);
  left.x = 0;
  left.y = 0;
  left.width = 1440;
  left.height = 900;
  left.noutput = 1;
  left.outputs = &output;
  XRRSetMonitor(d, root, &left);
  XRRMonitorInfo right{};
  right.name = XInternAtom(d, "PLINVA-RIGHT", False);
  right.x = 1440;
  right.y = 0;
  right.width = 1440;
  right.height = 900;
  right.noutput = 0;
  XRRSetMonitor(d, root, &right);
  XSync(d, False);
  XRRFreeScreenResources(resources);
}

TEST_F(ScreenCaptureX11, AWindowOnTheSecondMonitorIsCapturedFromThatDisplay) {
  split_into_two_monitors(x_->get());
  ASSERT_TRUE(start_helper("Right Colours", 1440 + 300, 200));
  auto b = bridge();
  ASSERT_TRUE(b);
  auto content = screen_capture_bridge::list_shareable_content(*b);
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->displays.size(), 2u);
  EXPECT_EQ(content->displays[0].width + content->displays[1].width, 2880u);

  std::optional<screen_capture_bridge::MacShareableWindow> w;
  ASSERT_TRUE(wait_until([&] {
    w = listed(*b, "Right Colours");
    return w && w->x >= 1440;
  })) << (w ? "at x=" + std::to_string(w->x) : "not listed");

  // The pointer on the right monitor: the display picture is that monitor's.
  XTestFakeMotionEvent(x_->get(), -1, 2000, 450, CurrentTime);
  XSync(x_->get(), False);
  Result<RgbaImage> right = fail("not captured");
  ASSERT_TRUE(wait_until([&] {
    right = screenshot::capture_full_screen_from_bridge(*b);
    return right && right->width == 1440 && shows_helper(*right, w->x - 1440, w->y);
  })) << (right ? "width " + std::to_string(right->width) : right.error());

  XTestFakeMotionEvent(x_->get(), -1, 700, 450, CurrentTime);
  XSync(x_->get(), False);
  ASSERT_TRUE(wait_until([&] {
    auto p = b->pointer_position();
    return p && p->x == 700;
  }));
  auto left = screenshot::capture_full_screen_from_bridge(*b);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->width, 1440u);
  EXPECT_FALSE(shows_helper(*left, w->x - 1440, w->y));
}

TEST_F(ScreenCaptureX11, ARedirectedWindowGivesItsOwnPixelsThoughTheScreenShowsOthers) {
  ASSERT_TRUE(start_helper("Composed Colours", 300, 200));
  auto b = bridge();
  ASSERT_TRUE(b);
  Display* d = x_->get();
  int event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) GTEST_SKIP() << "the X server has no Composite";
  // The window manager's frame, as a compositing manager would redirect it.
  Window top = helper_window_;
  for (;;) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(d, top, &root, &parent, &children, &count));
    if (children) XFree(children);
    if (parent == root) break;
    top = parent;
  }
  // Redirected by hand, painted afresh into its pixmap, then covered by
  // another window: the screen no longer shows it.
  XCompositeRedirectWindow(d, top, CompositeRedirectManual);
  XSync(d, False);
  ASSERT_EQ(ask("redraw"), "ok");
  Window cover = x_->create_window("Cover", 250, 150, 600, 500);

  Result<RgbaImage> image = fail("not captured");
  ASSERT_TRUE(wait_until([&] {
    image = window_image(*b);
    return image && shows_helper(*image, 0, 0);
  })) << (image ? "colours differ: " + describe(*image) : image.error());
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(kWidth));

  auto screen = screenshot::capture_full_screen_from_bridge(*b);
  ASSERT_TRUE(screen) << screen.error();
  auto w = listed(*b, "Composed Colours");
  ASSERT_TRUE(w);
  EXPECT_FALSE(shows_helper(*screen, w->x, w->y));
  XDestroyWindow(d, cover);
}

// A JPEG file decoded to RGBA; empty when it does not decode.
RgbaImage decode_jpeg_file(const std::filesystem::path& path) {
  const std::string bytes = test_support::slurp(path);
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                      &w, &h, &comp, 4);
  if (px == nullptr) return {};
  RgbaImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                  std::vector<std::uint8_t>(px, px + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(px);
  return image;
}

TEST_F(ScreenCaptureX11, TheAssistantsScreenshotIsAJpegFileOfTheFocusedWindowOrElseOfTheDisplay) {
  ASSERT_TRUE(start_helper("Assistant Colours", 200, 150));
  auto b = bridge();
  ASSERT_TRUE(b);
  Result<config::FocusInfo> focus = fail("no focus");
  ASSERT_TRUE(wait_until([&] {
    focus = screen_capture_bridge::capture_frontmost_focus_info(*b);
    return focus && focus->window_id == helper_window_;
  })) << (focus ? "another window has the focus" : focus.error());

  // The time limit never passes on this clock: the window's own capture decides.
  rt::ManualClock clock;
  const auto base = dir_ / "config";
  std::expected<screenshot::AgentScreenshot, screenshot::ScreenshotFailure> shot =
      std::unexpected(screenshot::ScreenshotFailure{"not taken"});
  RgbaImage decoded;
  ASSERT_TRUE(wait_until([&] {
    shot = screenshot::capture_and_save_for_agent(b, base, *focus, clock);
    if (!shot || !shot->screenshot_path) return false;
    decoded = decode_jpeg_file(base / *shot->screenshot_path);
    return shows_helper(decoded, 0, 0);
  })) << (shot ? "the file shows " + describe(decoded) : shot.error().text());
  EXPECT_FALSE(shot->full_screen);
  EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(decoded.height, static_cast<std::uint32_t>(kHeight));

  // Without a focus: the display, wider than 2048, scaled down to it.
  auto screen = screenshot::capture_and_save_for_agent(b, base, std::nullopt, clock);
  ASSERT_TRUE(screen) << screen.error().text();
  EXPECT_TRUE(screen->full_screen);
  ASSERT_TRUE(screen->screenshot_path);
  const RgbaImage whole = decode_jpeg_file(base / *screen->screenshot_path);
  EXPECT_EQ(whole.width, 2048u);
  EXPECT_EQ(whole.height, 640u);  // 2880 x 900 at the same aspect ratio
}

TEST(X11ScreenCaptureWithoutX11, EveryCallSaysCaptureIsNotAvailable) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  auto b = platform::x11::make_screen_capture();
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  const std::string unavailable = "Screen capture is not available on this desktop";
  EXPECT_EQ(b->shareable_content_json().error, unavailable);
  EXPECT_EQ(b->capture_window(1).error, unavailable);
  EXPECT_EQ(b->installed_apps_json().error, unavailable);
  EXPECT_EQ(b->request_capture_access().error(), unavailable);
  EXPECT_FALSE(b->capture_access());
  EXPECT_EQ(screenshot::capture_full_screen_from_bridge(*b).error(),
            "Failed to list ScreenCaptureKit shareable content: " + unavailable);
}

// --- the installed applications ---

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><rect width="48" height="48" fill="#3070e0"/></svg>)";

// The size a PNG's header gives.
std::pair<int, int> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {be32(16), be32(20)};
}

std::string from_base64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

class InstalledApps : public ScreenCaptureX11 {
 protected:
  void SetUp() override {
    ScreenCaptureX11::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = dir_ / "home-data";
    system_ = dir_ / "system-data";
    data_home_.emplace("XDG_DATA_HOME", home_.string());
    // The system's own folders last, for the hicolor theme's index.
    data_dirs_.emplace("XDG_DATA_DIRS", system_.string() + ":/usr/share");
  }
  void TearDown() override {
    data_dirs_.reset();
    data_home_.reset();
    ScreenCaptureX11::TearDown();
  }
  // Sets a variable for the test and puts back what was there, unset included
  // (an empty XDG_DATA_DIRS would hide the system's folders from the
  // programs later tests start).
  class ScopedEnv {
   public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
      if (const char* old = std::getenv(name_.c_str())) old_ = old;
      ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
      if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
      else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

   private:
    std::string name_;
    std::optional<std::string> old_;
  };
  std::optional<ScopedEnv> data_home_, data_dirs_;
  std::filesystem::path home_, system_;
};

TEST_F(InstalledApps, DesktopEntriesAreListedByLabelWithIconsFromTheTheme) {
  write(home_ / "applications/org.example.Notes.desktop",
        "[Desktop Entry]\nType=Application\nName=Notes\nExec=true %U\nIcon=plinva-test-notes\n");
  write(home_ / "icons/hicolor/scalable/apps/plinva-test-notes.svg", std::string(kSvg));
  write(home_ / "applications/hidden-tool.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nExec=true\nNoDisplay=true\n");
  // A user's entry hides the system's entry of the same id.
  write(home_ / "applications/removed.desktop", "[Desktop Entry]\nType=Application\nName=Removed\nExec=true\nHidden=true\n");
  write(system_ / "applications/removed.desktop", "[Desktop Entry]\nType=Application\nName=Removed\nExec=true\n");
  write(system_ / "applications/org.example.Notes.desktop", "[Desktop Entry]\nType=Application\nName=Other Notes\nExec=true\n");
  write(system_ / "applications/tools/Archive Manager.desktop",
        "[Desktop Entry]\nType=Application\nName=archive manager\nExec=/bin/sh -c true\nIcon=" +
            (system_ / "archive.svg").string() + "\n");
  write(system_ / "archive.svg", std::string(kSvg));
  write(system_ / "applications/not-an-app.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://x.invalid\n");

  auto b = bridge();
  ASSERT_TRUE(b);
  auto all = total_recall::app_catalog::list_installed_apps(*b);
  ASSERT_TRUE(all) << all.error();
  // The machine's own applications (from /usr/share) are listed too; only ours are checked.
  std::vector<total_recall::app_catalog::TotalRecallInstalledApp> ours;
  for (const auto& app : *all) {
    if (app.bundle_path && app.bundle_path->starts_with(dir_.path().string())) ours.push_back(app);
  }
  const auto* apps = &ours;
  ASSERT_EQ(apps->size(), 2u) << config::record::to_compact(*all);
  const auto& archive = (*apps)[0];  // "archive manager" before "Notes", letter case aside
  const auto& notes = (*apps)[1];
  EXPECT_EQ(archive.id, "archive-manager");
  EXPECT_EQ(archive.label, "archive manager");
  EXPECT_EQ(archive.executable_path, "/bin/sh");
  EXPECT_EQ(notes.id, "org.example.notes");
  EXPECT_EQ(notes.label, "Notes");
  EXPECT_EQ(notes.bundle_id, "org.example.Notes");
  EXPECT_EQ(notes.platform, "linux");
  EXPECT_EQ(notes.bundle_path, (home_ / "applications/org.example.Notes.desktop").string());
  ASSERT_TRUE(notes.executable_path);
  EXPECT_TRUE(notes.executable_path->ends_with("/true")) << *notes.executable_path;
  EXPECT_EQ(notes.executable_basename, "true");
  ASSERT_TRUE(notes.icon_sources);
  EXPECT_EQ(notes.icon_sources->front(), *notes.bundle_path);

  for (const auto* app : {&notes, &archive}) {
    SCOPED_TRACE(app->label);
    auto icon = total_recall::app_catalog::first_icon_data_url(*b, *app->icon_sources);
    ASSERT_TRUE(icon);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(icon->substr(0, prefix.size()), prefix);
    EXPECT_EQ(png_size(from_base64(icon->substr(prefix.size()))), (std::pair{64, 64}));
  }
  EXPECT_EQ(total_recall::app_catalog::app_icon_data_url(*b, (dir_ / "nothing-here").string()).value(), std::nullopt);
}

// The page may name any path. A FIFO under an entry's name, with no writer
// ever coming, must not hold the worker: the call comes back with no icon
// (a blocking open would wait here for good).
TEST_F(InstalledApps, AnIconIsReadOnlyFromARegularFileNeverFromAFifo) {
  write(home_ / "icons/hicolor/scalable/apps/plinva-test-fifo.svg", std::string(kSvg));
  const auto fifo = dir_ / "piped.desktop";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto b = bridge();
  ASSERT_TRUE(b);
  auto icon = total_recall::app_catalog::app_icon_data_url(*b, fifo.string());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(*icon, std::nullopt);

  write(dir_ / "plain.desktop", "[Desktop Entry]\nType=Application\nName=Plain\nExec=true\nIcon=plinva-test-fifo\n");
  auto plain = total_recall::app_catalog::app_icon_data_url(*b, (dir_ / "plain.desktop").string());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->has_value());
}

}  // namespace

namespace {

// Every value of every channel shows up somewhere, in a pattern where no two
// neighbours are alike, so a channel moved, dropped or rounded shows.
std::uint32_t probe_pixel(int x, int y) {
  const auto r = static_cast<std::uint32_t>((x * 7 + y * 3) & 0xFF), g = static_cast<std::uint32_t>((x * 13 + y * 29) & 0xFF),
             b = static_cast<std::uint32_t>((x * 5 + y * 17 + 1) & 0xFF);
  return r << 16 | g << 8 | b;
}

}  // namespace

// What the assistant reads off the screen is the screen's own colours, byte
// for byte, as red, green, blue and opaque alpha, through shared memory and
// through the plain read alike.
TEST(X11ScreenRead, TheScreensPixelsComeBackAsTheirExactRgbaBytes) {
  test_support::TempDir dir;
  constexpr int w = 256, h = 64;
  test_support::DesktopSession session(dir.path(), {.screen = std::to_string(w) + "x" + std::to_string(h) + "x24"});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  ASSERT_TRUE(session.ok()) << session.error();
  session.enter();
  test_support::XClient x(session.display());
  Display* d = x.get();
  ASSERT_NE(d, nullptr);
  std::vector<std::uint32_t> painted(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w; ++i) painted[static_cast<std::size_t>(y) * w + i] = probe_pixel(i, y);
  }
  ASSERT_TRUE(test_support::paint_root_background(d, painted, w, h));

  std::vector<std::uint8_t> expected;
  for (std::uint32_t p : painted) {
    expected.insert(expected.end(), {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                     static_cast<std::uint8_t>(p), 255});
  }
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shared memory" : "plain read");
    auto made = X11ScreenCapture::create({.use_shm = shm, .icon_theme = {}});
    ASSERT_TRUE(made) << made.error();
    // Twice: a second read must not keep anything of the first.
    for (int round = 0; round < 2; ++round) {
      auto shot = screenshot::capture_full_screen_from_bridge(**made);
      ASSERT_TRUE(shot) << shot.error();
      ASSERT_EQ(shot->width, static_cast<std::uint32_t>(w));
      ASSERT_EQ(shot->height, static_cast<std::uint32_t>(h));
      EXPECT_TRUE(shot->pixels == expected);
    }
  }
}

// A window with an alpha channel holds premultiplied colours; the capture
// gives them back straight, rounded to the nearest value, with the alpha.
TEST(X11ScreenRead, AnAlphaWindowsPremultipliedPixelsComeBackStraight) {
  test_support::TempDir dir;
  test_support::DesktopSession session(dir.path(), {.screen = "320x240x24"});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  ASSERT_TRUE(session.ok()) << session.error();
  session.enter();
  test_support::XClient x(session.display());
  Display* d = x.get();
  ASSERT_NE(d, nullptr);
  int event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) GTEST_SKIP() << "the X server has no Composite";
  XVisualInfo wanted{};
  XVisualInfo* visual = nullptr;
  if (XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &wanted)) visual = &wanted;
  if (visual == nullptr) GTEST_SKIP() << "the X server has no 32-bit visual";

  struct Case {
    std::uint32_t premultiplied;  // 0xAARRGGBB as the window holds it
    std::array<std::uint8_t, 4> rgba;
  };
  const std::vector<Case> cases = {
      {0xFF102030, {0x10, 0x20, 0x30, 0xFF}},  // opaque: as it is
      {0x00000000, {0, 0, 0, 0}},              // clear
      {0x80402010, {128, 64, 32, 128}},        // half: doubled, rounded
      {0x80808080, {255, 255, 255, 128}},      // the brightest a half can hold
      {0x01010000, {255, 0, 0, 1}},            // the faintest red
      {0x40203F01, {128, 251, 4, 64}},         // rounding both ways
  };
  const int w = static_cast<int>(cases.size()), h = 4;
  XSetWindowAttributes attrs{};
  attrs.colormap = XCreateColormap(d, DefaultRootWindow(d), visual->visual, AllocNone);
  attrs.border_pixel = 0;
  attrs.background_pixel = 0;
  Window window = XCreateWindow(d, DefaultRootWindow(d), 10, 10, static_cast<unsigned>(w), h, 0, 32, InputOutput,
                                visual->visual, CWColormap | CWBorderPixel | CWBackPixel, &attrs);
  XCompositeRedirectWindow(d, window, CompositeRedirectManual);
  XMapWindow(d, window);
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < h; ++y) {
    for (const auto& c : cases) pixels.push_back(c.premultiplied);
  }
  XImage* image = XCreateImage(d, visual->visual, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               static_cast<unsigned>(w), h, 32, w * 4);
  ASSERT_NE(image, nullptr);
  GC gc = XCreateGC(d, window, 0, nullptr);
  XPutImage(d, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), h);
  image->data = nullptr;  // the vector's
  XDestroyImage(image);
  XFreeGC(d, gc);
  XSync(d, False);

  auto made = X11ScreenCapture::create({.use_shm = true, .icon_theme = {}});
  ASSERT_TRUE(made) << made.error();
  auto shot = screen_capture_bridge::frame_to_rgba_image((*made)->capture_window(static_cast<std::uint32_t>(window)),
                                                         "window");
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->width, static_cast<std::uint32_t>(w));
  ASSERT_EQ(shot->height, static_cast<std::uint32_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w; ++i) {
      const auto* p = &shot->pixels[(static_cast<std::size_t>(y) * w + i) * 4];
      EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), cases[static_cast<std::size_t>(i)].rgba)
          << "pixel " << std::hex << cases[static_cast<std::size_t>(i)].premultiplied << " at row " << y;
    }
  }
  XDestroyWindow(d, window);
  XFreeColormap(d, attrs.colormap);
}
