#include "platform/linux/test_probe.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/logging.hpp"
#include "platform/bridge_message.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/tray_indicator.hpp"
#include "platform/linux/web_window.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "shell/ui_utils.hpp"

namespace platform::gtk::test_probe {
namespace {

const char* probe_file() {
  const char* path = std::getenv(std::string(kEnvVar).c_str());
  return path != nullptr && path[0] != '\0' ? path : nullptr;
}

// The file facts go to, one line each. Thread-safe: the toolkit's thread and
// the actions' tasks write to it.
class ProbeFile {
 public:
  explicit ProbeFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  void record(std::string_view line) {
    rt::MutexLock lock(mutex_);
    std::ofstream out(path_, std::ios::app);
    out << line << '\n';
  }

 private:
  const std::string path_;
  rt::Mutex mutex_;  // one line at a time
};
using ProbeFilePtr = std::shared_ptr<ProbeFile>;

struct SnapshotRequest {
  ProbeFilePtr file;
  std::string label;
};

// Counts the distinct colours of a sample of the snapshot: a blank page has one.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
  ProbeFile& file = *request->file;
  const std::string* label = &request->label;
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    file.record(fmt::format("snapshot {} error {}", *label, error ? error->message : "unknown"));
    if (error) g_error_free(error);
    return;
  }
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  std::set<std::uint32_t> colours;
  if (pixels != nullptr) {
    for (int y = 0; y < height; y += 2) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; x += 2) colours.insert(row[x]);
    }
  }
  // Kept beside the probe file for a person looking into a failure.
  auto image = fmt::format("{}.{}.png", file.path(), *label);
  cairo_surface_write_to_png(surface, image.c_str());
  file.record(fmt::format("snapshot {} {}x{} colours={}", *label, width, height, colours.size()));
  cairo_surface_destroy(surface);
}

// Stops a page's first load as soon as it starts, once.
void stop_on_start(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_STARTED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(stop_on_start), nullptr);
  webkit_web_view_stop_loading(view);
}

