// The real desktop program under a private Xvfb server: windows, pages served
// from the embedded files, the page bridge, events, the overlay's focus
// behaviour, close-to-tray and the forwarding of a second launch.
//
// The program runs with PLINVA_TEST_PROBE set (see
// src/platform/linux/test_probe.hpp), which makes it report what its pages
// saw to a file and accept test actions from a later launch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <fmt/format.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/edition.hpp"
#include "support/desktop_session.hpp"
#include "support/x_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Bounds every wait for the program, the X server and the window manager.
using test_support::kProgramBound;

using test_support::Child;
using test_support::find_program;

using test_support::XClient;

// The buttons that open one of the program's folders: the page they are on,
// the button, where the page answers a failure, the command it calls and the
// folder (below the configuration folder).
struct FolderButton {
  const char* name;
  const char* page;
  const char* button;
  const char* answer;
  const char* command;
  const char* folder;
};
const FolderButton kFolderButtons[] = {
    {"log folder", "general", "open-log-folder", "general-flash", "open_log_dir", "logs"},
    {"model folder", "speech", "open-folder-sensevoice-small", "model-folder-note-sensevoice-small",
     "open_model_directory", "models/sensevoice-small"},
};

// The page's script that goes to the button's page and clicks it, as the
// user does; its waits only bound the page's first render.
std::string click_folder_button(const FolderButton& b) {
  return fmt::format(
      "new Promise(function (done, fail) {{"
      " function when(id, then) {{ var tries = 0; (function poll() {{"
      "  var el = document.querySelector('[data-testid=\"' + id + '\"]');"
      "  if (el) {{ then(el); }} else if (++tries > 600) {{ fail('no ' + id); }} else {{ setTimeout(poll, 50); }} }})(); }}"
      " when('nav-{0}', function (nav) {{ nav.click(); when('{1}', function (button) {{ button.click(); done(true); }}); }});"
      " }})",
      b.page, b.button);
}

// What the page shows where it answers a failure ("" for nothing), read once
// the program has answered the click: the answer's script has run before
// this one, and what the page does with it is rendered by the next task but one.
std::string folder_answer_shown(const FolderButton& b) {
  return fmt::format(
      "new Promise(function (done) {{ setTimeout(function () {{ setTimeout(function () {{"
      " var el = document.querySelector('[data-testid=\"{0}\"]'); done(el ? el.textContent : ''); }}, 0); }}, 0); }})",
      b.answer);
}

// The user clicked a folder button: the program's answer to the click ("ok"
// or "error") and the text the page then shows; or why a step did not happen.
struct FolderClick {
  std::string answer;
  std::string shown;
  std::string trouble;
};

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<test_support::DesktopSession>(dir_.path(), test_support::DesktopSession::Options{});
    if (!session_->skip_reason().empty()) GTEST_SKIP() << session_->skip_reason();
    if (::access(PLINVA_EXECUTABLE, X_OK) != 0) GTEST_SKIP() << "the desktop program is not built";
    ASSERT_TRUE(session_->ok()) << session_->error();
    display_ = session_->display();

    // A window manager, where one is installed, decides focus as on a desktop.
    if (with_window_manager_ && find_program("openbox")) {
      XClient x(display_);
      ASSERT_TRUE(session_->start_window_manager([&] { return x.window_manager_running(); }))
          << test_support::slurp(dir_ / "wm.log");
    }

    // The program's data (config.json, logs) stays in the test's own folder.
    env_ = {"DISPLAY=" + display_, "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
            "PLINVA_TEST_PROBE=" + probe_path().string(), "XDG_DATA_HOME=" + (dir_ / "data").string()};
    env_.insert(env_.end(), extra_env_.begin(), extra_env_.end());
    std::vector<std::string> argv{PLINVA_EXECUTABLE};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    app_ = std::make_unique<Child>(argv, env_, (dir_ / "app.log").string());
    ASSERT_GT(app_->pid(), 0);
    ASSERT_TRUE(wait_for_line("loaded main plinva://localhost/index.html")) << diagnostics();
  }

  void TearDown() override {
    app_.reset();
    session_.reset();
  }

  std::filesystem::path probe_path() const { return dir_ / "probe.log"; }
  std::filesystem::path config_path() const { return dir_ / "data" / std::string(edition::kFolderName) / "config.json"; }

  // Runs `expression` in the page of window `label` and waits for its report.
  std::optional<std::string> run_in_page(const std::string& label, const std::string& expression) {
    std::string prefix = "script " + label + " ";
    std::size_t before = 0;
    for (const auto& line : lines()) before += line.rfind(prefix, 0) == 0;
    if (launch({"--plinva-test=script=" + label + ":" + expression}) != 0) return std::nullopt;
    std::optional<std::string> report;
    wait_until([&] {
      std::size_t seen = 0;
      for (const auto& line : lines()) {
        if (line.rfind(prefix, 0) == 0 && ++seen > before) {
          report = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return report;
  }


  // The user clicks a folder button, and reads the page once the program has answered.
  FolderClick click_folder(const FolderButton& b) {
    const std::string answered = std::string("answered main ") + b.command + " ";
    const std::size_t before = lines_starting(answered);
    auto clicked = run_in_page("main", click_folder_button(b));
    if (clicked != "ok true") return {.trouble = "the click: " + clicked.value_or("no report")};
    std::string answer;
    if (!wait_until([&] {
          std::size_t seen = 0;
          for (const auto& line : lines()) {
            if (line.rfind(answered, 0) == 0 && ++seen > before) answer = line.substr(answered.size());
          }
          return !answer.empty();
        })) {
      return {.trouble = "no answer to the click"};
    }
    auto shown = run_in_page("main", folder_answer_shown(b));
    if (!shown || shown->rfind("ok ", 0) != 0) return {.trouble = "the page: " + shown.value_or("no report")};
    auto text = nlohmann::json::parse(shown->substr(3), nullptr, false);
    if (!text.is_string()) return {.trouble = "the page: " + *shown};
    return {.answer = answer, .shown = text.get<std::string>()};
  }

  // The windows whose page loads on first show, shown (and left open).
  void show_lazy_windows() {
    for (const char* label : {"notification", "tray-menu"}) {
      ASSERT_EQ(launch({std::string("--plinva-test=show=") + label}), 0);
      ASSERT_TRUE(wait_for_line(std::string("action show ") + label + " done")) << diagnostics();
    }
  }

  // The program's web content processes.
  std::vector<pid_t> web_process_ids() const {
    std::vector<pid_t> out;
    for (const auto& child : test_support::child_processes(app_->pid())) {
      if (child.name.starts_with("WebKitWebProces")) out.push_back(child.pid);
    }
    return out;
  }
  std::size_t web_processes() const { return web_process_ids().size(); }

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

  // Where a window stands once the program's last word on its place and size
  // is what the server shows (its page may fit it after it was first placed); none
  // when that never comes. `ready` may ask more of it (its height).
  struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Placed> placed_as_said(
      XClient& x, Window window, const std::string& label,
      const std::function<bool(const Placed&)>& ready = [](const Placed&) { return true; }) const {
    const std::string prefix = "placed " + label + " ";
    Placed at;
    const bool came = wait_until([&] {
      std::string said;
      for (const auto& line : lines()) {
        if (line.rfind(prefix, 0) == 0) said = line;
      }
      XWindowAttributes attrs{};
      Window child;
      if (!XGetWindowAttributes(x.get(), window, &attrs)) return false;
      XTranslateCoordinates(x.get(), window, DefaultRootWindow(x.get()), 0, 0, &at.x, &at.y, &child);
      at.width = attrs.width;
      at.height = attrs.height;
      return said == fmt::format("{}{} {} {}x{}", prefix, at.x, at.y, at.width, at.height) && ready(at);
    });
    if (!came) return std::nullopt;
    return at;
  }

  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kProgramBound) const {
    return test_support::wait_until(ready, timeout);
  }

  std::size_t lines_starting(const std::string& prefix) const {
    auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; });
  }

  bool wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout = kProgramBound) const {
    return wait_until([&] { return line_starting(prefix).has_value(); }, timeout);
  }

  // The main window once the program has shown it and the X server maps it;
  // None when it does not come.
  Window shown_main_window(XClient& x) const {
    Window main = None;
    if (!wait_for_line("shown main")) return None;
    if (!wait_until([&] { return (main = x.find(std::string(edition::kProductName))) != None && x.viewable(main); })) return None;
    return main;
  }

  // A second launch of the program with `args`; its exit status.
  std::optional<int> launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PLINVA_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child second(argv, env_, (dir_ / "second.log").string());
    return second.wait_exit(kProgramBound);
  }

  std::string typed_into_the_dictionary_fields(XClient& x, const std::string& before, const std::string& after,
                                              const std::string& page_setup);

  std::string diagnostics() const {
    return "\n--- probe ---\n" + test_support::slurp(probe_path()) + "\n--- program ---\n" +
           test_support::slurp(dir_ / "app.log") + (app_ ? app_->stacks() : std::string());
  }

  bool with_window_manager_ = true;
  test_support::TempDir dir_;
  std::vector<std::string> extra_env_;
  std::vector<std::string> extra_args_;  // the program's own command line
  std::string display_;
  std::vector<std::string> env_;
  std::unique_ptr<test_support::DesktopSession> session_;
  std::unique_ptr<Child> app_;
};

