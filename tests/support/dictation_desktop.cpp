#include "support/dictation_desktop.hpp"

#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "asr/model_fixtures.hpp"
#include "base/edition.hpp"
#include "base/process_runner.hpp"
#include "support/desktop_session.hpp"
#include "support/pulse_server.hpp"
#include "support/wait.hpp"
#include "support/x_client.hpp"

namespace test_support {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr KeySym kHotkey = XK_Control_R;
constexpr const char* kPulseName = "pulse-dictation";

// What the program reports of a dictation: the pages hear the statuses, the
// log says when the microphone records and when a text was recognised.
constexpr const char* kRecordingStatus = "event main recording-status-changed \"recording\"";
constexpr const char* kIdleStatus = "event main recording-status-changed \"idle\"";
constexpr const char* kCaptureStarted = "[Recording] Capture started";
constexpr const char* kRecognised = "[ASR] Completed: ";

std::string failure(const Result<process_runner::Output>& ran) {
  if (!ran) return ran.error();
  return ran->exit_code == 0 ? std::string() : "exit " + std::to_string(ran->exit_code) + ": " + ran->stderr_text;
}

}  // namespace

nlohmann::json DictationDesktop::base_config() {
  return {
      {"config_version", 3},
      {"unified_hotkey_mode", "LongPressRecord"},
      {"unified_hotkey", {{"keys", {"RControl"}}, {"block_keys", true}}},
      {"short_press_action", "None"},
      {"long_press_action", "VoiceInput"},
      {"asr", {{"provider", "local"}, {"local_enabled", true}}},
  };
}

DictationDesktop::DictationDesktop() = default;

DictationDesktop::~DictationDesktop() {
  app_.reset();
  helper_.reset();
  behind_.reset();
  pulse_.reset();
  x_.reset();
  session_.reset();
}

std::string DictationDesktop::start(const nlohmann::json& config, Target target,
                                    const std::vector<std::string>& layout, bool sound_server) {
  target_ = target;
  if (::access(PLINVA_EXECUTABLE, X_OK) != 0) {
    skipped_ = true;
    return "the desktop program is not built";
  }
  std::vector<std::string> needed{"espeak-ng", "sox", "paplay", "pactl", "pulseaudio"};
  if (!layout.empty()) needed.push_back("setxkbmap");
  if (target == Target::XTerm) needed.push_back("xterm");
  for (const auto& program : needed) {
    if (!find_program(program)) {
      skipped_ = true;
      return program + " is not installed (scripts/setup.sh installs it)";
    }
  }
  session_ = std::make_unique<DesktopSession>(dir_.path(), DesktopSession::Options{.dbus = setup_.session_bus});
  if (!session_->skip_reason().empty()) {
    skipped_ = true;
    return session_->skip_reason();
  }
  if (!session_->ok()) return session_->error();
  if (setup_.session_bus) session_->enter();
  x_ = std::make_unique<XClient>(session_->display());
  if (x_->get() == nullptr) return "cannot open the display";
  // A window manager, where one is installed, gives the focus as on a desktop.
  if (find_program("openbox") && !session_->start_window_manager([&] { return x_->window_manager_running(); })) {
    return "openbox did not start: " + slurp(dir_ / "wm.log");
  }
  if (!layout.empty()) {
    if (auto error = set_layout(layout); !error.empty()) return error;
  }

  if (sound_server) {
    if (auto error = start_sound_server(); !error.empty()) return error;
  }
  if (auto error = make_clip(); !error.empty()) return error;

  auto tokens = model_fixtures::sensevoice_tokens_json_hearing(spoken_words_);
  if (tokens.empty()) return "the tiny model cannot hear \"" + spoken_words_ + "\"";
  fs::create_directories(config_dir());
  if (setup_.install_model) model_fixtures::install_sensevoice(config_dir() / "models" / "sensevoice-small", tokens);
  std::ofstream(config_dir() / "config.json") << config.dump(2);

  std::vector<std::string> env = session_->env();
  for (std::string var : {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "NO_COLOR=1"}) env.push_back(var);
  env.push_back("PLINVA_TEST_PROBE=" + (dir_ / "probe.log").string());
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    fs::create_directories(dir_ / "home" / var);
    env.push_back(std::string(var) + "=" + (dir_ / "home" / var).string());
  }
  env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
  env.push_back("PULSE_SERVER=" + PulseServer::address_of(kPulseName));
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  env_ = env;
  if (setup_.before_program) {
    if (auto error = setup_.before_program(session_->env()); !error.empty()) return error;
  }
  if (auto error = launch_program(); !error.empty()) return error;
  return target == Target::XTerm ? start_xterm() : start_helper();
}

