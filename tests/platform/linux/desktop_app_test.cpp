// The real desktop program under a private Xvfb server: windows, pages served
// from the embedded files, the page bridge, events, the overlay's focus
// behaviour, close-to-tray and the forwarding of a second launch.
//
// The program runs with PLINVA_TEST_PROBE set (see
// src/platform/linux/test_probe.hpp), which makes it report what its pages
// saw to a file and accept test actions from a later launch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Bounds every wait for the program, Xvfb and the window manager: it only
// turns a hang into a failure, and a loaded two-core machine starting WebKit
// stays far below it.
constexpr std::chrono::milliseconds kProgramBound = 120s;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A child process started with extra environment variables; killed (by its
// own id) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& log,
        int pass_fd = -1) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> env, args;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, pass_fd);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }

 private:
  pid_t pid_ = -1;
};

// What an X11 client (another application the user types in) sees.
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

  // The first window, top-down, whose WM_NAME is `title`.
  Window find(const std::string& title) { return find_in(DefaultRootWindow(display_), title); }

  bool viewable(Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
  }

  Window focus() {
    Window focused = None;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused;
  }

  std::vector<Atom> atoms(Window w, const char* property) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      auto* list = reinterpret_cast<Atom*>(data);
      out.assign(list, list + count);
      XFree(data);
    }
    return out;
  }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // A plain top-level window of another application, mapped and raised.
  Window create_window(const char* title, int x, int y, unsigned width, unsigned height, long events = 0) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0, 0xffffff);
    XStoreName(display_, w, title);
    if (events != 0) XSelectInput(display_, w, events);
    XMapRaised(display_, w);
    XSync(display_, False);
    return w;
  }

  bool window_manager_running() {
    if (display_ == nullptr) return false;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_SUPPORTING_WM_CHECK"), 0, 1,
                                    False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                 count == 1;
    if (data) XFree(data);
    return found;
  }

 private:
  // Only the program's own windows (class "Plinva"): the tray's stand-in
  // window carries the product name too.
  Window find_in(Window parent, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display_, parent, &name) && name != nullptr) {
      bool match = title == name;
      XFree(name);
      XClassHint hint{};
      if (match && XGetClassHint(display_, parent, &hint)) {
        match = hint.res_class != nullptr && std::string(hint.res_class) == "Plinva";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (match) return parent;
      }
    }
    Window root, up, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return None;
    Window found = None;
    for (unsigned int i = count; i-- > 0 && found == None;) found = find_in(children[i], title);
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    if (::access(PLINVA_EXECUTABLE, X_OK) != 0) GTEST_SKIP() << "the desktop program is not built";

    // Xvfb picks a free display itself and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1440x900x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, (dir_ / "xvfb.log").string(), fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << test_support::slurp(dir_ / "xvfb.log");
    display_ = ":" + number;

    // A window manager, where one is installed, decides focus as on a desktop.
    if (auto openbox = with_window_manager_ ? find_program("openbox") : std::nullopt) {
      wm_ = std::make_unique<Child>(std::vector<std::string>{*openbox, "--sm-disable"},
                                    std::vector<std::string>{"DISPLAY=" + display_}, (dir_ / "wm.log").string());
      XClient x(display_);
      ASSERT_TRUE(wait_until([&] { return x.window_manager_running(); })) << test_support::slurp(dir_ / "wm.log");
    }

    env_ = {"DISPLAY=" + display_, "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
            "PLINVA_TEST_PROBE=" + probe_path().string()};
    app_ = std::make_unique<Child>(std::vector<std::string>{PLINVA_EXECUTABLE}, env_, (dir_ / "app.log").string());
    ASSERT_GT(app_->pid(), 0);
    ASSERT_TRUE(wait_for_line("loaded main plinva://localhost/index.html")) << diagnostics();
  }

  void TearDown() override {
    app_.reset();
    wm_.reset();
    xvfb_.reset();
  }

  std::filesystem::path probe_path() const { return dir_ / "probe.log"; }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(probe_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::optional<std::string> line_starting(const std::string& prefix) const {
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kProgramBound) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return ready();
  }

  bool wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout = kProgramBound) const {
    return wait_until([&] { return line_starting(prefix).has_value(); }, timeout);
  }

  // A second launch of the program with `args`; its exit status.
  std::optional<int> launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PLINVA_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child second(argv, env_, (dir_ / "second.log").string());
    return second.wait_exit(kProgramBound);
  }

  std::string diagnostics() const {
    return "\n--- probe ---\n" + test_support::slurp(probe_path()) + "\n--- program ---\n" +
           test_support::slurp(dir_ / "app.log");
  }

  bool with_window_manager_ = true;
  test_support::TempDir dir_;
  std::string display_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Child> app_;
};