TEST_F(DesktopApp, ServesEveryWindowItsPageFromTheEmbeddedFilesAndShowsTheMainWindow) {
  EXPECT_TRUE(wait_for_line("loaded overlay plinva://localhost/overlay.html")) << diagnostics();
  // The main page shows its window once the core is ready; the others stay hidden.
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window main = shown_main_window(x);
  ASSERT_NE(main, None) << diagnostics();
  Window overlay = x.find("Recording");
  ASSERT_NE(overlay, None);
  EXPECT_FALSE(x.viewable(overlay));
  EXPECT_FALSE(line_starting("shown overlay").has_value());

  // The windows nobody has shown yet have no page; it loads when they first appear.
  for (const char* label : {"notification", "tray-menu", "agent-log"}) {
    EXPECT_FALSE(line_starting(std::string("loaded ") + label).has_value()) << label << diagnostics();
  }
  show_lazy_windows();
  for (const char* page : {"loaded notification plinva://localhost/notification.html",
                           "loaded tray-menu plinva://localhost/tray-menu.html"}) {
    EXPECT_TRUE(wait_for_line(page)) << page << diagnostics();
  }
  // Nothing has been recognised: the recognition runtime is not loaded.
  const auto maps = test_support::slurp("/proc/" + std::to_string(app_->pid()) + "/maps");
  ASSERT_NE(maps.find("libgtk-3"), std::string::npos) << "the program's mappings were not read";
  EXPECT_EQ(maps.find("libonnxruntime"), std::string::npos) << "an idle program loaded the recognition runtime";
  // Nor has it taken a screenshot: the image scaler is not loaded either.
  EXPECT_EQ(maps.find("libswscale"), std::string::npos) << "an idle program loaded the image scaler";
  EXPECT_EQ(maps.find("libavutil"), std::string::npos) << "an idle program loaded the image scaler";
  // Nor sent a request: libcurl is opened by the first one.
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << "an idle program loaded libcurl";
}

// Every window's page runs in one web process, however many windows are open.
TEST_F(DesktopApp, AllWindowsShareOneWebProcess) {
  ASSERT_TRUE(wait_for_line("loaded overlay ")) << diagnostics();
  ASSERT_TRUE(wait_for_line("loaded main ")) << diagnostics();
  show_lazy_windows();
  ASSERT_TRUE(wait_for_line("loaded notification ")) << diagnostics();
  ASSERT_TRUE(wait_for_line("loaded tray-menu ")) << diagnostics();
  EXPECT_EQ(web_processes(), 1u);
}

// A web process that dies takes no window with it: each page loads again in a new one.
TEST_F(DesktopApp, PagesLoadAgainWhenTheirWebProcessEnds) {
  ASSERT_TRUE(wait_for_line("loaded overlay ")) << diagnostics();
  ASSERT_TRUE(wait_for_line("loaded main ")) << diagnostics();
  auto web = web_process_ids();
  ASSERT_FALSE(web.empty()) << diagnostics();
  ASSERT_EQ(::kill(web.front(), SIGKILL), 0);
  for (const char* label : {"main", "overlay"}) {
    EXPECT_TRUE(wait_for_line(std::string("web process ended ") + label + " crashed")) << label << diagnostics();
    EXPECT_TRUE(wait_until([&] { return lines_starting(std::string("loaded ") + label + " ") == 2; }, kProgramBound))
        << label << diagnostics();
  }
  EXPECT_EQ(web_processes(), 1u);
  EXPECT_TRUE(app_->running()) << diagnostics();
}

// WebKit can end a page's web process without telling the page (when its
// network process asks it to) and then leaves a hidden page blank; ours stay
// hidden until their page has loaded. A page left without its address, with
// no failure reported, is loaded again.
TEST_F(DesktopApp, APageDroppedWithoutAReportedCauseLoadsAgain) {
  ASSERT_EQ(launch({"--plinva-test=drop-first-load=notification"}), 0);
  ASSERT_TRUE(wait_for_line("action drop-first-load notification")) << diagnostics();
  ASSERT_EQ(*line_starting("action drop-first-load notification"), "action drop-first-load notification done");
  EXPECT_TRUE(wait_for_line("page dropped notification")) << diagnostics();
  EXPECT_TRUE(wait_for_line("loaded notification plinva://localhost/notification.html")) << diagnostics();
  EXPECT_EQ(lines_starting("load started notification"), 2u) << diagnostics();
  // Once: the page loaded again is not taken for dropped. (On a busy machine
  // WebKit may drop the other pages at start by itself; they load again too.)
  EXPECT_EQ(lines_starting("page dropped notification"), 1u) << diagnostics();
}

// The agent log's waiting text is one line across the panel, not a column of words.
TEST_F(DesktopApp, AgentLogShowsItsWaitingTextOnOneLine) {
  ASSERT_EQ(launch({"--plinva-test=agent-log"}), 0);
  ASSERT_TRUE(wait_for_line("loaded agent-log ")) << diagnostics();
  auto lines = run_in_page("agent-log",
                           "(function () { var r = document.createRange();"
                           " r.selectNodeContents(document.getElementById('empty'));"
                           " return r.getClientRects().length; })()");
  ASSERT_TRUE(lines.has_value()) << diagnostics();
  EXPECT_EQ(*lines, "ok 1");
}