std::string DictationDesktop::launch_program() {
  const std::size_t ready = count_probe_lines("event main backend-ready");
  const std::size_t monitors = count_log("Hotkey monitoring active");
  const std::size_t shown = count_probe_lines("shown main");
  app_ = std::make_unique<Child>(std::vector<std::string>{PLINVA_EXECUTABLE}, env_, (dir_ / "app.log").string());
  if (!wait_for([&] { return count_probe_lines("event main backend-ready") > ready; })) {
    return "no backend-ready" + diagnostics();
  }
  // The front end starts the keyboard monitor once its page is up.
  if (!wait_for([&] { return count_log("Hotkey monitoring active") > monitors; })) {
    return "no keyboard monitor" + diagnostics();
  }
  // The main window takes the focus as it appears, which a loaded machine may
  // put after the keyboard monitor: the other application comes up after it,
  // as a user's would, so that the paste goes there.
  if (!wait_for([&] { return count_probe_lines("shown main") > shown; })) {
    return "the main window was not shown" + diagnostics();
  }
  return {};
}

std::string DictationDesktop::restart_program(const std::function<void()>& while_stopped) {
  if (!send_invoke("quit_app")) return "the quit command could not be handed over" + diagnostics();
  if (!wait_program_exit()) return "the program did not end on quit" + diagnostics();
  return relaunch(while_stopped);
}

std::string DictationDesktop::restart_after_crash(const std::function<void()>& while_stopped) {
  if (!signal_program(SIGKILL)) return "the program could not be killed" + diagnostics();
  if (!wait_program_exit()) return "the program did not end on SIGKILL" + diagnostics();
  return relaunch(while_stopped);
}

std::string DictationDesktop::relaunch(const std::function<void()>& while_stopped) {
  if (while_stopped) while_stopped();
  if (auto error = launch_program(); !error.empty()) return error;
  if (target_ != Target::GtkEntry) return {};
  if (ask_helper("focus") != "ok") return "the helper did not take the focus back";
  if (!wait_for([&] { return x_->describe_focus().find("Dictation Target") != std::string::npos; })) {
    return "the helper does not hold the focus: " + x_->describe_focus();
  }
  return {};
}

std::string DictationDesktop::set_layout(const std::vector<std::string>& layout) {
  std::vector<std::string> args{"-display", session_->display()};
  args.insert(args.end(), layout.begin(), layout.end());
  process_runner::SystemRunner run;
  if (auto error = failure(run.run("setxkbmap", args, kLimit)); !error.empty()) return "setxkbmap: " + error;
  return {};
}

std::string DictationDesktop::start_sound_server() {
  pulse_ = std::make_unique<PulseServer>(kPulseName);
  if (!pulse_->ready()) return "PulseAudio did not start: " + slurp(sandbox_root() / kPulseName / "server.log");
  if (auto error = failure(pulse_->tool("pactl", {"set-default-source", "loopmic"})); !error.empty()) return error;
  return {};
}

void DictationDesktop::hold_hotkey(bool down) { x_->key(kHotkey, down); }

void DictationDesktop::hold_unbound_key(bool down) { x_->key(XK_Shift_L, down); }

void DictationDesktop::press_escape() { x_->tap(XK_Escape); }