TEST_F(DesktopApp, ServesEveryWindowItsPageFromTheEmbeddedFilesAndShowsTheMainWindow) {
  for (const char* page : {"loaded overlay plinva://localhost/overlay.html",
                           "loaded notification plinva://localhost/notification.html",
                           "loaded tray-menu plinva://localhost/tray-menu.html"}) {
    EXPECT_TRUE(wait_for_line(page)) << page << diagnostics();
  }
  // The main page shows its window once the core is ready; the others stay hidden.
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window main = None;
  ASSERT_TRUE(wait_until([&] { return (main = x.find("Plinva")) != None && x.viewable(main); }));
  Window overlay = x.find("Recording");
  ASSERT_NE(overlay, None);
  EXPECT_FALSE(x.viewable(overlay));
  EXPECT_FALSE(line_starting("shown overlay").has_value());
}

TEST_F(DesktopApp, PageCallsReturnResultsAndTheAccessTableIsEnforced) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  auto json = nlohmann::json::parse(line_starting("invoke main ok ")->substr(15));
  EXPECT_EQ(json.at("app_name"), "Plinva");
  EXPECT_EQ(json.at("default_locale"), "en");
  EXPECT_TRUE(json.at("capabilities").is_object());

  // A main-only window command: admitted from "main", refused elsewhere with
  // the access table's text.
  ASSERT_TRUE(wait_for_line("acl main ")) << diagnostics();
  EXPECT_EQ(*line_starting("acl main "), "acl main window|center admitted");
  for (const char* label : {"overlay", "notification", "tray-menu"}) {
    std::string prefix = std::string("acl ") + label + " ";
    ASSERT_TRUE(wait_for_line(prefix)) << label << diagnostics();
    EXPECT_EQ(*line_starting(prefix), prefix + "window|center Command window|center not allowed by ACL");
  }
}

TEST_F(DesktopApp, CoreEventsReachThePages) {
  // "backend-ready" is emitted by the core at start-up, possibly before a
  // page has loaded: it still arrives, once.
  for (const char* label : {"main", "overlay", "notification", "tray-menu"}) {
    std::string expected = std::string("event ") + label + " backend-ready null";
    EXPECT_TRUE(wait_for_line(expected)) << expected << diagnostics();
  }
  int count = 0;
  for (const auto& line : lines()) count += line == "event main backend-ready null";
  EXPECT_EQ(count, 1);
}

TEST_F(DesktopApp, SecondLaunchForwardsItsArgumentsAndExits) {
  const std::string callback = "com.example.plinva.desktop://auth/callback?code=abc&state=1";
  auto status = launch({"--some-flag", callback});
  ASSERT_TRUE(status.has_value()) << "the second launch did not exit" << diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(app_->running()) << "the first process must keep running";
  std::string expected = "event main deep-link://new-url " + nlohmann::json::array({callback}).dump();
  EXPECT_TRUE(wait_for_line(expected)) << expected << diagnostics();
}

TEST_F(DesktopApp, OverlayShowsWithoutTakingFocusFromTheFocusedApplication) {
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  // Another application's window holds the keyboard focus.
  Window editor = x.create_window("Editor", 10, 10, 300, 200);
  ASSERT_TRUE(wait_until([&] { return x.viewable(editor); }));
  XSetInputFocus(x.get(), editor, RevertToParent, CurrentTime);
  XSync(x.get(), False);
  ASSERT_EQ(x.focus(), editor);

  ASSERT_EQ(launch({"--plinva-test=show-overlay"}), 0);
  ASSERT_TRUE(wait_for_line("shown overlay")) << diagnostics();
  Window overlay = None;
  ASSERT_TRUE(wait_until([&] { return (overlay = x.find("Recording")) != None && x.viewable(overlay); }));
  EXPECT_TRUE(wait_for_line("event overlay recording-status-changed \"recording\""));
  std::this_thread::sleep_for(500ms);  // room for a wrong focus change
  EXPECT_EQ(x.focus(), editor) << "the overlay took the keyboard focus";

  // What a window manager reads: no input focus wanted, a notification-type
  // window, kept above the others.
  XWMHints* hints = XGetWMHints(x.get(), overlay);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & InputHint);
  EXPECT_FALSE(hints->input);
  XFree(hints);
  auto types = x.atoms(overlay, "_NET_WM_WINDOW_TYPE");
  EXPECT_NE(std::find(types.begin(), types.end(), x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")), types.end());
  auto states = x.atoms(overlay, "_NET_WM_STATE");
  EXPECT_NE(std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_ABOVE")), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_SKIP_TASKBAR")), states.end());

  // Bottom centre of the 1440 x 900 screen: (640, 830), 160 x 70.
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(x.get(), overlay, &attrs));
  Window child;
  int ox = 0, oy = 0;
  XTranslateCoordinates(x.get(), overlay, DefaultRootWindow(x.get()), 0, 0, &ox, &oy, &child);
  EXPECT_EQ(ox, 640);
  EXPECT_EQ(oy, 830);
  EXPECT_EQ(attrs.width, 160);
  EXPECT_EQ(attrs.height, 70);
  XDestroyWindow(x.get(), editor);
  XSync(x.get(), False);
}