// The agent log window, made hidden at start and shown as a run shows it,
// draws the run's events as the core emits them.
TEST_F(DesktopApp, AgentLogShowsTheEventsOfARun) {
  ASSERT_EQ(launch({"--plinva-test=agent-log"}), 0);
  ASSERT_TRUE(wait_for_line("loaded agent-log ")) << diagnostics();
  const char* events[] = {
      R"({"type":"task_start","task":"Write to Bob","profile":"voice_assistant","run_id":"run_1_a"})",
      R"({"type":"iteration_start","iteration":1,"max_iterations":40,"profile":"voice_assistant","run_id":"run_1_a"})",
      R"({"type":"tool_activity","id":"c1","tool":"shell","title":"$ ls notes","profile":"voice_assistant","run_id":"run_1_a"})",
      R"({"type":"tool_result","id":"c1","title":"$ ls notes","preview":"a.md","truncated":false,"duration_ms":12,"profile":"voice_assistant","run_id":"run_1_a"})",
      R"({"type":"status_change","status":"completed","profile":"voice_assistant","run_id":"run_1_a"})",
      R"({"type":"completed","message":"11 chars","profile":"voice_assistant","run_id":"run_1_a"})",
  };
  std::size_t emitted = 0;
  for (const char* payload : events) {
    ASSERT_EQ(launch({std::string("--plinva-test=emit=agent-event:") + payload}), 0);
    ++emitted;
    ASSERT_TRUE(wait_until([&] { return lines_starting("action emit done") == emitted; })) << diagnostics();
  }
  std::optional<std::string> shown;
  ASSERT_TRUE(wait_until([&] {
    shown = run_in_page("agent-log",
                        "document.getElementById('log').innerText.replace(/\\s+/g, ' ') + ' | ' +"
                        " document.getElementById('status').textContent");
    return shown && shown->find("11 chars") != std::string::npos;
  })) << (shown ? *shown : std::string("no answer")) << diagnostics();
  EXPECT_NE(shown->find("Write to Bob"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("$ ls notes"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("| " + std::string(edition::text("已完成", "Done"))), std::string::npos) << *shown;
}

TEST_F(DesktopApp, PageCallsReturnResultsAndTheAccessTableIsEnforced) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  auto json = nlohmann::json::parse(line_starting("invoke main ok ")->substr(15));
  EXPECT_EQ(json.at("app_name"), edition::kProductName);
  EXPECT_EQ(json.at("default_locale"), edition::kDefaultLocale);
  EXPECT_TRUE(json.at("capabilities").is_object());

  // A main-only window command: admitted from "main", refused elsewhere with
  // the access table's text.
  show_lazy_windows();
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
  // page has loaded, or before a window that loads its page when first shown
  // has been: it still arrives, once.
  show_lazy_windows();
  for (const char* label : {"main", "overlay", "notification", "tray-menu"}) {
    std::string expected = std::string("event ") + label + " backend-ready null";
    EXPECT_TRUE(wait_for_line(expected)) << expected << diagnostics();
  }
  int count = 0;
  for (const auto& line : lines()) count += line == "event main backend-ready null";
  EXPECT_EQ(count, 1);
}

// A page's calls run on the program's runtime: a thousand of them, sent at
// once, start no thread a call (the thread count the program shows while they
// run stays within the runtime's workers of where it was), and every one is
// answered.
TEST_F(DesktopApp, AThousandPageCallsStartNoThreadEach) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  const std::string tasks = "/proc/" + std::to_string(app_->pid()) + "/task";
  auto threads = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const std::size_t before = threads();
  std::atomic<std::size_t> most{before};
  std::atomic<bool> done{false};
  std::jthread watcher([&] {
    while (!done) {
      std::size_t now = threads();
      if (now > most) most = now;
      std::this_thread::yield();
    }
  });
  // Synchronous and task calls alike, half and half.
  auto report = run_in_page(
      "main",
      "Promise.all(Array.from({length: 1000}, (_, i) => window.Plinva.invoke(i % 2 ? 'get_config' : "
      "'get_edition_info').then(() => 1, () => 0))).then((a) => a.reduce((x, y) => x + y, 0))");
  done = true;
  watcher.join();
  ASSERT_TRUE(report.has_value()) << diagnostics();
  EXPECT_EQ(*report, "ok 1000");
  // The runtime's workers, and a few of the toolkit's own.
  EXPECT_LE(most.load(), before + 32 + 8) << "threads before: " << before << diagnostics();
}

// A window's synchronous calls are answered in the order it sent them, so that
// a stop sent right after its start never overtakes it.
TEST_F(DesktopApp, AWindowsSynchronousCallsAreAnsweredInTheOrderSent) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  auto report = run_in_page(
      "main",
      "(() => { const order = []; return Promise.all(Array.from({length: 300}, (_, i) => "
      "window.Plinva.invoke(i % 3 ? 'get_edition_info' : 'is_autostart').then(() => order.push(i)))).then(() => "
      "order.every((v, i) => v === i)); })()");
  ASSERT_TRUE(report.has_value()) << diagnostics();
  EXPECT_EQ(*report, "ok true");
}

// The web views keep their website data and cache in the edition's own
// owner-only folder, not in folders named after the process.
TEST_F(DesktopApp, WebDataStaysInTheEditionsPrivateFolder) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  const fs::path cache_home = std::getenv("XDG_CACHE_HOME");
  for (const fs::path& shared : {dir_ / "data" / "plinva", cache_home / "plinva", dir_ / "data" / "webkitgtk",
                                 cache_home / "webkitgtk"}) {
    EXPECT_FALSE(fs::exists(shared)) << shared;
  }
  const fs::path web = dir_ / "data" / std::string(edition::kFolderName) / "webview";
  for (const fs::path& own : {web, web / "data", web / "cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0) << own;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << own;
  }
}

// A page message nested about 58,000 levels deep once overflowed the stack
// and killed the program; now the page's call fails with the reason. The
// page writes the message itself, as a hostile page would.
TEST_F(DesktopApp, DeeplyNestedPageMessageIsAnsweredWithAnError) {
  const std::string hostile_call =
      "(function () {"
      "  var real = JSON.stringify;"
      "  JSON.stringify = function (v) {"
      "    JSON.stringify = real;"
      "    return '{\"id\":' + v.id + ',\"cmd\":\"get_config\",\"args\":{\"deep\":' +"
      "        '['.repeat(58000) + ']'.repeat(58000) + '}}';"
      "  };"
      "  return window.Plinva.invoke('get_config', {}).then("
      "      function () { return 'resolved'; }, function (e) { return 'rejected ' + e; });"
      "})()";
  auto report = run_in_page("main", hostile_call);
  ASSERT_TRUE(report.has_value()) << diagnostics();
  EXPECT_TRUE(report->starts_with(
      "ok \"rejected Invalid bridge message: recursion limit exceeded at line 1 column "))
      << *report << diagnostics();
  EXPECT_TRUE(app_->running());
  // The program goes on answering.
  auto after = run_in_page("main", "window.Plinva.invoke('get_config').then(() => 'resolved', (e) => 'rejected ' + e)");
  ASSERT_TRUE(after.has_value()) << diagnostics();
  EXPECT_EQ(*after, "ok \"resolved\"");
}

TEST_F(DesktopApp, SecondLaunchForwardsItsArgumentsAndExits) {
  const std::string callback = "com.example.plinva.desktop://auth/callback?code=abc&state=1";
  auto status = launch({"--some-flag", callback});
  ASSERT_TRUE(status.has_value()) << "the second launch did not exit" << diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(app_->running()) << "the first process must keep running";
  // A line on the terminal says what happened, last.
  const std::string said = test_support::slurp(dir_ / "second.log");
  EXPECT_TRUE(said.ends_with(std::string(edition::text("朗笺已在运行，本次启动已转交给它。",
                                                       "Plinva is already running; this launch was handed over to it.")) +
                             "\n"))
      << said;
  std::string expected = "event main deep-link://new-url " + nlohmann::json::array({callback}).dump();
  EXPECT_TRUE(wait_for_line(expected)) << expected << diagnostics();
}

