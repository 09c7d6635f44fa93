// Program entry: the application on the GTK desktop shell.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app_services.hpp"
#include "app/lib.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "shell/updater.hpp"
#include "rt/clock.hpp"

int main(int argc, char** argv) {
  RunOptions options;
  options.args.assign(argv, argv + argc);
  // GTK takes its own options out of argv; the application keeps them all.
  auto created = platform::gtk::GtkShell::create(argc, argv);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  auto shell = std::make_shared<std::unique_ptr<platform::gtk::GtkShell>>(std::move(*created));
  options.make_shell = [shell]() -> std::unique_ptr<platform::Shell> { return std::move(*shell); };
  // Global input needs X11; without it the program runs on and says so once.
  auto desktop = platform::x11::make_desktop(std::make_shared<rt::SystemClock>());
  app_services::DesktopCommands commands;
  commands.args = options.args;
  commands.opener = std::make_shared<platform::xdg::XdgOpener>();
  // A program the package manager installed is updated by it, not by us.
  if (auto program = updater::self_replaceable_program("/proc/self/exe")) {
    commands.update_installer = updater::replace_program_installer(*program);
  }
  options.services = app_services::make_services(std::move(desktop.desktop), desktop.unavailable, std::move(commands));
  options.invoke_handler = app_services::invoke;
  return run(std::move(options));
}
