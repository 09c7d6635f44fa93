#include "commands/system_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audio/microphone_permission.hpp"
#include "base/build_info.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "commands/body.hpp"
#include "post/record_finalizers.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/skills/skills.hpp"
#include "config/store/app_state.hpp"
#include "config/store/commands.hpp"
#include "config/store/read_state.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "memory/storage.hpp"
#include "net/http_client.hpp"
#include "platform/microphone.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"
#include "platform/text_element.hpp"
#include "rt/blocking_pool.hpp"
#include "shell/app_state.hpp"
#include "shell/ui_utils.hpp"
#include "update/update_check.hpp"

using post::prepare_recordings_parent_dir;

namespace system_commands {

using commands::none_or;

namespace {

using commands::encoding::json_string;
namespace fs = std::filesystem;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kMainWindowNotFound = "Main window not found";
constexpr std::string_view kShowSettingsPageEvent = "show-settings-page";
constexpr std::string_view kWindowNotFound = "Window {} not found";
constexpr std::string_view kDockFailed = "Failed to set dock visibility: {}";
constexpr std::string_view kMicTaskFailed = "Failed to await mic permission task: {}";

Result<std::shared_ptr<platform::Window>> calling_window(const Call& call) {
  COMMAND_TRY(app, call.require_app());
  auto window = (*app)->get_window(call.window_label());
  if (!window) return fail(fmt::format(fmt::runtime(kWindowNotFound), call.window_label()));
  return window;
}

// A page name is a short lowercase word; anything else is not passed on.
bool is_page_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The path as log lines quote it.
std::string quoted(const fs::path& path) { return json_string(path.string()); }

// Makes a folder the user asked to see exist. What these folders hold is
// private, so a folder made here is owner-only.
Status ensure_folder(const fs::path& dir, std::string_view failure) {
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (!ec && fs::exists(status)) return {};
  if (auto made = fs_util::create_private_dir(dir); !made) {
    return fail(fmt::format(fmt::runtime(failure), made.error()));
  }
  return {};
}

// A folder below the configuration directory, as "open_recordings_dir",
// "open_screenshots_dir" and "open_skills_dir" show it: logged, made to
// exist, opened.
struct Folder {
  std::string_view log_line;
  std::string_view create_failure;
  std::string_view open_failure;
};
constexpr Folder kRecordings{"Opening recordings directory: {}", "Failed to create recordings directory: {}",
                             "Failed to open recordings directory: {}"};
constexpr Folder kScreenshots{"Opening screenshots directory: {}", "Failed to create screenshots directory: {}",
                              "Failed to open screenshots directory: {}"};
constexpr Folder kSkills{"Opening skills directory: {}", "Failed to create skills directory: {}",
                         "Failed to open skills directory: {}"};

Result<Answer> open_config_folder(const Call& call, const Folder& folder, const fs::path& relative) {
  COMMAND_TRY(dir, config::get_config_dir());
  fs::path target = *dir / relative;
  logging::info(fmt::runtime(folder.log_line), quoted(target));
  if (auto made = ensure_folder(target, folder.create_failure); !made) return fail(made.error());
  return none_or(open_target(call, target.string(), folder.open_failure));
}

std::string_view microphone_status_text(platform::MicrophoneAuthorization status) {
  switch (status) {
    case platform::MicrophoneAuthorization::NotDetermined: return "not_determined";
    case platform::MicrophoneAuthorization::Restricted: return "restricted";
    case platform::MicrophoneAuthorization::Denied: return "denied";
    case platform::MicrophoneAuthorization::Authorized: return "authorized";
  }
  return "unknown";
}

bool accessibility_trusted(const Call& call) {
  const auto& accessibility = call.services().accessibility;
  return !accessibility || accessibility->is_process_trusted();
}

// This desktop keeps no privacy pane to send the user to: access is granted
// (or asked by the program itself), so the settings commands have nothing to show.
Result<Answer> no_settings_pane(std::string_view which) {
  logging::info("[Permissions] {} needs no system setting on this desktop", which);
  return Answer::none();
}

}  // namespace

Status open_target(const Call& call, const std::string& target, std::string_view failure) {
  const auto& opener = call.services().opener;
  Status opened = opener ? opener->open(target) : Status(fail(std::string(kNoOpener)));
  if (opened) return {};
  // The desktop's reason is English and says little: it goes to the log, and
  // the user is given the folder to open by hand in the edition's words.
  logging::warn("{}", fmt::format(fmt::runtime(failure), opened.error()));
  return fail(platform::open_failed_text(target));
}

// --- configuration, edition and application ---

Result<Answer> get_config(Call& call) {
  // "inUse": the settings the program runs on, asked by a page after the
  // file could not be read, so that it shows what is in force (the
  // defaults) rather than nothing; the file is not read for it.
  if (call.optional_arg<bool>("inUse").value_or(false)) {
    return Answer::json_text(config::record::to_compact(call.state().config_snapshot()));
  }
  COMMAND_TRY(config, config::get_config(call.state()));
  return Answer::json_text(config::record::to_compact(*config));
}

Result<Answer> save_config(Call& call) {
  config::NoProxyEffects none;
  config::ConfigSideEffects* effects = call.services().config_side_effects.get();
  return none_or(config::save_config(call.state(), call.arg<config::AppConfig>("config"),
                                     call.optional_arg<std::string>("source"), effects ? *effects : none));
}

Result<Answer> log_frontend_config_event(Call& call) {
  if (logging::enabled(logging::Level::Warn)) {
    logging::warn("[FrontendConfig] source={} event={}",
                  config::sanitize_config_event_token(call.arg<std::string>("source")),
                  config::sanitize_config_event_token(call.arg<std::string>("event")));
  }
  return Answer::none();
}

Result<Answer> get_edition_info(Call&) { return Answer::json_text(build_info::edition_info_json()); }

Result<Answer> get_available_recognition_languages(Call&) {
  return Answer::json_text(build_info::available_recognition_languages_json());
}

Result<Answer> get_user_id(Call&) { return Answer::string_or_null(app_state::get_or_create_user_id()); }

Result<Answer> is_autostart(Call& call) { return Answer::boolean(call.services().launched_from_autostart); }

Result<Answer> refresh_http_client(Call&) {
  return Answer::boolean(net::refresh_all_http_clients(false, "requested"));
}

Result<Answer> set_app_theme(Call& call) {
  COMMAND_TRY(window, calling_window(call));
  COMMAND_TRY(applied, ui_utils::apply_window_theme(**window, call.arg<std::string>("theme")));
  return Answer::none();
}

Result<Answer> set_dock_visibility(Call& call) {
  COMMAND_TRY(app, call.require_app());
  if (auto set = (*app)->set_dock_visibility(call.arg<bool>("show")); !set) {
    return fail(fmt::format(fmt::runtime(kDockFailed), set.error()));
  }
  return Answer::none();
}

Result<Answer> set_window_chrome_dim(Call& call) {
  // "dim" is read and has no look of its own yet: the chrome follows the theme.
  (void)call.arg<bool>("dim");
  COMMAND_TRY(window, calling_window(call));
  return none_or((*window)->set_background_color(ui_utils::chrome_background(**window)));
}

Result<Answer> show_main_window(Call& call) {
  COMMAND_TRY(app, call.require_app());
  auto main = (*app)->get_window(kMainWindow);
  if (!main) return fail(std::string(kMainWindowNotFound));
  if (auto shown = main->show(); !shown) return fail(shown.error());
  if (auto restored = main->unminimize(); !restored) return fail(restored.error());
  if (auto focused = main->set_focus(); !focused) return fail(focused.error());
  // A card's "Open settings" names the page it is about; the main window
  // turns to it (and ignores a name it has no page for).
  if (auto page = call.optional_arg<std::string>("page"); page && is_page_name(*page)) {
    return none_or((*app)->emit_to(kMainWindow, kShowSettingsPageEvent, *page));
  }
  return Answer::none();
}

Result<Answer> quit_app(Call& call) {
  COMMAND_TRY(app, call.require_app());
  // The monitors let go of every key and button they took.
  if (const auto& monitors = call.services().monitors) monitors->before_quit(**app);
  (*app)->quit();
  return Answer::none();
}

Result<Answer> check_for_update(Call& call) {
  const auto& services = call.services();
  bool test_plan = call.state().config_snapshot().test_plan == true;
  COMMAND_TRY(found, update_check::check_for_update(test_plan, call.pending(), services.update_settings));
  return Answer::json_text(update_check::update_info_json(*found));
}

Result<Answer> download_and_install_update(Call& call) {
  const auto& services = call.services();
  if (!services.installer) return fail(services.update_unavailable);
  platform::Shell* app = call.app();
  auto progress = [app](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    if (app == nullptr) return;
    nlohmann::ordered_json payload = {{"chunkLength", chunk},
                                      {"contentLength", total ? nlohmann::ordered_json(*total) : nullptr}};
    (void)platform::emit_json_text(*app, kUpdateProgressEvent, payload.dump());
  };
  return none_or(update_check::download_and_install_update(call.pending(), services.update_settings,
                                                           services.installer, progress));
}

// --- permissions ---

Result<Answer> check_accessibility_permission(Call& call) { return Answer::boolean(accessibility_trusted(call)); }

Result<Answer> request_accessibility_permission(Call& call) { return Answer::boolean(accessibility_trusted(call)); }

Result<Answer> open_accessibility_settings(Call&) { return no_settings_pane("Accessibility"); }

Result<Answer> get_microphone_permission_status(Call& call) {
  const auto& microphone = call.services().microphone;
  return Answer::string(
      microphone_status_text(microphone ? microphone->status() : platform::MicrophoneAuthorization::Authorized));
}

Result<Answer> request_microphone_permission(Call& call) {
  auto microphone = call.services().microphone;
  if (!microphone) return Answer::boolean(true);
  rt::MutexLock lock(*call.services().microphone_requests);
  auto limit = call.services().microphone_answer_limit;
  Result<bool> granted = fail(std::string());
  try {
    granted = rt::spawn_blocking([microphone, limit] { return microphone_permission::request_permission(*microphone, limit); })
                  .get();
  } catch (const std::exception& e) {
    return fail(fmt::format(fmt::runtime(kMicTaskFailed), e.what()));
  }
  if (!granted) return fail(granted.error());
  return Answer::boolean(*granted);
}

Result<Answer> open_microphone_settings(Call&) { return no_settings_pane("Microphone"); }

// --- windows and folders ---

Result<Answer> show_notification_window(Call& call) {
  COMMAND_TRY(app, call.require_app());
  return none_or(ui_utils::show_notification_window(**app, call.arg<std::string>("notificationType"),
                                                    call.optional_arg<std::string>("deviceName")));
}

Result<Answer> hide_notification_window(Call& call) {
  COMMAND_TRY(app, call.require_app());
  return none_or(ui_utils::hide_notification_window(**app));
}

Result<Answer> hide_agent_log_window(Call& call) {
  COMMAND_TRY(app, call.require_app());
  return none_or(ui_utils::hide_agent_log_window(**app));
}

Result<Answer> open_log_dir(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  fs::path logs = *dir / "logs";
  logging::info("Opening log directory: {}", quoted(logs));
  // Log lines can tell what the user did; the folder stays the user's alone.
  if (auto made = ensure_folder(logs, "Failed to create log directory: {}"); !made) return fail(made.error());
  return none_or(open_target(call, logs.string(), "Failed to open log directory: {}"));
}

Result<Answer> open_memory_dir(Call& call) {
  COMMAND_TRY(dir, memory::storage::get_memory_open_dir(call.optional_arg<std::string>("target")));
  logging::info("Opening memory directory: {}", quoted(*dir));
  return none_or(open_target(call, dir->string(), "Failed to open memory directory: {}"));
}

Result<Answer> open_recordings_dir(Call& call) { return open_config_folder(call, kRecordings, "recordings"); }

Result<Answer> open_recordings_parent_dir(Call& call) {
  COMMAND_TRY(config_dir, config::get_config_dir());
  COMMAND_TRY(dir, prepare_recordings_parent_dir(*config_dir));
  logging::info("Opening recordings parent directory: {}", quoted(*dir));
  return none_or(open_target(call, dir->string(), "Failed to open recordings parent directory: {}"));
}

Result<Answer> open_screenshots_dir(Call& call) { return open_config_folder(call, kScreenshots, "screenshots"); }

Result<Answer> open_skills_dir(Call& call) {
  const auto& scope = call.arg<std::string>("scope");
  // Exactly one of the two folder names: the text becomes a path.
  if (!config::skills::parse_scope(scope)) return fail(fmt::format(fmt::runtime(kInvalidSkillScope), scope));
  return open_config_folder(call, kSkills, fs::path("skills") / scope);
}

}  // namespace system_commands