// What a window manager reads of the shown overlay: no input focus wanted, a
// notification-type window, kept above the others, at the bottom centre of
// the 1440 x 900 screen: (640, 830), 160 x 70.
void expect_overlay_panel(XClient& x, Window overlay) {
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

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(x.get(), overlay, &attrs));
  Window child;
  int ox = 0, oy = 0;
  XTranslateCoordinates(x.get(), overlay, DefaultRootWindow(x.get()), 0, 0, &ox, &oy, &child);
  EXPECT_EQ(ox, 640);
  EXPECT_EQ(oy, 830);
  EXPECT_EQ(attrs.width, 160);
  EXPECT_EQ(attrs.height, 70);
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

  expect_overlay_panel(x, overlay);
  XDestroyWindow(x.get(), editor);
  XSync(x.get(), False);
}

// On the way to ready only the main window is made; the hidden ones (the
// overlay, the card, the tray menu, the agent log) come just after it.
TEST_F(DesktopApp, TheHiddenWindowsAreMadeJustAfterReady) {
  const std::vector<std::string> hidden = {"overlay", "notification", "tray-menu", "agent-log"};
  for (const auto& label : hidden) ASSERT_TRUE(wait_for_line("made " + label)) << label << diagnostics();
  const auto all = lines();
  auto at = [&](const std::string& line) {
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) - all.begin());
  };
  const std::size_t ready = at("ready");
  ASSERT_LT(ready, all.size()) << diagnostics();
  EXPECT_LT(at("made main"), ready) << diagnostics();
  for (const auto& label : hidden) EXPECT_GT(at("made " + label), ready) << label << diagnostics();
}

// A recording that starts before the overlay would have been made makes it
// then, as the panel start-up asked for, where it belongs.
class DesktopAppWithTheOverlayShownAtStart : public DesktopApp {
 protected:
  DesktopAppWithTheOverlayShownAtStart() { extra_args_ = {"--plinva-test=show-overlay"}; }
};

TEST_F(DesktopAppWithTheOverlayShownAtStart, TheOverlayIsMadeAtOnceAsAPanelInItsPlace) {
  ASSERT_TRUE(wait_for_line("action show-overlay done")) << diagnostics();
  ASSERT_TRUE(wait_for_line("ready")) << diagnostics();
  const auto all = lines();
  auto at = [&](const std::string& line) {
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) - all.begin());
  };
  EXPECT_LT(at("shown overlay"), at("ready")) << diagnostics();
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window overlay = None;
  ASSERT_TRUE(wait_until([&] { return (overlay = x.find("Recording")) != None && x.viewable(overlay); }))
      << diagnostics();
  ASSERT_TRUE(placed_as_said(x, overlay, "overlay")) << diagnostics();
  expect_overlay_panel(x, overlay);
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

  EXPECT_FALSE(click_reaches_below()) << "the overlay should take clicks by default" << x.describe_point(660, 865)
                                      << diagnostics();
  ASSERT_EQ(launch({"--plinva-test=pass-through=on"}), 0);
  ASSERT_TRUE(wait_for_line("action pass-through=on done")) << diagnostics();
  EXPECT_TRUE(click_reaches_below()) << "clicks should pass through the overlay" << x.describe_point(660, 865)
                                     << diagnostics();
  ASSERT_EQ(launch({"--plinva-test=pass-through=off"}), 0);
  ASSERT_TRUE(wait_for_line("action pass-through=off done")) << diagnostics();
  EXPECT_FALSE(click_reaches_below()) << "the overlay should take clicks again" << x.describe_point(660, 865)
                                      << diagnostics();
  XDestroyWindow(x.get(), below);
  XSync(x.get(), False);
}

TEST_F(DesktopApp, NotificationCardStandsAboveTheOverlayAndGetsItsText) {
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
  EXPECT_NE(test_support::slurp(dir_ / "app.log").find("[Notification] Logical: x=520, y=609, overlay=(640,830)"),
            std::string::npos)
      << diagnostics();
  // Without a compositor the page then fits the window to its card, keeping
  // its foot where it was: read where the program last said it stands.
  const auto placed = placed_as_said(x, card, "notification");
  ASSERT_TRUE(placed) << diagnostics();
  EXPECT_EQ(placed->width, 400);
  EXPECT_LE(placed->height, 220);
  EXPECT_EQ(placed->x, 520);
  EXPECT_EQ(placed->y + placed->height, 609 + 220);
  XWMHints* hints = XGetWMHints(x.get(), card);
  ASSERT_NE(hints, nullptr);
  EXPECT_FALSE(hints->input);
  XFree(hints);

  ASSERT_EQ(launch({"--plinva-test=snapshot=notification"}), 0);
  ASSERT_TRUE(wait_for_line("snapshot notification ")) << diagnostics();
}

// A card shown while the window manager has yet to move the overlay (a
// question on it has just closed) stands above the overlay's new place, not
// above the one it is leaving.
TEST_F(DesktopApp, ACardShownAsTheOverlayMovesStandsAboveItsNewPlace) {
  if (!session_->has_window_manager()) GTEST_SKIP() << "no window manager to be slow";
  ASSERT_EQ(launch({"--plinva-test=show-overlay"}), 0);
  ASSERT_TRUE(wait_for_line("action show-overlay done")) << diagnostics();
  // A question's card: the overlay grows to 360 x 200 at (540, 700).
  ASSERT_EQ(launch({"--plinva-test=overlay-size=360x200"}), 0);
  ASSERT_TRUE(wait_for_line("placed overlay 540 700")) << diagnostics();
  // The window manager is slow to answer: while it is stopped, no move of a
  // managed window takes place.
  const pid_t wm = session_->window_manager_pid();
  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{wm};
  // Back to 160 x 70 at (640, 830), and the 400 x 136 card at once:
  // (640 + 80 - 200, 830 + 15 - 136 - 16).
  ASSERT_EQ(launch({"--plinva-test=overlay-size=160x70:task-busy"}), 0);
  ASSERT_TRUE(wait_until([&] { return lines_starting("action overlay-size done") == 2; })) << diagnostics();
  ::kill(wm, SIGCONT);
  // Its page may fit it to the card before the window manager answers: the
  // foot is what holds, 693 + 136.
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window card = None;
  ASSERT_TRUE(wait_until([&] { return (card = x.find("Notification")) != None; })) << diagnostics();
  const auto placed = placed_as_said(x, card, "notification");
  ASSERT_TRUE(placed) << diagnostics();
  EXPECT_EQ(placed->x, 520);
  EXPECT_EQ(placed->y + placed->height, 693 + 136) << diagnostics();
}