std::string DictationDesktop::make_clip() {
  process_runner::SystemRunner run;
  const std::string spoken = (dir_ / "spoken.wav").string();
  if (auto error = failure(run.run("espeak-ng", {"-w", spoken, spoken_words_}, 30000ms)); !error.empty()) {
    return "espeak-ng: " + error;
  }
  // The recording's rate, and a pause after the words.
  auto converted = run.run("sox", {spoken, "-r", "48000", "-c", "1", "-b", "16", (dir_ / "clip.wav").string(), "pad",
                                   "0", "1"},
                           30000ms);
  if (auto error = failure(converted); !error.empty()) return "sox: " + error;
  auto brief = run.run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", (dir_ / "brief.wav").string(), "synth",
                               "0.6", "sine", "440"},
                       30000ms);
  if (auto error = failure(brief); !error.empty()) return "sox: " + error;
  return {};
}

std::string DictationDesktop::start_helper() {
  auto window = start_helper_into(helper_, setup_.helper);
  if (!window) return window.error();
  target_window_ = *window;
  return {};
}

Result<unsigned long> DictationDesktop::start_helper_into(std::unique_ptr<Child>& child,
                                                          const std::vector<std::string>& names) {
  // The system's Python, where Debian's python3-gi is; not a user's own.
  std::optional<std::string> python;
  if (::access("/usr/bin/python3", X_OK) == 0) python = "/usr/bin/python3";
  if (!python) python = find_program("python3");
  if (!python) return fail(std::string("python3 is not installed"));
  std::vector<std::string> argv{*python, std::string(PLINVA_TEST_FIXTURES_DIR) + "/gtk_entry_helper.py"};
  argv.insert(argv.end(), names.begin(), names.end());
  child = std::make_unique<Child>(argv, session_->env(), Child::Pipes{});
  auto line = child->read_line(kLimit);
  if (!line || line->rfind("ready ", 0) != 0) return fail("the GTK helper did not start: " + line.value_or(""));
  return std::stoul(line->substr(6));
}

std::string DictationDesktop::start_xterm() {
  auto window = start_xterm_into(helper_, "Dictation Target", dir_ / "xterm.txt");
  if (!window) return window.error();
  target_window_ = *window;
  return {};
}

Result<unsigned long> DictationDesktop::start_xterm_into(std::unique_ptr<Child>& child, const std::string& title,
                                                         const fs::path& typed) {
  // A FreeType font: the server may have no core fonts. The shell in the
  // terminal notes the terminal's window, then appends each character as it
  // arrives (no line editing, no echo) to a file the test reads; that file's
  // creation says the terminal is up.
  std::vector<std::string> env = session_->env();
  env.push_back("LC_ALL=C.UTF-8");
  auto xterm = find_program("xterm");
  if (!xterm) return fail(std::string("xterm is not installed"));
  child = std::make_unique<Child>(
      std::vector<std::string>{*xterm, "-u8", "-fa", "Monospace", "-title", title, "-e", "/bin/sh", "-c",
                               "stty -icanon -echo && echo \"$WINDOWID\" > \"$0.window\" && : > \"$0\" && "
                               "exec cat >> \"$0\"",
                               typed.string()},
      env, typed.string() + ".log");
  if (!wait_for([&] { return fs::exists(typed); })) return fail("xterm did not start: " + slurp(typed.string() + ".log"));
  const Window window = std::stoul("0" + slurp(typed.string() + ".window"));
  if (window == None) return fail(std::string("xterm did not name its window"));
  // Without a window manager nobody else gives it the focus.
  if (!x_->focus_when_viewable(window, kLimit)) return fail(std::string("the xterm window was never shown"));
  if (!wait_for([&] { return x_->describe_focus().find(title) != std::string::npos; })) {
    return fail("xterm did not get the focus: " + x_->describe_focus());
  }
  return static_cast<unsigned long>(window);
}

