#pragma once
// A desktop on which the real program takes dictation, for the end-to-end
// tests and the dictation benchmark: a private Xvfb server (with openbox where
// it is installed), a private PulseAudio server whose default source records
// what is played into its sink, a spoken clip made with espeak-ng and sox, the
// built program on its own data folder (with the tiny local speech model
// installed), and a GTK helper window with a text entry, in another process,
// that holds the focus (or an xterm, whose input a shell writes to a file).
// The hotkey is Right Control, held for voice input.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/process_runner.hpp"
#include "base/result.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace test_support {

class Child;
class DesktopSession;
class PulseServer;
class XClient;

class DictationDesktop {
 public:
  // Bounds real input and output (a program starting, a clip playing, a model
  // loading on a busy machine).
  static constexpr std::chrono::milliseconds kLimit = kProgramBound;

  // The configuration the program starts with (local recognition, the hotkey).
  static nlohmann::json base_config();

  // The application that holds the focus and receives the text.
  enum class Target { GtkEntry, XTerm };

  DictationDesktop();
  ~DictationDesktop();

  // Before start(): what the clip says and the tiny model hears instead of
  // "hello world" (plain words, see model_fixtures::sensevoice_tokens_json_hearing).
  void set_spoken_words(std::string words) { spoken_words_ = std::move(words); }
  // Before start(): one more "NAME=value" in the program's environment.
  void add_program_env(std::string var) { extra_env_.push_back(std::move(var)); }
  // The user's home folder the program runs in.
  std::filesystem::path home() const;
  // The desktop's X display name, once started.
  std::string display() const;
  // The desktop's window manager's process; -1 without one.
  pid_t window_manager_pid() const;

  // What start() sets up besides the usual, when set before it.
  struct Setup {
    // A session bus on the desktop (the program's, the helper's, and this
    // process's own DBUS_SESSION_BUS_ADDRESS from then on).
    bool session_bus = false;
    // Runs once the desktop is up, just before the program starts, given the
    // desktop's environment; a non-empty answer is start()'s error.
    std::function<std::string(const std::vector<std::string>& desktop_env)> before_program;
    // The helper window's title, instance and class, and its options
    // ("--send" for a chat's message box).
    std::vector<std::string> helper{"Dictation Target", "plinva-helper", "PlinvaHelper"};
    // The tiny local speech model is in its folder as the program starts.
    bool install_model = true;
  };
  void set_up(Setup setup) { setup_ = std::move(setup); }

  // Brings everything up with `config` as config.json, the keyboard on
  // `layout` (setxkbmap's arguments; none keeps the server's). Empty on
  // success; otherwise `skipped()` tells whether a needed program is missing.
  std::string start(const nlohmann::json& config, Target target = Target::GtkEntry,
                    const std::vector<std::string>& layout = {}, bool sound_server = true);
  // Ends the program as the user does (its quit command) and starts it again
  // on the same data folder, with config.json as the program left it; the
  // target application takes the focus back. `while_stopped` runs between
  // the end and the start (a file changed as the user would). Empty on success.
  std::string restart_program(const std::function<void()>& while_stopped = {});
  // The same after the program was killed (SIGKILL, as a crash ends it)
  // instead of quitting: nothing of its own end ran.
  std::string restart_after_crash(const std::function<void()>& while_stopped = {});
  // Starts the sound server that start() was told to leave out. Empty on success.
  std::string start_sound_server();
  bool skipped() const { return skipped_; }
  // Switches the keyboard layout of the whole server, as a user does. Empty
  // on success.
  std::string set_layout(const std::vector<std::string>& layout);

  // Presses the hotkey and waits until the program reports that its capture
  // has started; then plays the whole clip into the microphone and releases
  // the hotkey. Empty on success.
  std::string dictate();
  // dictate() up to the release: the hotkey stays held once the clip has played.
  std::string speak_holding();
  // dictate() with a clip of 0.6 s: the shortest hold that is kept.
  std::string dictate_briefly();
  // Only the user's hand on the hotkey.
  void hold_hotkey(bool down);
  // The same hand on a key that binds nothing (the left Shift): the key
  // events of a hold without one.
  void hold_unbound_key(bool down);
  // The user presses Escape (pressed and released).
  void press_escape();
  // Waits until the program is back to idle after the dictation, which it is
  // in every outcome, and reads its own report of it: empty when it
  // recognised a text; otherwise the failure (a recording too short to keep,
  // nothing heard), with the program's output.
  std::string wait_for_recognition();
  // Plays the spoken clip into the microphone; returns once it has played.
  // Empty on success.
  std::string play_clip();
  // The same with the 0.6 s clip of dictate_briefly().
  std::string play_brief_clip();
  // Has the main page call `command` with `args` (JSON) through its bridge, as
  // its own script would; the answer as "ok <JSON>" or "error <text>".
  std::string invoke(const std::string& command, const std::string& args = "{}");
  // Runs `expression` (JavaScript; a promise is awaited) in the page of
  // window `label`; the outcome as "ok <JSON>" or "error <text>".
  std::string run_in_page(const std::string& label, const std::string& expression);
  // When dictate() released the hotkey.
  std::chrono::steady_clock::time_point released_at() const { return released_at_; }