// Pass-through is the X server's input shape. Window managers that wrap even
// undecorated windows in a frame of their own (openbox does) catch the click
// on that frame, so this runs on the bare server.
class DesktopAppWithoutWindowManager : public DesktopApp {
 protected:
  DesktopAppWithoutWindowManager() { with_window_manager_ = false; }
};

TEST_F(DesktopAppWithoutWindowManager, OverlayPassesClicksThroughOnlyWhileAskedTo) {
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  // An application window under the overlay's place that reports clicks.
  Window below = x.create_window("Below", 0, 700, 1440, 200, ButtonPressMask);
  ASSERT_TRUE(wait_until([&] { return x.viewable(below); }));

  ASSERT_EQ(launch({"--plinva-test=show-overlay"}), 0);
  Window overlay = None;
  ASSERT_TRUE(wait_until([&] { return (overlay = x.find("Recording")) != None && x.viewable(overlay); }));
  XRaiseWindow(x.get(), overlay);

  // A click on the overlay's left part (its level meter), then whether the
  // window below saw it. A second click on the window below, away from the
  // overlay, follows it through the server's input queue: once that one has
  // arrived, the first has been delivered wherever it went.
  auto click_reaches_below = [&] {
    XEvent drained;
    while (XCheckWindowEvent(x.get(), below, ButtonPressMask, &drained)) {
    }
    auto click = [&](int at_x, int at_y) {
      XTestFakeMotionEvent(x.get(), DefaultScreen(x.get()), at_x, at_y, CurrentTime);
      XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
      XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
    };
    click(660, 865);
    click(100, 750);
    XSync(x.get(), False);
    bool reached = false;
    bool marked = wait_until([&] {
      XEvent event;
      while (XCheckWindowEvent(x.get(), below, ButtonPressMask, &event) == True) {
        if (event.xbutton.x_root == 100) return true;
        reached = true;
      }
      return false;
    });
    EXPECT_TRUE(marked) << "the second click never reached the window below";
    return reached;
  };

  EXPECT_FALSE(click_reaches_below()) << "the overlay should take clicks by default";
  ASSERT_EQ(launch({"--plinva-test=pass-through=on"}), 0);
  ASSERT_TRUE(wait_for_line("action pass-through=on done")) << diagnostics();
  EXPECT_TRUE(click_reaches_below()) << "clicks should pass through the overlay";
  ASSERT_EQ(launch({"--plinva-test=pass-through=off"}), 0);
  ASSERT_TRUE(wait_for_line("action pass-through=off done")) << diagnostics();
  EXPECT_FALSE(click_reaches_below()) << "the overlay should take clicks again";
  XDestroyWindow(x.get(), below);
  XSync(x.get(), False);
}