std::string DictationDesktop::start_window_behind(std::optional<Target> kind) {
  behind_kind_ = kind.value_or(target_);
  auto window = behind_kind_ == Target::XTerm
                    ? start_xterm_into(behind_, "Window Behind", dir_ / "behind.txt")
                    : start_helper_into(behind_, {"Window Behind", "plinva-behind", "PlinvaBehind"});
  if (!window) return window.error();
  behind_window_ = *window;
  if (target_ == Target::GtkEntry) {
    if (ask_helper("focus") != "ok") return "the target did not take the focus back";
  } else if (!x_->focus_when_viewable(target_window_, kLimit)) {
    return "the target was not shown";
  }
  if (!wait_for([&] { return x_->describe_focus().find("Dictation Target") != std::string::npos; })) {
    return "the target did not take the focus back: " + x_->describe_focus();
  }
  return {};
}

std::string DictationDesktop::behind_text() {
  if (behind_kind_ == Target::XTerm) return slurp(dir_ / "behind.txt");
  if (!behind_ || !behind_->write_line("text")) return "(helper gone)";
  auto answer = behind_->read_line(kLimit).value_or("(no answer)");
  return answer.rfind("text ", 0) == 0 ? nlohmann::json::parse(answer.substr(5)).get<std::string>() : answer;
}

bool DictationDesktop::end_target(int signal) {
  return helper_ && helper_->pid() > 0 && ::kill(helper_->pid(), signal) == 0;
}

bool DictationDesktop::kill_target() {
  return target_window_ != 0 && end_target(SIGKILL) && wait_for([&] { return !x_->viewable(target_window_); });
}

bool DictationDesktop::close_target() {
  if (target_window_ == 0) return false;
  Display* d = x_->get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target_window_;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, target_window_, False, NoEventMask, &event);
  XSync(d, False);
  return wait_for([&] { return !x_->viewable(target_window_); });
}

bool DictationDesktop::hide_target() {
  return target_ == Target::GtkEntry && ask_helper("hide") == "ok" &&
         wait_for([&] { return !x_->viewable(target_window_); });
}

bool DictationDesktop::minimise_target() {
  return target_ == Target::GtkEntry && ask_helper("iconify") == "ok" &&
         wait_for([&] { return !x_->viewable(target_window_); });
}

bool DictationDesktop::focus_program_window(const std::string& title) {
  const Window w = x_->find(title);
  return w != None && x_->focus_when_viewable(w, kLimit);
}

std::string DictationDesktop::focused_window() { return x_->describe_focus(); }

bool DictationDesktop::focus_window_behind() {
  return behind_window_ != 0 && x_->focus_when_viewable(behind_window_, kLimit);
}

std::string DictationDesktop::dictate() {
  auto played = speak_holding();
  x_->key(kHotkey, false);
  released_at_ = std::chrono::steady_clock::now();
  return played;
}

std::string DictationDesktop::dictate_briefly() {
  auto played = speak_holding((dir_ / "brief.wav").string());
  x_->key(kHotkey, false);
  released_at_ = std::chrono::steady_clock::now();
  return played;
}

std::string DictationDesktop::speak_holding() { return speak_holding((dir_ / "clip.wav").string()); }

std::string DictationDesktop::speak_holding(const std::string& clip) {
  const std::size_t before = count_probe_lines(kRecordingStatus);
  const std::size_t captures = count_log(kCaptureStarted);
  idle_before_ = count_probe_lines(kIdleStatus);
  recognised_before_ = count_log(kRecognised);
  x_->key(kHotkey, true);
  if (!wait_for([&] { return count_probe_lines(kRecordingStatus) > before; })) {
    x_->key(kHotkey, false);
    return "the recording did not start" + diagnostics();
  }
  // The status goes out before the microphone is opened. While nothing records
  // from the sink's monitor, the null sink takes what is played up to two
  // seconds ahead and drops it, so a clip started before the capture is lost
  // almost whole: it plays only once the program says that it records.
  if (!wait_for([&] { return count_log(kCaptureStarted) > captures; })) {
    x_->key(kHotkey, false);
    return "the capture did not start" + diagnostics();
  }
  // paplay returns once the sink has played the whole clip, and the sink hands
  // what it plays to the recording as it plays it; the pause after the words
  // covers the last of it on its way into the program.
  auto played = pulse_->tool("paplay", {"--device=testsink", clip});
  if (auto error = failure(played); !error.empty()) return "paplay: " + error;
  return {};
}


