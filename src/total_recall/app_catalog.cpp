#include "total_recall/app_catalog.hpp"

#include <algorithm>

#include "base/unicode_text.hpp"
#include "screenshot/screen_capture_bridge.hpp"

namespace total_recall::app_catalog {

namespace cr = config::record;

const cr::Record<TotalRecallInstalledApp>& describe(cr::Tag<TotalRecallInstalledApp>) {
  using S = TotalRecallInstalledApp;
  return cr::described<S>("TotalRecallInstalledApp", [](auto& r) {
    r.field("id", &S::id);
    r.field("label", &S::label);
    r.field("app_name", &S::app_name).or_default().omit_if_absent();
    r.field("bundle_id", &S::bundle_id).or_default().omit_if_absent();
    r.field("executable_path", &S::executable_path).or_default().omit_if_absent();
    r.field("executable_basename", &S::executable_basename).or_default().omit_if_absent();
    r.field("platform", &S::platform).or_default().omit_if_absent();
    r.field("bundle_path", &S::bundle_path).or_default().omit_if_absent();
    r.field("icon_data_url", &S::icon_data_url).or_default().omit_if_absent();
    r.field("icon_source", &S::icon_source).or_default().omit_if_absent();
    r.field("icon_sources", &S::icon_sources).or_default().omit_if_absent();
    r.field("source", &S::source).or_default().omit_if_absent();
    r.field("launch_kind", &S::launch_kind).or_default().omit_if_absent();
    r.field("shortcut_path", &S::shortcut_path).or_default().omit_if_absent();
    r.field("app_user_model_id", &S::app_user_model_id).or_default().omit_if_absent();
    r.field("package_family_name", &S::package_family_name).or_default().omit_if_absent();
    r.field("package_full_name", &S::package_full_name).or_default().omit_if_absent();
    r.field("install_location", &S::install_location).or_default().omit_if_absent();
  });
}

const cr::Record<AppIconPayload>& describe(cr::Tag<AppIconPayload>) {
  using S = AppIconPayload;
  return cr::described<S>("AppIconPayload", [](auto& r) { r.field("icon_data_url", &S::icon_data_url).or_default(); });
}

std::optional<std::string> take_native_string(std::optional<std::string> text) {
  return screen_capture_bridge::take_native_string(std::move(text));
}

std::vector<std::string> collect_icon_sources(const std::vector<std::optional<std::string>>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string source(unicode_text::trim(*candidate));
    if (source.empty() || std::find(out.begin(), out.end(), source) != out.end()) continue;
    out.push_back(std::move(source));
  }
  return out;
}

void fill_icon_sources(TotalRecallInstalledApp& app) {
  if (app.icon_sources) return;
  std::vector<std::optional<std::string>> candidates;
  if (app.platform == "windows") {
    std::optional<std::string> shell_address;
    if (app.app_user_model_id) {
      shell_address = "shell:AppsFolder\\" + std::string(unicode_text::trim(*app.app_user_model_id));
    }
    candidates = {shell_address, app.shortcut_path, app.icon_source, app.executable_path};
  } else {
    candidates = {app.bundle_path, app.icon_source, app.executable_path, app.shortcut_path};
  }
  auto sources = collect_icon_sources(candidates);
  if (!sources.empty()) app.icon_sources = std::move(sources);
}

Result<std::vector<TotalRecallInstalledApp>> list_installed_apps(platform::ScreenCaptureBridge& bridge) {
  auto apps = screen_capture_bridge::read_answer<std::vector<TotalRecallInstalledApp>>(
      bridge.installed_apps_json(), {"", std::string(kCatalogEmpty), std::string(kCatalogParse)});
  if (!apps) return apps;
  for (auto& app : *apps) fill_icon_sources(app);
  return apps;
}

Result<std::optional<std::string>> app_icon_data_url(platform::ScreenCaptureBridge& bridge, std::string_view path) {
  const std::string_view trimmed = unicode_text::trim(path);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.find('\0') != std::string_view::npos) return fail(std::string(kIconNulByte));
  auto payload = screen_capture_bridge::read_answer<AppIconPayload>(
      bridge.app_icon_data_url_json(trimmed), {"", std::string(kIconEmpty), std::string(kIconParse)});
  if (!payload) return fail(payload.error());
  return std::move(payload->icon_data_url);
}

std::optional<std::string> first_icon_data_url(platform::ScreenCaptureBridge& bridge,
                                               const std::vector<std::string>& sources) {
  for (const auto& source : sources) {
    auto icon = app_icon_data_url(bridge, source);
    if (icon && *icon) return std::move(**icon);
  }
  return std::nullopt;
}

}  // namespace total_recall::app_catalog