void run_action(GtkShell& shell, const ProbeFilePtr& file, const std::string& action) {
  if (action == "show-overlay") {
    // The same steps recording control takes when a recording starts.
    auto placed = ui_utils::position_overlay_on_current_monitor(shell);
    if (!placed) file->record(fmt::format("action show-overlay error {}", placed.error()));
    if (auto overlay = shell.get_window("overlay")) {
      (void)overlay->show();
      (void)shell.emit("recording-status-changed", nlohmann::json("recording"));
    }
    file->record("action show-overlay done");
    return;
  }
  if (action.rfind("overlay-size=", 0) == 0) {
    // "overlay-size=<w>x<h>" or "overlay-size=<w>x<h>:<card type>": the overlay
    // sized and placed as a question on it is, then at once the card, as when
    // a card follows the question's end.
    std::string spec = action.substr(action.find('=') + 1);
    auto colon = spec.find(':');
    std::string size = spec.substr(0, colon);
    std::optional<std::string> card;
    if (colon != std::string::npos) card = spec.substr(colon + 1);
    double width = 0, height = 0;
    auto by = size.find('x');
    if (by == std::string::npos ||
        std::from_chars(size.data(), size.data() + by, width).ec != std::errc{} ||
        std::from_chars(size.data() + by + 1, size.data() + size.size(), height).ec != std::errc{}) {
      file->record(fmt::format("action overlay-size error malformed {}", spec));
      return;
    }
    shell.runtime().post("probe-overlay-size", [&shell, file, width, height, card] {
      auto sized = ui_utils::resize_overlay_on_current_monitor(shell, {width, height});
      if (sized && card) sized = ui_utils::show_notification_window(shell, *card, std::nullopt);
      file->record(sized ? std::string("action overlay-size done")
                         : fmt::format("action overlay-size error {}", sized.error()));
    });
    return;
  }
  if (action == "pass-through=on" || action == "pass-through=off") {
    bool on = action.ends_with("on");
    auto overlay = shell.get_window("overlay");
    auto set = overlay ? ui_utils::set_overlay_ignore_cursor_events(*overlay, on) : Status(fail("no overlay"));
    file->record(set ? fmt::format("action {} done", action) : fmt::format("action {} error {}", action, set.error()));
    return;
  }
  if (action.rfind("notify=", 0) == 0 || action.rfind("notify-now=", 0) == 0) {
    // "notify=<type>" or "notify=<type>:<text>", shown as the core shows a
    // card; "notify-now=" shows it from this thread before anything else runs,
    // as a card raised during start-up is (given on the program's own command
    // line, it comes before ready).
    const bool now = action.rfind("notify-now=", 0) == 0;
    std::string spec = action.substr(action.find('=') + 1);
    auto colon = spec.find(':');
    std::string type = spec.substr(0, colon);
    std::optional<std::string> text;
    if (colon != std::string::npos) text = spec.substr(colon + 1);
    if (now) {
      auto card = std::dynamic_pointer_cast<WebWindow>(shell.get_window("notification"));
      file->record(fmt::format("action notify-now window {}",
                               !card ? "missing" : card->widget() != nullptr ? "made" : "not made yet"));
      auto shown = ui_utils::show_notification_window(shell, type, text);
      file->record(shown ? fmt::format("action notify-now {} done", type)
                   : fmt::format("action notify-now {} error {}", type, shown.error()));
      return;
    }
    shell.runtime().post("probe-notify", [&shell, file, type, text] {
      auto shown = ui_utils::show_notification_window(shell, type, text);
      file->record(shown ? fmt::format("action notify {} done", type)
                   : fmt::format("action notify {} error {}", type, shown.error()));
    });
    return;
  }
  if (action == "agent-log") {
    shell.runtime().post("probe-agent-log", [&shell, file] {
      // The probe schedules no hide: nothing reads what it counts.
      ui_utils::AgentLogShows shows;
      auto shown = ui_utils::show_agent_log_window(shell, shows);
      file->record(shown ? std::string("action agent-log done") : fmt::format("action agent-log error {}", shown.error()));
    });
    return;
  }
  if (action.rfind("emit=", 0) == 0) {
    // "emit=<event>:<JSON payload>" to every window.
    std::string spec = action.substr(5);
    auto colon = spec.find(':');
    auto emitted = platform::emit_json_text(shell, spec.substr(0, colon),
                                            colon == std::string::npos ? "null" : spec.substr(colon + 1));
    file->record(emitted ? fmt::format("action emit done") : fmt::format("action emit error {}", emitted.error()));
    return;
  }
  if (action.rfind("invoke=", 0) == 0) {
    // "invoke=<label>:<command>:<JSON args>": the page of that window calls the
    // command through its bridge, as its own script would.
    std::string spec = action.substr(7);
    auto first = spec.find(':');
    auto second = first == std::string::npos ? std::string::npos : spec.find(':', first + 1);
    if (second == std::string::npos) {
      file->record(fmt::format("action invoke error malformed {}", spec));
      return;
    }
    std::string label = spec.substr(0, first);
    std::string command = spec.substr(first + 1, second - first - 1);
    auto args = bridge_message::script_literal(spec.substr(second + 1));
    auto window = std::dynamic_pointer_cast<WebWindow>(shell.get_window(label));
    if (!args || !window) {
      file->record(fmt::format("action invoke error {}", args ? "no such window" : args.error()));
      return;
    }
    auto tag = nlohmann::json(fmt::format("invoke {} {} ", label, command)).dump();
    auto name = nlohmann::json(command).dump();
    window->run_script(fmt::format(
        "window.Plinva.invoke({0}, {1}).then("
        "function (r) {{ window.webkit.messageHandlers.plinvaProbe.postMessage({2} + 'ok ' + JSON.stringify(r)); }},"
        "function (e) {{ window.webkit.messageHandlers.plinvaProbe.postMessage({2} + 'error ' + e); }});",
        name, *args, tag));
    return;
  }
  if (action.rfind("script=", 0) == 0) {
    // "script=<label>:<JavaScript expression>": evaluated in that window's page
    // as a user's action would run there; a promise is awaited. Reported as
    // "script <label> ok <JSON>" or "script <label> error <text>".
    std::string spec = action.substr(7);
    auto colon = spec.find(':');
    if (colon == std::string::npos) {
      file->record(fmt::format("action script error malformed {}", spec));
      return;
    }
    std::string label = spec.substr(0, colon);
    auto window = std::dynamic_pointer_cast<WebWindow>(shell.get_window(label));
    if (!window) {
      file->record("action script error no such window");
      return;
    }
    auto tag = nlohmann::json(fmt::format("script {} ", label)).dump();
    window->run_script(fmt::format(
        "Promise.resolve().then(function () {{ return ({1}); }}).then("
        "function (r) {{ window.webkit.messageHandlers.plinvaProbe.postMessage({0} + 'ok ' + JSON.stringify(r)); }},"
        "function (e) {{ window.webkit.messageHandlers.plinvaProbe.postMessage({0} + 'error ' + e); }});",
        tag, spec.substr(colon + 1)));
    return;
  }
  if (action.rfind("show=", 0) == 0) {
    auto label = action.substr(5);
    auto window = shell.get_window(label);
    auto shown = window ? window->show() : Status(fail("no such window"));
    file->record(shown ? fmt::format("action show {} done", label) : fmt::format("action show {} error {}", label, shown.error()));
    return;
  }
  if (action.rfind("drop-first-load=", 0) == 0) {
    // Shows a window whose page loads on first show and stops that load once
    // it has started: the page is left without an address and with no failure
    // reported, as when WebKit ends its web process without telling the page.
    auto label = action.substr(16);
    auto window = std::dynamic_pointer_cast<WebWindow>(shell.get_window(label));
    if (!window || window->web_view() != nullptr) {
      file->record(fmt::format("action drop-first-load {} error not a window waiting for its page", label));
      return;
    }
    auto shown = window->show();
    if (shown && window->web_view() != nullptr) {
      g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(stop_on_start), nullptr);
    }
    file->record(shown ? fmt::format("action drop-first-load {} done", label)
                 : fmt::format("action drop-first-load {} error {}", label, shown.error()));
    return;
  }
  if (action.rfind("tray=", 0) == 0) {
    std::string item = action.substr(5);
    bool found = shell.tray() != nullptr && shell.tray()->activate(item);
    file->record(fmt::format("action tray {} {}", item, found ? "done" : "error no such item"));
    return;
  }
  if (action.rfind("snapshot=", 0) == 0) {
    auto label = action.substr(9);
    auto window = std::dynamic_pointer_cast<WebWindow>(shell.get_window(label));
    if (!window || window->destroyed()) {
      file->record(fmt::format("snapshot {} error no such window", label));
      return;
    }
    webkit_web_view_get_snapshot(window->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, new SnapshotRequest{file, label});
    return;
  }
  file->record(fmt::format("action {} unknown", action));
}