std::string DictationDesktop::play_brief_clip() {
  auto played = pulse_->tool("paplay", {"--device=testsink", (dir_ / "brief.wav").string()});
  if (auto error = failure(played); !error.empty()) return "paplay: " + error;
  return {};
}

std::string DictationDesktop::play_clip() {
  auto played = pulse_->tool("paplay", {"--device=testsink", (dir_ / "clip.wav").string()});
  if (auto error = failure(played); !error.empty()) return "paplay: " + error;
  return {};
}

Result<process_runner::Output> DictationDesktop::pulse(const std::string& program, std::vector<std::string> args) const {
  return pulse_->tool(program, std::move(args));
}

std::optional<int> DictationDesktop::run_on_desktop(const std::vector<std::string>& argv) {
  Child tool(argv, env_, (dir_ / "tool.log").string());
  return tool.wait_exit(kLimit);
}

namespace {

// A second launch hands its action to the running program and exits.
bool send_action(const std::vector<std::string>& env, const fs::path& log, const std::string& action) {
  Child second({PLINVA_EXECUTABLE, "--plinva-test=" + action}, env, log.string());
  return second.wait_exit(DictationDesktop::kLimit) == 0;
}

}  // namespace

bool DictationDesktop::send_invoke(const std::string& command, const std::string& args) {
  return send_action(env_, dir_ / "second.log", "invoke=main:" + command + ":" + args);
}

std::string DictationDesktop::answer_of(const std::string& action, const std::string& tag) {
  const std::size_t before = count_probe_lines(tag);
  if (!send_action(env_, dir_ / "second.log", action)) return "the second launch failed" + diagnostics();
  if (!wait_for([&] { return count_probe_lines(tag) > before; })) return "no answer to " + action + diagnostics();
  std::string answer;
  for (const auto& line : probe_lines()) {
    if (line.rfind(tag, 0) == 0) answer = line.substr(tag.size());
  }
  return answer;
}

std::string DictationDesktop::invoke(const std::string& command, const std::string& args) {
  return answer_of("invoke=main:" + command + ":" + args, "invoke main " + command + " ");
}

std::string DictationDesktop::run_in_page(const std::string& label, const std::string& expression) {
  return answer_of("script=" + label + ":" + expression, "script " + label + " ");
}

bool DictationDesktop::program_running() { return app_ && app_->running(); }

int DictationDesktop::program_pid() const { return app_ && app_->pid() > 0 ? app_->pid() : 0; }

std::optional<int> DictationDesktop::wait_program_exit() { return app_ ? app_->wait_exit(kLimit) : std::nullopt; }

bool DictationDesktop::program_maps(const std::string& name) const {
  if (!app_ || app_->pid() <= 0) return false;
  return slurp("/proc/" + std::to_string(app_->pid()) + "/maps").find(name) != std::string::npos;
}

bool DictationDesktop::signal_program(int signal) { return app_ && app_->pid() > 0 && ::kill(app_->pid(), signal) == 0; }

bool DictationDesktop::choose_tray_item(const std::string& item) {
  const std::string tag = "action tray " + item + " ";
  return answer_of("tray=" + item, tag) == "done";
}

fs::path DictationDesktop::home() const { return dir_ / "home" / "HOME"; }

std::string DictationDesktop::display() const { return session_ ? session_->display() : std::string(); }

pid_t DictationDesktop::window_manager_pid() const { return session_ ? session_->window_manager_pid() : -1; }

fs::path DictationDesktop::user_config_home() const { return dir_ / "home" / "XDG_CONFIG_HOME"; }

std::string DictationDesktop::wait_for_recognition() {
  if (!wait_for([&] { return count_probe_lines(kIdleStatus) > idle_before_; })) {
    return "the program did not go back to idle" + diagnostics();
  }
  // A recognised text is logged before the return to idle; nothing else comes
  // of a dictation that went back to idle without one.
  if (count_log(kRecognised) > recognised_before_) return {};
  return "the program went back to idle without recognising a text" + diagnostics();
}

