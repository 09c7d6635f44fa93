// Program entry: the GTK desktop shell and the commands the windows' pages use.
#include <fmt/core.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "lib.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "ui_utils.hpp"

namespace {

using Json = nlohmann::json;
using Command = std::function<Result<std::string>(platform::Shell&, const Json& args)>;

Result<std::string> null_or(const Status& status) {
  if (!status) return fail(status.error());
  return std::string("null");
}

// The commands of the application shell itself; the command layer serves the rest.
const std::map<std::string, Command, std::less<>>& shell_commands(const startup::Services& services) {
  static const std::map<std::string, Command, std::less<>> kCommands = {
      {"get_edition_info", [](platform::Shell&, const Json&) -> Result<std::string> {
         return build_info::edition_info_json();
       }},
      {"get_available_recognition_languages", [](platform::Shell&, const Json&) -> Result<std::string> {
         return build_info::available_recognition_languages_json();
       }},
      {"show_main_window",
       [](platform::Shell& shell, const Json&) -> Result<std::string> {
         auto main = shell.get_window("main");
         if (!main) return fail("Main window not found");
         if (auto shown = main->show(); !shown) return fail(shown.error());
         (void)main->unminimize();
         return null_or(main->set_focus());
       }},
      {"show_notification_window",
       [](platform::Shell& shell, const Json& args) -> Result<std::string> {
         auto type = args.find("notificationType");
         if (type == args.end() || !type->is_string()) {
           return fail("invalid args `notificationType` for command `show_notification_window`: expected a string");
         }
         std::optional<std::string> device;
         if (auto d = args.find("deviceName"); d != args.end() && d->is_string()) device = d->get<std::string>();
         return null_or(ui_utils::show_notification_window(shell, type->get<std::string>(), device));
       }},
      {"hide_notification_window", [](platform::Shell& shell, const Json&) {
         return null_or(ui_utils::hide_notification_window(shell));
       }},
      {"hide_agent_log_window", [](platform::Shell& shell, const Json&) {
         return null_or(ui_utils::hide_agent_log_window(shell));
       }},
      {"quit_app", [&services](platform::Shell& shell, const Json&) -> Result<std::string> {
         quit_app(shell, services);
         return std::string("null");
       }},
  };
  return kCommands;
}

platform::InvokeHandler make_invoke_handler(const startup::Services& services) {
  return [&services](const platform::InvokeRequest& request) -> Result<std::string> {
    const auto& commands = shell_commands(services);
    auto found = commands.find(request.command);
    platform::Shell* shell = startup::APP_HANDLE().get();
    if (found == commands.end() || shell == nullptr) return fail(fmt::format("Command {} not found", request.command));
    Json args;
    try {
      args = Json::parse(request.args_json);
    } catch (const Json::exception& e) {
      return fail(fmt::format("invalid args for command `{}`: {}", request.command, e.what()));
    }
    return found->second(*shell, args);
  };
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  options.args.assign(argv, argv + argc);
  auto created = platform::gtk::GtkShell::create(argc, argv);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  std::shared_ptr<std::unique_ptr<platform::gtk::GtkShell>> shell =
      std::make_shared<std::unique_ptr<platform::gtk::GtkShell>>(std::move(*created));
  options.make_shell = [shell]() -> std::unique_ptr<platform::Shell> { return std::move(*shell); };
  options.invoke_handler = make_invoke_handler(options.services);
  return run(std::move(options));
}