// A card fitted to its text before the window manager has taken its first
// size keeps its foot where it was asked to stand: the fit reckons from the
// size asked for, not from the size the window had before.
TEST_F(DesktopApp, ACardFittedBeforeTheWindowManagerAnswersKeepsItsFoot) {
  if (!session_->has_window_manager()) GTEST_SKIP() << "no window manager to be slow";
  ASSERT_EQ(launch({"--plinva-test=show-overlay"}), 0);
  ASSERT_TRUE(wait_for_line("action show-overlay done")) << diagnostics();
  ASSERT_TRUE(wait_for_line("placed overlay 640 830")) << diagnostics();
  const pid_t wm = session_->window_manager_pid();
  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{wm};
  // The 400 x 136 card at (520, 693); its page fits the window to the card
  // while the window manager is stopped.
  ASSERT_EQ(launch({"--plinva-test=overlay-size=160x70:task-busy"}), 0);
  ASSERT_TRUE(wait_for_line("answered notification window|set_size ok")) << diagnostics();
  ::kill(wm, SIGCONT);
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window card = None;
  ASSERT_TRUE(wait_until([&] { return (card = x.find("Notification")) != None; })) << diagnostics();
  const auto placed = placed_as_said(x, card, "notification", [](const Placed& at) { return at.height < 136; });
  ASSERT_TRUE(placed) << diagnostics();
  EXPECT_EQ(placed->x, 520);
  EXPECT_EQ(placed->y + placed->height, 693 + 136) << diagnostics();
}

// A card raised while the program starts, before its window exists (the
// window is made once the program is ready), is shown all the same: the
// window is made for it as start-up prepared it, and its page gets the text.
class DesktopAppWithACardAtStart : public DesktopApp {
 protected:
  DesktopAppWithACardAtStart() {
    extra_args_ = {"--plinva-test=notify-now=config-not-loaded:config.json is not valid JSON"};
  }
};

TEST_F(DesktopAppWithACardAtStart, ACardRaisedBeforeItsWindowExistsIsShownWithItsText) {
  ASSERT_TRUE(wait_for_line("action notify-now config-not-loaded")) << diagnostics();
  EXPECT_EQ(*line_starting("action notify-now window "), "action notify-now window not made yet");
  EXPECT_EQ(*line_starting("action notify-now config-not-loaded"), "action notify-now config-not-loaded done");
  EXPECT_TRUE(wait_for_line(
      R"(event notification show-config-not-loaded-notification "config.json is not valid JSON")"))
      << diagnostics();

  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window card = None;
  ASSERT_TRUE(wait_until([&] { return (card = x.find("Notification")) != None && x.viewable(card); }))
      << diagnostics();
  XWMHints* hints = XGetWMHints(x.get(), card);
  ASSERT_NE(hints, nullptr);
  EXPECT_FALSE(hints->input) << "the card takes the focus";
  XFree(hints);
  // Above every window, as a card stands.
  if (session_->has_window_manager()) {
    EXPECT_TRUE(wait_until([&] {
      auto states = x.atoms(card, "_NET_WM_STATE");
      return std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_ABOVE")) != states.end();
    })) << diagnostics();
  }
}

TEST_F(DesktopApp, ClosingTheMainWindowHidesItToTheTrayWhoseMenuBringsItBackAndQuits) {
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window main = shown_main_window(x);
  ASSERT_NE(main, None) << diagnostics();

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
  EXPECT_EQ(x.find(std::string(edition::kProductName)), main) << "the window was destroyed instead of hidden";

  // The tray's "Home" brings it back; "Quit" ends the program with 0.
  EXPECT_EQ(*line_starting("tray main "), "tray main " + std::string(edition::kProductName) + " items=show,quit");
  ASSERT_EQ(launch({"--plinva-test=tray=show"}), 0);
  EXPECT_TRUE(wait_until([&] { return x.viewable(main); })) << "Home did not show the main window";
  ASSERT_EQ(launch({"--plinva-test=tray=quit"}), 0);
  EXPECT_EQ(app_->wait_exit(kProgramBound), 0);
}

TEST_F(DesktopApp, DockSettingShowsOrSkipsTheMainWindowInTheTaskBar) {
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window main = shown_main_window(x);
  ASSERT_NE(main, None) << diagnostics();
  auto skipped = [&] {
    auto states = x.atoms(main, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_SKIP_TASKBAR")) != states.end();
  };
  EXPECT_FALSE(skipped());

  ASSERT_EQ(launch({R"(--plinva-test=invoke=main:set_dock_visibility:{"show":false})"}), 0);
  ASSERT_TRUE(wait_for_line("invoke main set_dock_visibility ")) << diagnostics();
  EXPECT_EQ(*line_starting("invoke main set_dock_visibility "), "invoke main set_dock_visibility ok null");
  // The task bar learns it through the window manager, where one runs.
  if (session_->has_window_manager()) {
    EXPECT_TRUE(wait_until(skipped));
    ASSERT_EQ(launch({R"(--plinva-test=invoke=main:set_dock_visibility:{"show":true})"}), 0);
    EXPECT_TRUE(wait_until([&] { return !skipped(); }));
  }

  // Arguments travel as camelCase JSON and a bad one comes back as the error text.
  ASSERT_EQ(launch({R"(--plinva-test=invoke=overlay:show_notification_window:{"deviceName":"x"})"}), 0);
  ASSERT_TRUE(wait_for_line("invoke overlay show_notification_window ")) << diagnostics();
  EXPECT_NE(line_starting("invoke overlay show_notification_window ")->find(" error "), std::string::npos);
}

// A desktop where no program is registered for web addresses or folders.
class DesktopAppWithNothingToOpenWith : public DesktopApp {
 protected:
  DesktopAppWithNothingToOpenWith() {
    // The installed browser is taken off the user's associations, as a
    // desktop without one has it; the rest of the system's data stays.
    std::string removed;
    std::error_code none;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/applications", none)) {
      if (entry.path().extension() == ".desktop") removed += entry.path().filename().string() + ";";
    }
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "mimeapps.list")
        << "[Removed Associations]\nx-scheme-handler/https=" << removed << "\nx-scheme-handler/http=" << removed
        << "\ntext/html=" << removed << "\ninode/directory=" << removed << "\n";
    // No file manager either, and xdg-open's last resort, a browser it
    // finds by name, is out of reach: the one it is told of is not there.
    // Its verdict comes at once, but on a starved machine that can be later
    // than the program waits for it, which would count as opened.
    extra_env_ = {"XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                  "XDG_CONFIG_DIRS=" + (dir_ / "no-config").string(),
                  "XDG_CURRENT_DESKTOP=",
                  "DESKTOP_SESSION=",
                  "BROWSER=" + (dir_ / "no-browser").string(),
                  "PLINVA_TEST_OPENER_WAIT_SECONDS=240"};
  }
};

