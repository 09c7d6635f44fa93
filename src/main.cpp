// Program entry: the application on the GTK desktop shell.
#include <fmt/core.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace {

// "show_main_window", which the tray-menu and notification pages call. Its
// home is the command layer; until that exists the program answers it here.
Result<std::string> show_main_window(const platform::InvokeRequest& request) {
  if (request.command != "show_main_window") return fail(fmt::format("Command {} not found", request.command));
  platform::Shell* shell = startup::APP_HANDLE().get();
  auto main = shell ? shell->get_window("main") : nullptr;
  if (!main) return fail("Main window not found");
  if (auto shown = main->show(); !shown) return fail(shown.error());
  (void)main->unminimize();
  if (auto focused = main->set_focus(); !focused) return fail(focused.error());
  return std::string("null");
}

}  // namespace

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
  options.invoke_handler = show_main_window;
  return run(std::move(options));
}
