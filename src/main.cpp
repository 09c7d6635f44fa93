// Program entry: the application on the GTK desktop shell.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_services.hpp"
#include "app/lib.hpp"
#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/launch.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/secret_service.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_screen_capture.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "update/updater.hpp"
#ifdef PLINVA_WITH_TEST_PROBE
#include "platform/linux/test_probe.hpp"
#endif

int main(int argc, char** argv) {
  lib::RunOptions options;
  options.args.assign(argv, argv + argc);
  // Short work (page commands, cards, delayed jobs) runs here; `run` ends it
  // before the shell goes.
  rt::SystemClock clock;
  rt::Runtime runtime(clock, [](std::string_view job, std::string_view what) {
    logging::error("[Runtime] {} failed: {}", job, what);
  });
  // GTK takes its own options out of argv; the application keeps them all.
  auto created = platform::gtk::GtkShell::create(argc, argv, runtime);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
#ifdef PLINVA_WITH_TEST_PROBE
  (*created)->set_probe(platform::gtk::test_probe::from_environment());
#endif
  // The program's own file, taken now: an update replaces it, and a restart
  // must start the new one.
  std::error_code ec;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) program = options.args.at(0);
  std::shared_ptr<platform::Autostart> autostart;
  if (auto dir = platform::linux_launch::autostart_dir()) {
    autostart = std::make_shared<platform::linux_launch::XdgAutostart>(
        *dir / (std::string(build_info::bundle_identifier()) + ".desktop"), std::string(edition::kProductName),
        program, std::vector<std::string>{std::string(startup::kAutostartArg)});
  }
  // A restart is the user's: it shows the window even after a login start.
  std::vector<std::string> again = options.args;
  std::erase(again, std::string(startup::kAutostartArg));
  auto relauncher = std::make_shared<platform::linux_launch::ExecRelauncher>(program, std::move(again));
  (*created)->set_launch(autostart, relauncher);
  options.shell = std::move(*created);
  // Global input needs X11; without it the program runs on and says so once.
  platform::x11::ReadWaits read_waits;
#ifdef PLINVA_WITH_TEST_PROBE
  if (auto wait = platform::gtk::test_probe::read_wait_from_environment()) read_waits = {*wait, *wait};
#endif
  auto desktop = platform::x11::make_desktop(std::make_shared<rt::SystemClock>(), read_waits);
  auto give_back_desktop = desktop.give_back;
  app_services::DesktopCommands commands;
  // The session token lives in the desktop's secret service.
  commands.secret_store = platform::linux_secrets::make_secret_store(
      std::string(build_info::bundle_identifier()), "session_token", std::string(edition::kProductName) + " sign-in");
  commands.args = options.args;
  std::chrono::milliseconds opener_wait = platform::xdg::kVerdictBound;
#ifdef PLINVA_WITH_TEST_PROBE
  if (auto wait = platform::gtk::test_probe::opener_wait_from_environment()) opener_wait = *wait;
#endif
  commands.opener = std::make_shared<platform::xdg::XdgOpener>(runtime, platform::xdg::kOpenProgram, opener_wait);
  // Screenshots and the installed-app catalogue; without X11 each call says it is not available.
  commands.screen_capture = platform::x11::make_screen_capture();
#ifdef PLINVA_WITH_TEST_PROBE
  commands.agent_shell_limit = platform::gtk::test_probe::shell_limit_from_environment();
#endif
  // A program the package manager installed is updated by it, not by us.
  if (auto program = updater::self_replaceable_program("/proc/self/exe")) {
    commands.update_installer = updater::replace_program_installer(*program);
  }
  // Without a sound server the program runs on, says so at a recording's
  // start, and connects once the server is there.
  std::shared_ptr<platform::AudioHost> audio_host;
  std::shared_ptr<platform::OutputMute> output_mute;
  if (auto pulse = platform::pulse::connect({.connect_later = true})) {
    output_mute = *pulse;
    audio_host = std::move(*pulse);
  } else {
    std::fprintf(stderr, "No sound server: %s\n", pulse.error().c_str());
  }
  // The program's wiring lives here, past the run: a recognition still on the
  // pool may read the state until the pool has ended.
  app_services::Program wired(std::move(desktop.desktop), desktop.unavailable, std::move(commands),
                              std::move(audio_host), std::move(output_mute));
  options.program = &wired;
  int code = lib::run(std::move(options));
  // A recognition still running on the pool finishes before the statics it
  // uses (the inference runtime, the feature tables) are destroyed.
  rt::blocking_pool().shutdown();
  // The spare key codes typing bound go back to the keyboard map.
  if (give_back_desktop) give_back_desktop();
  if (relauncher->requested()) {
    auto relaunched = relauncher->relaunch();
    std::fprintf(stderr, "%s\n", relaunched.error().c_str());
    return 1;
  }
  return code;
}