// A link nothing opens says so in the edition's words and gives the address
// to open by hand, never the desktop's English reason.
TEST_F(DesktopAppWithNothingToOpenWith, ALinkNothingOpensIsNamedInTheEditionsWords) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  ASSERT_EQ(launch({R"(--plinva-test=invoke=main:opener|open_url:{"url":"https://www.plinva.com/help"})"}), 0);
  ASSERT_TRUE(wait_for_line("invoke main opener|open_url ")) << diagnostics();
  EXPECT_EQ(*line_starting("invoke main opener|open_url "),
            std::string("invoke main opener|open_url error ") +
                std::string(edition::text("这台电脑上没有可以打开它的程序，请手动打开：https://www.plinva.com/help",
                                          "No program on this desktop opens it; open it by hand: "
                                          "https://www.plinva.com/help")));
}

// Each folder button on a desktop where nothing opens folders: the click
// answers, in the edition's words, that nothing opens it and which folder to
// open by hand, and the page shows that where the user clicked.
TEST_F(DesktopAppWithNothingToOpenWith, AFolderNothingOpensIsShownWithItsPathToOpenByHand) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  const auto config_dir = config_path().parent_path();
  for (const auto& b : kFolderButtons) {
    SCOPED_TRACE(b.name);
    auto clicked = click_folder(b);
    ASSERT_EQ(clicked.trouble, "") << diagnostics();
    EXPECT_EQ(clicked.answer, "error");
    const std::string by_hand =
        std::string(edition::text("这台电脑上没有可以打开它的程序，请手动打开：",
                                  "No program on this desktop opens it; open it by hand: ")) +
        (config_dir / b.folder).string();
    EXPECT_NE(clicked.shown.find(by_hand), std::string::npos) << clicked.shown;
    EXPECT_TRUE(std::filesystem::is_directory(config_dir / b.folder)) << "the folder is there to be opened by hand";
  }
  // The desktop's own reason is for the log.
  EXPECT_NE(test_support::slurp(dir_ / "app.log").find("ended with status"), std::string::npos) << diagnostics();
}

// A desktop whose opener opens every folder it is given (here one that notes it).
class DesktopAppWithAFolderOpener : public DesktopApp {
 protected:
  DesktopAppWithAFolderOpener() {
    std::filesystem::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.opened\"\n";
    ::chmod((dir_ / "bin" / "xdg-open").c_str(), 0700);
    const char* path = std::getenv("PATH");
    extra_env_ = {"PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
  }
  std::string opened() const { return test_support::slurp(dir_ / "bin" / "xdg-open.opened"); }
};

// Each folder button where the desktop opens the folder: it is handed the
// folder, and the page shows nothing.
TEST_F(DesktopAppWithAFolderOpener, AFolderThatOpensIsHandedOnAndNothingIsShown) {
  ASSERT_TRUE(wait_for_line("invoke main ok ")) << diagnostics();
  const auto config_dir = config_path().parent_path();
  std::string expected;
  for (const auto& b : kFolderButtons) {
    SCOPED_TRACE(b.name);
    auto clicked = click_folder(b);
    ASSERT_EQ(clicked.trouble, "") << diagnostics();
    EXPECT_EQ(clicked.answer, "ok");
    EXPECT_EQ(clicked.shown, "");
    expected += (config_dir / b.folder).string() + "\n";
    EXPECT_EQ(opened(), expected);
  }
}

// A dark theme darkens the whole window: the title bar above the page too.
TEST_F(DesktopApp, TheThemeColoursTheTitleBarWithThePage) {
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window main = shown_main_window(x);
  ASSERT_NE(main, None) << diagnostics();
  // The brightness (0 to 255) of the middle of the window's top strip.
  auto top_strip = [&]() -> int {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x.get(), main, &attrs) || attrs.width < 10) return -1;
    XImage* image = XGetImage(x.get(), main, attrs.width / 2, 6, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<int>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3;
  };
  ASSERT_EQ(launch({R"(--plinva-test=invoke=main:set_app_theme:{"theme":"light"})"}), 0);
  EXPECT_TRUE(wait_until([&] { return top_strip() > 200; })) << "light: " << top_strip();
  ASSERT_EQ(launch({R"(--plinva-test=invoke=main:set_app_theme:{"theme":"dark"})"}), 0);
  ASSERT_TRUE(wait_for_line("invoke main set_app_theme ")) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return top_strip() >= 0 && top_strip() < 60; })) << "dark: " << top_strip();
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

namespace {

TEST_F(DesktopApp, HotkeyPressedInAnyApplicationReachesTheKeyboardMonitor) {
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  // What the main page calls once it is ready.
  ASSERT_EQ(launch({"--plinva-test=invoke=main:init_keyboard_monitor:{}"}), 0);
  ASSERT_TRUE(wait_for_line("invoke main init_keyboard_monitor ")) << diagnostics();
  ASSERT_EQ(*line_starting("invoke main init_keyboard_monitor "), "invoke main init_keyboard_monitor ok null");
  // The default hotkey, Right Cmd (Super here), pressed while another window has the focus.
  XClient x(display_);
  Window editor = x.create_window("Editor", 10, 10, 300, 200);
  ASSERT_TRUE(wait_until([&] { return x.viewable(editor); }));
  XSetInputFocus(x.get(), editor, RevertToParent, CurrentTime);
  x.key(XK_Super_R, true);
  x.key(XK_Super_R, false);
  EXPECT_TRUE(wait_until(
      [&] { return test_support::slurp(dir_ / "app.log").find("Unified hotkey detected") != std::string::npos; }))
      << diagnostics();
}

// A new hotkey set on the Hotkeys page with the real keyboard: the page
// pauses the hotkeys and starts capture mode, which must still hear the keys;
// Escape cancels and reaches no window; the keys pressed next are stored, work
// at once, and the old hotkey no longer does anything.
TEST_F(DesktopApp, HotkeySetOnTheHotkeysPageWorksAtOnceAndTheOldOneNoLonger) {
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  XClient x(display_);
  Window editor = x.create_window("Editor", 10, 10, 300, 200, KeyPressMask | KeyReleaseMask);
  ASSERT_TRUE(wait_until([&] { return x.viewable(editor); }));
  const auto log = [&] { return test_support::slurp(dir_ / "app.log"); };
  const auto count = [&](const std::string& text) {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return count("Hotkey monitoring active") > 0; })) << diagnostics();
  // The page's own controls, once they are shown (a bounded wait inside the page).
  const auto click = [&](const std::string& test_id) {
    return run_in_page("main",
                       "new Promise(function (done, fail) { var tries = 0; (function poll() {"
                       " var el = document.querySelector('[data-testid=" + test_id + "]');"
                       " if (el && !el.disabled) { el.click(); done(true); }"
                       " else if (++tries > 600) { fail('no " + test_id + "'); } else { setTimeout(poll, 50); } })(); })");
  };
  auto shown = click("nav-hotkeys");
  ASSERT_TRUE(shown && *shown == "ok true") << shown.value_or("") << diagnostics();
  const std::string stored_before = test_support::slurp(config_path());

  // Escape cancels the capture.
  const auto started = count("Hotkey recording mode started");
  auto change = click("hotkey-unified_hotkey-change");
  ASSERT_TRUE(change && *change == "ok true") << change.value_or("") << diagnostics();
  ASSERT_TRUE(wait_until([&] { return count("Hotkey recording mode started") > started; })) << diagnostics();
  // The program takes Escape for capture mode: another client's grab then fails.
  // A probe held at the moment the program grabs keeps that one state from it,
  // so each probe tries another state, and never the plain Escape tapped below.
  const unsigned probes[] = {Mod3Mask, Mod5Mask, Mod3Mask | Mod5Mask, ShiftMask | Mod3Mask};
  std::size_t probe = 0;
  ASSERT_TRUE(wait_until([&] {
    const unsigned state = probes[probe++ % std::size(probes)];
    if (!x.grab_key(XK_Escape, state)) return true;
    XUngrabKey(x.get(), XKeysymToKeycode(x.get(), XK_Escape), state, DefaultRootWindow(x.get()));
    XSync(x.get(), False);
    return false;
  })) << diagnostics();
  XSetInputFocus(x.get(), editor, RevertToParent, CurrentTime);
  XSync(x.get(), False);
  (void)x.drain(editor);
  x.tap(XK_Escape);
  ASSERT_TRUE(wait_until([&] { return count("Hotkey recording mode stopped") > 0; })) << diagnostics();
  XSync(x.get(), False);
  const auto escaped = x.drain(editor).keys;
  EXPECT_EQ(std::count(escaped.begin(), escaped.end(), XK_Escape), 0) << "Escape reached the focused window";
  EXPECT_EQ(test_support::slurp(config_path()), stored_before);

  // F9 becomes the hotkey.
  const auto restarts = count("Keyboard monitor restarted successfully");
  change = click("hotkey-unified_hotkey-change");
  ASSERT_TRUE(change && *change == "ok true") << change.value_or("") << diagnostics();
  ASSERT_TRUE(wait_until([&] { return count("Hotkey recording mode started") > started + 1; })) << diagnostics();
  x.tap(XK_F9);
  ASSERT_TRUE(wait_until(
      [&] {
        auto stored = nlohmann::json::parse(test_support::slurp(config_path()), nullptr, false);
        return stored.is_object() && stored.contains("unified_hotkey") &&
               stored["unified_hotkey"].value("keys", nlohmann::json()) == nlohmann::json::array({"F9"});
      }))
      << test_support::slurp(config_path()) << diagnostics();
  // The save restarts the monitor with it, and the page restarts it once more
  // when it is done: keys pressed during that last restart may go unseen.
  ASSERT_TRUE(wait_until([&] {
    return count("  - Unified hotkey: F9") > 0 && count("Keyboard monitor restarted successfully") > restarts;
  })) << diagnostics();
  const auto detected = count("Unified hotkey detected");
  x.tap(XK_F9);
  EXPECT_TRUE(wait_until([&] { return count("Unified hotkey detected") > detected; })) << diagnostics();
  // The old one, then F9 again to know the monitor has seen the old one go by.
  const auto after_new = count("Unified hotkey detected");
  x.tap(XK_Super_R);
  x.tap(XK_F9);
  ASSERT_TRUE(wait_until([&] { return count("Unified hotkey detected") > after_new; })) << diagnostics();
  EXPECT_EQ(count("Unified hotkey detected"), after_new + 1) << "the old hotkey still acts" << diagnostics();
}

