#include "app/shell_commands.hpp"

#include <fmt/core.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "app/lib.hpp"
#include "base/json_input.hpp"
#include "base/build_info.hpp"
#include "shell/app_state.hpp"
#include "shell/ui_utils.hpp"

namespace shell_commands {

namespace {

using Json = nlohmann::json;
using Body = std::function<Result<std::string>(platform::Shell&, const Json& args, const Dependencies&)>;

Result<std::string> null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return std::string("null");
}

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, message);
}

Result<bool> bool_arg(const Json& args, const char* name, const char* command) {
  auto it = args.find(name);
  if (it == args.end()) return fail(invalid_args(name, command, fmt::format("missing required key {}", name)));
  if (!it->is_boolean()) {
    return fail(invalid_args(name, command, fmt::format("invalid type: {}, expected a boolean", it->type_name())));
  }
  return it->get<bool>();
}

bool test_plan(const Dependencies& deps) {
  return deps.services != nullptr && deps.services->shell_settings && deps.services->shell_settings().test_plan == true;
}

const std::map<std::string, Body, std::less<>>& bodies() {
  static const std::map<std::string, Body, std::less<>> kBodies = {
      {"show_notification_window",
       [](platform::Shell& shell, const Json& args, const Dependencies&) -> Result<std::string> {
         constexpr const char* kCommand = "show_notification_window";
         auto type = args.find("notificationType");
         if (type == args.end()) {
           return fail(invalid_args("notificationType", kCommand, "missing required key notificationType"));
         }
         if (!type->is_string()) {
           return fail(invalid_args("notificationType", kCommand,
                                    fmt::format("invalid type: {}, expected a string", type->type_name())));
         }
         std::optional<std::string> device;
         if (auto d = args.find("deviceName"); d != args.end() && !d->is_null()) {
           if (!d->is_string()) {
             return fail(invalid_args("deviceName", kCommand,
                                      fmt::format("invalid type: {}, expected a string", d->type_name())));
           }
           device = d->get<std::string>();
         }
         return null_or_error(ui_utils::show_notification_window(shell, type->get<std::string>(), device));
       }},
      {"hide_notification_window",
       [](platform::Shell& shell, const Json&, const Dependencies&) {
         return null_or_error(ui_utils::hide_notification_window(shell));
       }},
      {"hide_agent_log_window",
       [](platform::Shell& shell, const Json&, const Dependencies&) {
         return null_or_error(ui_utils::hide_agent_log_window(shell));
       }},
      {"get_edition_info",
       [](platform::Shell&, const Json&, const Dependencies&) -> Result<std::string> {
         return build_info::edition_info_json();
       }},
      {"get_available_recognition_languages",
       [](platform::Shell&, const Json&, const Dependencies&) -> Result<std::string> {
         return build_info::available_recognition_languages_json();
       }},
      {"check_for_update",
       [](platform::Shell& shell, const Json&, const Dependencies& deps) -> Result<std::string> {
         auto pending = shell.state<PendingUpdate>();
         if (!pending) return fail("state not managed for field `pending`");
         auto found = check_for_update(test_plan(deps), *pending, deps.update_settings);
         if (!found) return fail(found.error());
         return update_info_json(*found);
       }},
      {"download_and_install_update",
       [](platform::Shell& shell, const Json&, const Dependencies& deps) -> Result<std::string> {
         auto pending = shell.state<PendingUpdate>();
         if (!pending) return fail("state not managed for field `pending`");
         if (!deps.installer) return fail("Updates cannot be installed by this build");
         return null_or_error(download_and_install_update(*pending, deps.update_settings, deps.installer));
       }},
      {"get_user_id",
       [](platform::Shell&, const Json&, const Dependencies&) -> Result<std::string> {
         auto id = app_state::get_or_create_user_id();
         return id ? Json(*id).dump() : std::string("null");
       }},
      {"set_dock_visibility",
       [](platform::Shell& shell, const Json& args, const Dependencies&) -> Result<std::string> {
         auto visible = bool_arg(args, "show", "set_dock_visibility");
         if (!visible) return fail(visible.error());
         return null_or_error(set_dock_visibility(shell, *visible));
       }},
      {"is_autostart",
       [](platform::Shell&, const Json&, const Dependencies& deps) -> Result<std::string> {
         return Json(startup::launched_from_autostart(deps.args)).dump();
       }},
      {"quit_app",
       [](platform::Shell& shell, const Json&, const Dependencies& deps) -> Result<std::string> {
         static const startup::Services kNone;
         quit_app(shell, deps.services != nullptr ? *deps.services : kNone);
         return std::string("null");
       }},
  };
  return kBodies;
}

}  // namespace

std::optional<Result<std::string>> handle(platform::Shell& shell, const platform::InvokeRequest& request,
                                          const Dependencies& deps) {
  auto it = bodies().find(request.command);
  if (it == bodies().end()) return std::nullopt;
  auto read = json_input::parse(request.args_json.empty() ? "{}" : request.args_json, json_input::kPageMessage);
  Json args = read ? std::move(*read) : Json();
  if (!args.is_object()) return fail(fmt::format("invalid args for command `{}`: not a JSON object", request.command));
  return it->second(shell, args, deps);
}

}  // namespace shell_commands
