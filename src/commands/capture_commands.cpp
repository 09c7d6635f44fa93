#include "commands/capture_commands.hpp"

#include <fmt/core.h>

#include <exception>
#include <memory>

#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/record.hpp"
#include "platform/screen_capture.hpp"
#include "rt/blocking_pool.hpp"
#include "screenshot/capture.hpp"
#include "total_recall/app_catalog.hpp"

namespace capture_commands {

using commands::none_or;
using commands::on_blocking_pool;

namespace {

namespace catalog = total_recall::app_catalog;

// The program's bridge; a program that has none captures nothing.
std::shared_ptr<platform::ScreenCaptureBridge> bridge(const Call& call) {
  if (auto b = call.services().screen_capture) return b;
  static const auto none = platform::unavailable_screen_capture();
  return none;
}

}  // namespace

Result<Answer> check_screen_recording_permission(Call& call) { return Answer::boolean(bridge(call)->capture_access()); }

Result<Answer> request_screen_recording_permission(Call& call) {
  return none_or(screenshot::request_screen_recording_permission(*bridge(call)));
}

Result<Answer> trigger_screenshot_permission_request(Call& call) {
  auto b = bridge(call);
  return Answer::boolean(screenshot::request_screen_recording_permission(*b).has_value() && b->capture_access());
}

Result<Answer> list_total_recall_installed_apps(Call& call) {
  auto apps = on_blocking_pool([b = bridge(call)] { return catalog::list_installed_apps(*b); }, kCatalogJoinFailed);
  if (!apps) return fail(apps.error());
  return Answer::json_text(config::record::to_compact(*apps));
}

Result<Answer> get_total_recall_app_icon_data_url(Call& call) {
  auto icon = on_blocking_pool(
      [b = bridge(call), path = call.arg<std::string>("bundlePath")] { return catalog::app_icon_data_url(*b, path); },
      kIconJoinFailed);
  if (!icon) return fail(icon.error());
  return Answer::string_or_null(*icon);
}

Result<Answer> get_total_recall_app_icon_data_url_from_sources(Call& call) {
  auto icon = on_blocking_pool(
      [b = bridge(call), sources = call.arg<std::vector<std::string>>("iconSources")]() -> Result<std::optional<std::string>> {
        return catalog::first_icon_data_url(*b, sources);
      },
      kIconJoinFailed);
  if (!icon) return fail(icon.error());
  return Answer::string_or_null(*icon);
}

}  // namespace capture_commands