// The settings application on the real bridge: a switch flipped on the page
// is saved through "save_config" into config.json, and the start-at-login
// switch is offered without an error.
TEST_F(DesktopApp, SettingChangedOnTheMainPageReachesConfigJson) {
  ASSERT_TRUE(wait_for_line("shown main")) << diagnostics();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(config_path()); })) << diagnostics();
  EXPECT_EQ(nlohmann::json::parse(test_support::slurp(config_path())).at("silent_start"), false);

  // The page clicks as a user would, once its settings are shown (a bounded
  // wait inside the page for its first render).
  const std::string click_silent_start =
      "new Promise(function (done, fail) { var tries = 0; (function poll() {"
      " var box = document.querySelector('[data-testid=silent-start]');"
      " if (box) { box.click(); done(box.checked); }"
      " else if (++tries > 600) { fail('no silent-start switch'); } else { setTimeout(poll, 50); } })(); })";
  auto clicked = run_in_page("main", click_silent_start);
  ASSERT_TRUE(clicked) << diagnostics();
  EXPECT_EQ(*clicked, "ok true") << diagnostics();

  ASSERT_TRUE(wait_until(
      [&] {
        auto stored = nlohmann::json::parse(test_support::slurp(config_path()), nullptr, false);
        return stored.is_object() && stored.value("silent_start", false) == true;
      }))
      << test_support::slurp(config_path()) << diagnostics();
  auto stored = nlohmann::json::parse(test_support::slurp(config_path()));
  EXPECT_EQ(stored.at("config_version"), 3);
  EXPECT_EQ(stored.at("theme"), "system") << "the rest of the configuration travels unchanged";

  // "Start at login" is offered: its state is read, and no note that it
  // cannot be set up shows next to the switch. (Switching it is left to a
  // test whose home folder is its own.)
  auto offered = run_in_page(
      "main", "window.Plinva.invoke('autostart|is_enabled').then(function (on) { return typeof on === 'boolean'; })");
  ASSERT_TRUE(offered) << diagnostics();
  EXPECT_EQ(*offered, "ok true") << diagnostics();
  auto notice = run_in_page("main",
                            "document.body.innerText.indexOf('Starting at login cannot be set up on this system') >= 0"
                            " || !!document.querySelector('.field-error')");
  ASSERT_TRUE(notice) << diagnostics();
  EXPECT_EQ(*notice, "ok false") << diagnostics();

  ASSERT_EQ(launch({"--plinva-test=snapshot=main"}), 0);
  ASSERT_TRUE(wait_for_line("snapshot main ")) << diagnostics();
}

}  // namespace

TEST_F(DesktopApp, ThePagesListTheInstalledApplicationsWithTheirIconsAndCaptureNeedsNoPermission) {
  // An application the user installed, with its icon as a file of its own.
  const auto apps = dir_ / "data" / "applications";
  std::filesystem::create_directories(apps);
  std::ofstream(dir_ / "sketch.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><circle cx="16" cy="16" r="15" fill="#e01b24"/></svg>)";
  const auto entry = apps / "org.example.Sketch.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Sketch Pad\nExec=true %F\nIcon="
                       << (dir_ / "sketch.svg").string() << "\n";

  auto answer = [&](const std::string& command, const std::string& args) -> std::optional<std::string> {
    const std::string prefix = "invoke main " + command + " ";
    if (launch({"--plinva-test=invoke=main:" + command + ":" + args}) != 0) return std::nullopt;
    if (!wait_for_line(prefix)) return std::nullopt;
    return line_starting(prefix)->substr(prefix.size());
  };

  auto listed = answer("list_total_recall_installed_apps", "{}");
  ASSERT_TRUE(listed) << diagnostics();
  ASSERT_TRUE(listed->starts_with("ok ")) << *listed;
  auto list = nlohmann::json::parse(listed->substr(3), nullptr, false);
  ASSERT_TRUE(list.is_array()) << *listed;
  nlohmann::json sketch;
  for (const auto& app : list) {
    if (app.value("id", "") == "org.example.sketch") sketch = app;
  }
  ASSERT_TRUE(sketch.is_object()) << *listed;
  EXPECT_EQ(sketch["label"], "Sketch Pad");
  EXPECT_EQ(sketch["bundle_path"], entry.string());
  ASSERT_TRUE(sketch["icon_sources"].is_array());

  auto icon = answer("get_total_recall_app_icon_data_url_from_sources",
                     nlohmann::json({{"iconSources", sketch["icon_sources"]}}).dump());
  ASSERT_TRUE(icon) << diagnostics();
  EXPECT_TRUE(icon->starts_with("ok \"data:image/png;base64,")) << *icon;

  auto permission = answer("check_screen_recording_permission", "{}");
  ASSERT_TRUE(permission) << diagnostics();
  EXPECT_EQ(*permission, "ok true");
}

namespace {

// A point on the screen.
struct Spot {
  int x = 0, y = 0;
};

// What a user does who types into one field, clicks the next at once and
// keeps typing: each character a key of its own, as fast as the keyboard
// sends them.
// The first field has the focus once `focused` says so.
bool type_click_and_type_on(XClient& x, Spot first, Spot second, const std::string& before, const std::string& after,
                            const std::function<bool()>& focused) {
  const auto type = [&](const std::string& text) {
    for (char c : text) x.tap(XStringToKeysym(std::string(1, c).c_str()));
  };
  const auto click = [&](Spot at) {
    XTestFakeMotionEvent(x.get(), DefaultScreen(x.get()), at.x, at.y, CurrentTime);
    x.button(1, true);
    x.button(1, false);
  };
  click(first);
  if (!test_support::wait_until(focused, kProgramBound)) return false;
  type(before);
  click(second);
  type(after);
  return true;
}

// Busy processes beside the typing, as on a loaded desktop: a page's slow
// answer to each key is what lets a click overtake them.
std::vector<std::unique_ptr<Child>> busy_processes(const std::filesystem::path& dir) {
  std::vector<std::unique_ptr<Child>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                                           std::vector<std::string>{}, (dir / "busy.log").string()));
  }
  return busy;
}