  // A PulseAudio tool (pactl, paplay) against the desktop's sound server.
  Result<process_runner::Output> pulse(const std::string& program, std::vector<std::string> args) const;
  // Runs `argv` on the desktop (its display, its sound server) to its end; its
  // exit status, none when it did not end within the limit.
  std::optional<int> run_on_desktop(const std::vector<std::string>& argv);
  // The same call as `invoke`, not waiting for its answer (a call that ends
  // the program may never give one); false when it could not be handed over.
  bool send_invoke(const std::string& command, const std::string& args = "{}");
  // The program is still running (under the same process id).
  bool program_running();
  // The program's process id; 0 before it has started.
  int program_pid() const;
  // Whether the program has a shared library whose file name holds `name` mapped.
  bool program_maps(const std::string& name) const;
  // The program's exit status once it has ended within the limit.
  std::optional<int> wait_program_exit();
  // Sends `signal` to the program, as the desktop session does at a logout.
  bool signal_program(int signal);
  // Chooses `item` of the program's tray menu, as the user does; false when
  // the tray has no such item.
  bool choose_tray_item(const std::string& item);

  // What the CLIPBOARD holds as `target` (a MIME type), as the GTK helper
  // gets it; none when it has no such data (or the target is the xterm).
  std::optional<std::string> clipboard_data(const std::string& target);

  // Where the program's window titled `title` is shown and how large it is
  // (x, y, width, height); none while it is not shown.
  std::optional<std::array<int, 4>> window_frame(const std::string& title);

  // Another application of the target's kind, or of `kind` ("Window
  // Behind"), started after the target, which then takes the focus back:
  // the window the desktop focuses once the target goes. Empty on success.
  std::string start_window_behind(std::optional<Target> kind = std::nullopt);
  // What the window behind holds (the xterm's: what its shell was sent).
  std::string behind_text();
  // Ends the target's process with `signal` (SIGKILL, as a crash does).
  bool end_target(int signal);
  // Ends it so and waits until the X server has taken its window away.
  bool kill_target();
  // The window manager asks the target to close (its close button).
  bool close_target();
  // The GTK target hides (unmaps) or minimises its window; until it is
  // no longer viewable.
  bool hide_target();
  bool minimise_target();
  // Another program (this one) gives the window behind the focus.
  bool focus_window_behind();
  // The same with the program's own window titled `title`.
  bool focus_program_window(const std::string& title);
  // The window with the keyboard focus, by its name.
  std::string focused_window();

  // The text the target holds; and replacing it (the xterm's only by nothing).
  std::string entry_text();
  bool set_entry_text(const std::string& text);
  // One command line to the GTK helper and its answer (see gtk_entry_helper.py).
  std::string ask_helper(const std::string& line);
  // The user types these keys (X keysyms), each pressed and released.
  void tap_keys(const std::vector<unsigned long>& keysyms);

  std::vector<std::string> probe_lines() const;
  bool has_probe_line(const std::string& prefix) const;
  std::size_t count_probe_lines(const std::string& prefix) const;
  // The events the main page heard, as "name payload" (history records by name only).
  std::vector<std::string> page_events() const;
  bool wait_for(const std::function<bool()>& ready) const;
  // The program's configuration folder (config.json, transcriptions.json, recordings/).
  std::filesystem::path config_dir() const;
  // The user's own settings folder ($XDG_CONFIG_HOME) the program runs with.
  std::filesystem::path user_config_home() const;
  std::string program_log() const;
  // The time of one of the program's log lines ("2026-12-19 19:36:46.724 ..."),
  // in milliseconds since the epoch.
  static std::optional<std::int64_t> log_time_ms(const std::string& line);
  // The time of the program's last log line that holds `text`.
  std::optional<std::int64_t> last_logged_ms(const std::string& text) const;
  // The program's output and the probe, for a failure message.
  std::string diagnostics() const;

 private:
  std::string make_clip();
  // Starts the program with `env_` and waits until it is ready for a hotkey.
  std::string launch_program();
  // Starts the program again once it has ended, and gives the target the focus back.
  std::string relaunch(const std::function<void()>& while_stopped);
  std::string speak_holding(const std::string& clip);
  std::string start_helper();
  // Has a second launch hand `action` to the running program and waits for
  // the probe's last line starting with `tag`.
  std::string answer_of(const std::string& action, const std::string& tag);
  std::string start_xterm();
  // An xterm titled `title` whose shell appends what it gets to `typed`; its window.
  Result<unsigned long> start_xterm_into(std::unique_ptr<Child>& child, const std::string& title,
                                         const std::filesystem::path& typed);
  Result<unsigned long> start_helper_into(std::unique_ptr<Child>& child, const std::vector<std::string>& names);
  bool log_has(const std::string& text) const;
  std::size_t count_log(const std::string& text) const;

  TempDir dir_;
  std::string spoken_words_ = "hello world";
  std::vector<std::string> extra_env_;

  Setup setup_;
  std::vector<std::string> env_;  // the program's environment
  bool skipped_ = false;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<Child> helper_;
  std::unique_ptr<Child> behind_;
  unsigned long target_window_ = 0;
  unsigned long behind_window_ = 0;
  Target target_ = Target::GtkEntry;
  Target behind_kind_ = Target::GtkEntry;
  std::chrono::steady_clock::time_point released_at_{};
  // The program's reports counted before the last dictation.
  std::size_t idle_before_ = 0;
  std::size_t recognised_before_ = 0;
};

}  // namespace test_support