std::optional<std::array<int, 4>> DictationDesktop::window_frame(const std::string& title) {
  Window w = x_->find(title);
  if (w == None || !x_->viewable(w)) return std::nullopt;
  auto f = x_->frame(w);
  if (!f) return std::nullopt;
  return std::array<int, 4>{f->x, f->y, f->width, f->height};
}

std::string DictationDesktop::entry_text() {
  if (target_ == Target::XTerm) return slurp(dir_ / "xterm.txt");
  if (!helper_->write_line("text")) return "(helper gone)";
  auto answer = helper_->read_line(kLimit).value_or("(no answer)");
  return answer.rfind("text ", 0) == 0 ? nlohmann::json::parse(answer.substr(5)).get<std::string>() : answer;
}

std::optional<std::string> DictationDesktop::clipboard_data(const std::string& target) {
  if (target_ == Target::XTerm || !helper_->write_line("contents " + target)) return std::nullopt;
  auto answer = helper_->read_line(kLimit).value_or("");
  if (answer.rfind("contents ", 0) != 0) return std::nullopt;
  auto value = nlohmann::json::parse(answer.substr(9), nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string DictationDesktop::ask_helper(const std::string& line) {
  if (!helper_ || !helper_->write_line(line)) return "(helper gone)";
  return helper_->read_line(kLimit).value_or("(no answer)");
}

void DictationDesktop::tap_keys(const std::vector<unsigned long>& keysyms) {
  for (unsigned long k : keysyms) x_->tap(static_cast<KeySym>(k));
}

bool DictationDesktop::set_entry_text(const std::string& text) {
  if (target_ == Target::XTerm) {
    // The shell appends, so the file may shrink under it.
    std::error_code ec;
    fs::resize_file(dir_ / "xterm.txt", 0, ec);
    return text.empty() && !ec;
  }
  return helper_->write_line("set " + nlohmann::json(text).dump()) && helper_->read_line(kLimit) == "ok";
}

std::vector<std::string> DictationDesktop::probe_lines() const {
  // A long line (an answer with a recording in it) reaches the file in several
  // writes: a line counts once its end is there.
  std::string text = slurp(dir_ / "probe.log");
  text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool DictationDesktop::has_probe_line(const std::string& prefix) const { return count_probe_lines(prefix) > 0; }

std::size_t DictationDesktop::count_probe_lines(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& line : probe_lines()) n += line.rfind(prefix, 0) == 0;
  return n;
}

std::vector<std::string> DictationDesktop::page_events() const {
  const std::string prefix = "event main ";
  std::vector<std::string> events;
  for (const auto& line : probe_lines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string event = line.substr(prefix.size());
    if (event.rfind("transcription-", 0) == 0) event = event.substr(0, event.find(' '));
    events.push_back(event);
  }
  return events;
}

bool DictationDesktop::wait_for(const std::function<bool()>& ready) const { return wait_until(ready, kLimit); }

fs::path DictationDesktop::config_dir() const { return dir_ / "data" / std::string(edition::kFolderName); }

bool DictationDesktop::log_has(const std::string& text) const { return count_log(text) > 0; }

std::size_t DictationDesktop::count_log(const std::string& text) const {
  const std::string log = slurp(dir_ / "app.log");
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

std::string DictationDesktop::program_log() const { return slurp(dir_ / "app.log"); }

std::optional<std::int64_t> DictationDesktop::log_time_ms(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;  // the log writes local time
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + ms;
}

std::optional<std::int64_t> DictationDesktop::last_logged_ms(const std::string& text) const {
  std::optional<std::int64_t> at;
  std::istringstream log(program_log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != std::string::npos) at = log_time_ms(line);
  }
  return at;
}

std::string DictationDesktop::diagnostics() const {
  return "\n--- probe ---\n" + slurp(dir_ / "probe.log") + "\n--- program ---\n" + slurp(dir_ / "app.log") +
         (x_ ? "\n--- keyboard focus ---\n" + x_->describe_focus() + "\n" : std::string()) +
         (app_ ? app_->stacks() : std::string());
}

}  // namespace test_support