// Types `before` into the Dictionary page's term field, clicks its
// replacement field at once and types `after`, once `page_setup` (a script
// expression, may be empty) has run in the page; what the two fields then
// hold, as the page reports it ("ok \"<term>|<replacement>\""), or "" with the
// trouble reported.
std::string DesktopApp::typed_into_the_dictionary_fields(XClient& x, const std::string& before,
                                                         const std::string& after, const std::string& page_setup) {
  const auto trouble = [&](const std::string& what) {
    ADD_FAILURE() << what << diagnostics();
    return std::string();
  };
  // The program's Dictionary page, its term and its replacement.
  Window main = shown_main_window(x);
  if (main == None) return trouble("the main window was not shown");
  if (!x.focus_when_viewable(main, kProgramBound)) return trouble("the main window took no focus");
  const std::string poll =
      "new Promise(function (done, fail) { var tries = 0; (function poll() {"
      " var el = document.querySelector('[data-testid=nav-dictionary]');"
      " if (el && document.querySelector('[data-testid=nav-dictionary]')) { el.click(); done(true); }"
      " else if (++tries > 600) { fail('no dictionary'); } else { setTimeout(poll, 50); } })(); })";
  auto shown = run_in_page("main", poll);
  if (!shown || *shown != "ok true") return trouble("no Dictionary page: " + shown.value_or(""));
  // Where the page's fields are on the screen: the page fills the window
  // below its title bar.
  auto frame = x.frame(main);
  if (!frame) return trouble("the main window has no frame");
  std::optional<std::string> spots;
  if (!wait_until([&] {
    spots = run_in_page(
        "main", "(function () { var t = document.querySelector('[data-testid=dict-term]'),"
                " r = document.querySelector('[data-testid=dict-replacement]');"
                " if (!t || !r) return '';"
                " var left = " + std::to_string(frame->x) + " + Math.round((" + std::to_string(frame->width) +
                " - innerWidth) / 2), top = " + std::to_string(frame->y + frame->height) + " - innerHeight;"
                " function at(el) { var b = el.getBoundingClientRect();"
                "   return (left + Math.round(b.left + b.width / 2)) + ' ' + (top + Math.round(b.top + b.height / 2)); }"
                " return at(t) + ' ' + at(r); })()");
    return spots && spots->size() > 5 && *spots != "ok \"\"";
  })) {
    return trouble("the fields were not found: " + spots.value_or(""));
  }
  Spot term, replacement;
  std::istringstream(spots->substr(4)) >> term.x >> term.y >> replacement.x >> replacement.y;

  if (!page_setup.empty()) {
    auto set = run_in_page("main", "(" + page_setup + ", true)");
    if (!set || *set != "ok true") return trouble("the page was not prepared: " + set.value_or(""));
  }
  if (!type_click_and_type_on(x, term, replacement, before, after, [&] {
        auto focus = run_in_page("main", "document.activeElement && document.activeElement.id");
        return focus && *focus == "ok \"dict-term\"";
      })) {
    return trouble("the term field took no focus");
  }
  // What the fields hold once every key has arrived (a bound inside the page).
  auto held = run_in_page(
      "main", "new Promise(function (done) { var tries = 0; (function poll() {"
              " var t = document.querySelector('[data-testid=dict-term]').value,"
              " r = document.querySelector('[data-testid=dict-replacement]').value;"
              " if (t.length + r.length >= " + std::to_string(before.size() + after.size()) + " || ++tries > 1200) done(t + '|' + r);"
              " else setTimeout(poll, 25); })(); })");
  if (!held) return trouble("the fields were not read");
  return *held;
}

// Keys typed before a click stay in the field they were typed in and the
// keys after it go to the field clicked, however late the page handles
// them. A bare WebKitGTK page gets the same typing on the same display under
// the same load first: what it loses is the toolkit's and only reported; the
// program's pages may lose nothing. No window manager: its own hold of a
// click (to focus a window) would reorder the events before either page.
TEST_F(DesktopAppWithoutWindowManager, KeysTypedBeforeAClickStayInTheFieldTheyWereTypedIn) {
  const std::string before = "asdfghjklasdfghjklasdfghjkl";
  const std::string after = "qwertyuiopqwertyuiopqwertyuiop";
  const std::size_t typed = before.size() + after.size();
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  auto busy = busy_processes(dir_.path());

  {
    const auto report = dir_ / "bare.report";
    Child bare({PLINVA_BARE_WEB_PAGE, report.string()}, env_, (dir_ / "bare.log").string(), -1);
    // The bare page's report as name → value.
    const auto read = [&] {
      std::map<std::string, std::string> out;
      std::istringstream in(test_support::slurp(report));
      for (std::string line; std::getline(in, line);) {
        // "at <field> <x> <y>" is named by its first two words, the rest by the first.
        auto space = line.find(' ', line.starts_with("at ") ? 3 : 0);
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
      }
      return out;
    };
    Window window = None;
    ASSERT_TRUE(wait_until([&] { return (window = x.find("Bare page")) != None && x.viewable(window); }))
        << test_support::slurp(dir_ / "bare.log");
    ASSERT_TRUE(x.focus_when_viewable(window, kProgramBound));
    // A report made once the window is where the window manager put it.
    std::filesystem::remove(report);
    ASSERT_TRUE(wait_until([&] { return read().contains("offset"); })) << test_support::slurp(dir_ / "bare.log");
    auto fields = read();
    const auto spot = [&](const std::string& field) {
      int ox = 0, oy = 0, cx = 0, cy = 0;
      std::istringstream(fields["offset"]) >> ox >> oy;
      std::istringstream(fields["at " + field]) >> cx >> cy;
      return Spot{ox + cx, oy + cy};
    };
    ASSERT_TRUE(type_click_and_type_on(x, spot("first"), spot("second"), before, after,
                                       [&] { return read()["focus"] == "first"; }))
        << test_support::slurp(report);
    ASSERT_TRUE(wait_until([&] {
      auto now = read();
      return now["first"].size() + now["second"].size() == typed;
    })) << test_support::slurp(report);
    auto typed_in = read();
    const std::size_t moved = before.size() - std::min(before.size(), typed_in["first"].size());
    std::printf("The bare WebKitGTK page: %zu of the %zu keys typed before the click went into the next field\n",
                moved, before.size());
    RecordProperty("bare_page_keys_moved", static_cast<int>(moved));
  }

  EXPECT_EQ(typed_into_the_dictionary_fields(x, before, after, ""), "ok \"" + before + "|" + after + "\"")
      << diagnostics();
}

// A page kept busy by the first key for longer than a slow page ever was: the
// click waits for the page to take every key before it, however long.
TEST_F(DesktopAppWithoutWindowManager, KeysTypedBeforeAClickStayInTheirFieldWhileThePageIsBusyForSeconds) {
  const std::string before = "asdfghjkl";
  const std::string after = "qwertyuiop";
  XClient x(display_);
  ASSERT_NE(x.get(), nullptr);
  const std::string busy_once =
      "addEventListener('keydown', function busy() { removeEventListener('keydown', busy, true);"
      " var until = Date.now() + 4000; while (Date.now() < until) {} }, true)";
  EXPECT_EQ(typed_into_the_dictionary_fields(x, before, after, busy_once), "ok \"" + before + "|" + after + "\"")
      << diagnostics();
}

}  // namespace