std::string page_script(std::string_view label) {
  auto name = nlohmann::json(std::string(label)).dump();
  return fmt::format(R"JS((function () {{
  var label = {};
  function post(line) {{ window.webkit.messageHandlers.plinvaProbe.postMessage(line); }}
  ["backend-ready", "deep-link://new-url", "recording-status-changed", "recording-mode-changed",
   "active-function-changed", "transcription-added", "transcription-updated", "show-asr-error-notification",
   "show-llm-error-notification", "membership-stale", "recording-error", "show-device-error-notification",
   "show-sound-server-error-notification", "show-capture-incomplete-notification",
   "show-insertion-stopped-notification", "show-layout-changed-notification",
   "show-config-not-loaded-notification", "show-asr-not-configured-notification",
   "show-asr-model-missing-notification"].forEach(function (name) {{
    window.Plinva.listen(name, function (e) {{ post("event " + label + " " + name + " " + JSON.stringify(e.payload)); }});
  }});
  window.addEventListener("load", function () {{
    window.Plinva.invoke("get_edition_info").then(
      function (r) {{ post("invoke " + label + " ok " + JSON.stringify(r)); }},
      function (e) {{ post("invoke " + label + " error " + e); }});
    window.Plinva.invoke("window|center").then(
      function () {{ post("acl " + label + " window|center admitted"); }},
      function (e) {{ post("acl " + label + " window|center " + e); }});
  }});
}})();)JS",
                     name);
}

bool handle_launch(GtkShell& shell, const ProbeFilePtr& file, const std::vector<std::string>& args) {
  bool handled = false;
  for (const auto& arg : args) {
    if (arg.rfind(kActionPrefix, 0) != 0) continue;
    handled = true;
    std::string action = arg.substr(kActionPrefix.size());
    shell.post([&shell, file, action] { run_action(shell, file, action); });
  }
  return handled;
}

class FileProbe final : public ShellProbe {
 public:
  explicit FileProbe(std::string path) : file_(std::make_shared<ProbeFile>(std::move(path))) {}
  void record(std::string_view line) override { file_->record(line); }
  std::string page_script(std::string_view label) override { return test_probe::page_script(label); }
  bool handle_launch(GtkShell& shell, const std::vector<std::string>& args) override {
    return test_probe::handle_launch(shell, file_, args);
  }

 private:
  ProbeFilePtr file_;
};

}  // namespace

std::unique_ptr<ShellProbe> from_environment() {
  const char* path = probe_file();
  if (path == nullptr) return nullptr;
  return std::make_unique<FileProbe>(path);
}

namespace {

std::optional<std::chrono::seconds> seconds_from_environment(std::string_view var, int most) {
  const char* text = std::getenv(std::string(var).c_str());
  if (text == nullptr) return std::nullopt;
  int seconds = 0;
  auto end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, seconds);
  if (error != std::errc{} || rest != end || seconds < 1 || seconds > most) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<std::chrono::seconds> shell_limit_from_environment() {
  return seconds_from_environment(kShellLimitEnvVar, 60);
}

std::optional<std::chrono::seconds> opener_wait_from_environment() {
  return seconds_from_environment(kOpenerWaitEnvVar, 600);
}

std::optional<std::chrono::seconds> read_wait_from_environment() {
  return seconds_from_environment(kReadWaitEnvVar, 600);
}

}  // namespace platform::gtk::test_probe