TEST_F(DesktopApp, NotificationCardStandsAboveTheOverlayAndGetsItsText) {
  ASSERT_TRUE(wait_for_line("loaded notification ")) << diagnostics();
  ASSERT_EQ(launch({"--plinva-test=notify=asr-error:Network <b>down</b>"}), 0);
  ASSERT_TRUE(wait_for_line("action notify asr-error")) << diagnostics();
  EXPECT_EQ(*line_starting("action notify asr-error"), "action notify asr-error done");
  // The text arrives as the event's payload, unchanged; the page shows it as text.
  EXPECT_TRUE(wait_for_line("event notification show-asr-error-notification \"Network <b>down</b>\""))
      << diagnostics();
  EXPECT_FALSE(line_starting("event main membership-stale").has_value());

  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window card = None;
  ASSERT_TRUE(wait_until([&] { return (card = x.find("Notification")) != None && x.viewable(card); }));
  // 400 x 220 for this type, centred on the overlay's place (640, 830) and
  // ending one point above it: (520, 609).
  ASSERT_TRUE(wait_until(
      [&] {
        XWindowAttributes attrs;
        return XGetWindowAttributes(x.get(), card, &attrs) && attrs.width == 400 && attrs.height == 220;
      },
      kProgramBound));
  Window child;
  int cx = 0, cy = 0;
  XTranslateCoordinates(x.get(), card, DefaultRootWindow(x.get()), 0, 0, &cx, &cy, &child);
  EXPECT_EQ(cx, 520);
  EXPECT_EQ(cy, 609);
  XWMHints* hints = XGetWMHints(x.get(), card);
  ASSERT_NE(hints, nullptr);
  EXPECT_FALSE(hints->input);
  XFree(hints);

  ASSERT_EQ(launch({"--plinva-test=snapshot=notification"}), 0);
  ASSERT_TRUE(wait_for_line("snapshot notification ")) << diagnostics();
}

TEST_F(DesktopApp, ClosingTheMainWindowHidesItToTheTrayWhoseMenuBringsItBackAndQuits) {
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window main = None;
  ASSERT_TRUE(wait_until([&] { return (main = x.find("Plinva")) != None && x.viewable(main); }));

  // What a window manager sends when the user clicks the close button.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = main;
  close.xclient.message_type = x.atom("WM_PROTOCOLS");
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.get(), main, False, NoEventMask, &close);
  XSync(x.get(), False);

  EXPECT_TRUE(wait_until([&] { return !x.viewable(main); })) << "the main window is still shown";
  std::this_thread::sleep_for(300ms);  // room for a wrong exit
  EXPECT_TRUE(app_->running()) << "closing the main window must not quit" << diagnostics();
  EXPECT_EQ(x.find("Plinva"), main) << "the window was destroyed instead of hidden";

  // The tray's "Home" brings it back; "Quit" ends the program with 0.
  EXPECT_EQ(*line_starting("tray main "), "tray main Plinva items=show,quit");
  ASSERT_EQ(launch({"--plinva-test=tray=show"}), 0);
  EXPECT_TRUE(wait_until([&] { return x.viewable(main); })) << "Home did not show the main window";
  ASSERT_EQ(launch({"--plinva-test=tray=quit"}), 0);
  EXPECT_EQ(app_->wait_exit(kProgramBound), 0);
}

TEST_F(DesktopApp, DockSettingShowsOrSkipsTheMainWindowInTheTaskBar) {
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window main = None;
  ASSERT_TRUE(wait_until([&] { return (main = x.find("Plinva")) != None && x.viewable(main); }));
  auto skipped = [&] {
    auto states = x.atoms(main, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_SKIP_TASKBAR")) != states.end();
  };
  EXPECT_FALSE(skipped());

  ASSERT_EQ(launch({R"(--plinva-test=invoke=main:set_dock_visibility:{"show":false})"}), 0);
  ASSERT_TRUE(wait_for_line("invoke main set_dock_visibility ")) << diagnostics();
  EXPECT_EQ(*line_starting("invoke main set_dock_visibility "), "invoke main set_dock_visibility ok null");
  // The task bar learns it through the window manager, where one runs.
  if (wm_) {
    EXPECT_TRUE(wait_until(skipped));
    ASSERT_EQ(launch({R"(--plinva-test=invoke=main:set_dock_visibility:{"show":true})"}), 0);
    EXPECT_TRUE(wait_until([&] { return !skipped(); }));
  }

  // Arguments travel as camelCase JSON and a bad one comes back as the error text.
  ASSERT_EQ(launch({R"(--plinva-test=invoke=overlay:show_notification_window:{"deviceName":"x"})"}), 0);
  ASSERT_TRUE(wait_for_line("invoke overlay show_notification_window ")) << diagnostics();
  EXPECT_NE(line_starting("invoke overlay show_notification_window ")->find(" error "), std::string::npos);
}

TEST_F(DesktopApp, MainWindowIsNotBlank) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  ASSERT_EQ(launch({"--plinva-test=snapshot=main"}), 0);
  ASSERT_TRUE(wait_for_line("snapshot main ")) << diagnostics();
  auto line = *line_starting("snapshot main ");
  auto at = line.find("colours=");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GT(std::stoi(line.substr(at + 8)), 20) << line << " (a blank page has one colour)";
}

}  // namespace
