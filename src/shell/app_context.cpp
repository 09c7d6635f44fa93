#include "shell/app_context.hpp"

#include <brotli/decode.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"

namespace app_context {

namespace {

constexpr std::string_view kVersion = PLINVA_VERSION;
constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";

// --- command access data ---

constexpr std::array<std::string_view, 5> kAllWindows = {kAgentLogWindow, kMainWindow, kNotificationWindow,
                                                         kOverlayWindow, kTrayMenuWindow};
constexpr std::array<std::string_view, 1> kMainOnly = {kMainWindow};
constexpr std::array<std::string_view, 4> kShowHideWindows = {kMainWindow, kAgentLogWindow, kNotificationWindow,
                                                              kTrayMenuWindow};
constexpr std::array<std::string_view, 3> kPositionWindows = {kAgentLogWindow, kNotificationWindow,
                                                              kTrayMenuWindow};
constexpr std::array<std::string_view, 1> kTrayMenuOnly = {kTrayMenuWindow};
constexpr std::array<std::string_view, 1> kOverlayOnly = {kOverlayWindow};

// The program's own commands that one window's page alone may call: the
// user's answers to the questions the chat and the voice assistant ask before
// they act and to the memory changes a model asked for, so that nothing else
// (a page the agent log shows, a model's text anywhere) can answer for the
// user. Every other command of the program is open to every window.
struct AppCommandGrant {
  std::string_view command;
  std::span<const std::string_view> windows;
};
constexpr AppCommandGrant kAppCommandGrants[] = {
    {"answer_chat_approval", kMainOnly},
    {"answer_assistant_approval", kOverlayOnly},
    {"accept_held_memory_change", kMainOnly},
    {"refuse_held_memory_change", kMainOnly},
};

struct Grant {
  std::string_view module;
  std::vector<std::string_view> commands;
  std::span<const std::string_view> windows;
};

// One row per group of module commands with the windows whose pages may call
// them. Commands of these modules that are not listed are refused everywhere;
// the clipboard, deep-link and OS-information modules have no row at all.
const std::vector<Grant>& grants() {
  static const std::vector<Grant> kGrants = {
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "register_listener", "remove_listener"},
       kAllWindows},
      {"autostart", {"enable", "disable", "is_enabled"}, kMainOnly},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, kAllWindows},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, kAllWindows},
      {"menu",
       {"new", "create_default", "get", "items", "append", "prepend", "insert", "remove", "remove_at", "text",
        "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon",
        "popup", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu"},
       kAllWindows},
      {"opener", {"open_url", "reveal_item_in_dir"}, kMainOnly},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       kAllWindows},
      {"process", {"exit", "restart"}, kMainOnly},
      {"resources", {"close"}, kAllWindows},
      {"shell", {"open"}, kMainOnly},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       kAllWindows},
      {"updater", {"check", "download", "download_and_install", "install"}, kMainOnly},
      {"webview", {"create_webview_window"}, kMainOnly},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, kAllWindows},
      {"window",
       {"available_monitors", "current_monitor", "monitor_from_point", "primary_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "outer_position", "outer_size", "scale_factor", "theme",
        "title", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
        "internal_toggle_maximize"},
       kAllWindows},
      {"window", {"center", "close", "maximize", "minimize", "unmaximize", "start_dragging"}, kMainOnly},
      {"window", {"hide", "show"}, kShowHideWindows},
      {"window", {"set_position", "set_size"}, kPositionWindows},
      {"window", {"set_focus"}, kTrayMenuOnly},
  };
  return kGrants;
}

constexpr std::string_view kOpenerModule = "opener";
constexpr std::array<std::string_view, 4> kOpenerAllow = {"mailto:*", "tel:*", "http://*", "https://*"};

// 16 x 16 RGBA: an opaque dark disc on transparency.
std::vector<std::uint8_t> default_window_icon() {
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double dx = x - 7.5, dy = y - 7.5;
      if (dx * dx + dy * dy <= 56) {
        std::size_t i = static_cast<std::size_t>((y * 16 + x) * 4);
        rgba[i] = 0x22;
        rgba[i + 1] = 0x22;
        rgba[i + 2] = 0x22;
        rgba[i + 3] = 0xFF;
      }
    }
  }
  return rgba;
}

bool is_numeric_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

int compare_pre(std::string_view a, std::string_view b) {
  // A version without a pre-release part ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = is_numeric_identifier(pa[i]), nb = is_numeric_identifier(pb[i]);
    int c = 0;
    if (na && nb) {
      c = pa[i].size() != pb[i].size() ? (pa[i].size() < pb[i].size() ? -1 : 1) : pa[i].compare(pb[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = pa[i].compare(pb[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// The auxiliary windows: borderless, transparent, floating, no shadow, not
// resizable, kept out of the task bar.
WindowDefinition auxiliary_window(std::string_view label, std::string_view url, std::string_view title, double w,
                                  double h, bool focusable) {
  WindowDefinition d;
  d.label = label;
  d.url = url;
  d.title = title;
  d.width = w;
  d.height = h;
  d.visible = false;
  d.focusable = focusable;
  d.resizable = false;
  d.decorations = false;
  d.transparent = true;
  d.shadow = false;
  d.always_on_top = true;
  d.skip_taskbar = true;
  return d;
}

}  // namespace

// --- windows ---

std::vector<WindowDefinition> window_definitions() {
  std::vector<WindowDefinition> windows;

  WindowDefinition main;
  main.label = kMainWindow;
  main.url = "index.html";
  main.title = edition::kProductName;
  // Opens whole on a 1366 x 768 screen, with the desktop's panel and the
  // title bar, and can be made smaller still.
  main.width = kMainWindowWidth;
  main.height = kMainWindowHeight;
  main.min_width = kMainWindowMinWidth;
  main.min_height = kMainWindowMinHeight;
  main.visible = false;
  main.title_bar_style = TitleBarStyle::Transparent;
  main.hidden_title = true;
  main.background_color = Rgba8{242, 243, 245, 255};
  main.drag_drop_enabled = false;
  windows.push_back(main);

  windows.push_back(auxiliary_window(kOverlayWindow, "overlay.html", "Recording", 160, 70, false));
  windows.push_back(auxiliary_window(kTrayMenuWindow, "tray-menu.html", "Tray Menu", 160, 88, true));
  windows.push_back(auxiliary_window(kNotificationWindow, "notification.html", "Notification", 400, 310, false));
  return windows;
}

WindowDefinition agent_log_window_definition() {
  // Sized so that it stands centred over the overlay (see ui_utils).
  return auxiliary_window(kAgentLogWindow, "agent-log.html", "Agent Log", 360, 320, false);
}

// --- versions ---

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(v.build)) return fail(fmt::format("invalid version build metadata: {}", text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!valid_identifiers(v.pre)) return fail(fmt::format("invalid version pre-release: {}", text));
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return fail(fmt::format("invalid version: {}", text));
    std::string_view num = rest.substr(0, dot);
    if (!is_numeric_identifier(num) || (num.size() > 1 && num[0] == '0')) {
      return fail(fmt::format("invalid version: {}", text));
    }
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    if (ec != std::errc() || ptr != num.data() + num.size()) return fail(fmt::format("invalid version: {}", text));
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto ta = std::tie(a.major, a.minor, a.patch), tb = std::tie(b.major, b.minor, b.patch);
  if (ta != tb) return ta < tb ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

// --- assets ---

FrontEndAssets::FrontEndAssets(std::span<const EmbeddedFile> files, std::vector<std::string> script_hashes)
    : files_(files), script_hashes_(std::move(script_hashes)) {
  // An empty set is generated as one blank row so the array is never empty.
  if (files_.size() == 1 && files_[0].data == nullptr) files_ = {};
}

const EmbeddedFile* FrontEndAssets::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> FrontEndAssets::read(std::string_view path) const {
  const EmbeddedFile* file = find(path);
  if (file == nullptr) return fail(fmt::format("asset not found: {}", path));
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli decoder unavailable");
  std::string out;
  std::size_t available_in = file->size;
  const std::uint8_t* next_in = file->data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail(fmt::format("corrupt embedded asset: {}", path));
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},    {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},        {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot);
  for (auto [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// --- command access ---

CommandAccessTable build_command_access_table() {
  CommandAccessTable table;
  for (const Grant& grant : grants()) {
    for (std::string_view command : grant.commands) {
      auto& entries = table.granted_commands[fmt::format("{}{}{}", grant.module, kModuleSeparator, command)];
      for (std::string_view window : grant.windows) {
        AccessEntry entry;
        entry.window_labels.emplace_back(window);
        entries.push_back(std::move(entry));
      }
    }
  }
  for (const AppCommandGrant& grant : kAppCommandGrants) {
    auto& entries = table.granted_commands[std::string(grant.command)];
    for (std::string_view window : grant.windows) {
      AccessEntry entry;
      entry.window_labels.emplace_back(window);
      entries.push_back(std::move(entry));
    }
  }
  ScopeLists opener;
  for (std::string_view pattern : kOpenerAllow) opener.allow_json.push_back(nlohmann::json{{"url", pattern}}.dump());
  table.module_scopes.emplace(kOpenerModule, std::move(opener));
  table.covers_app_commands = false;
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<std::vector<AccessEntry>> check_command_access(const CommandAccessTable& table, std::string_view command,
                                                      const CallerIdentity& caller) {
  if (command == kChannelDataCommand) return std::vector<AccessEntry>{};
  auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
  if (table.refused_commands.contains(std::string(command))) return refused();
  auto it = table.granted_commands.find(std::string(command));
  if (it == table.granted_commands.end()) return refused();
  std::vector<AccessEntry> admitting;
  for (const AccessEntry& entry : it->second) {
    bool origin_ok = entry.local_origin ? caller.local_origin
                                        : (!caller.local_origin && glob_match(entry.remote_url_pattern, caller.url));
    if (!origin_ok) continue;
    bool label_ok = std::any_of(entry.webview_labels.begin(), entry.webview_labels.end(),
                                [&](const std::string& p) { return glob_match(p, caller.webview_label); }) ||
                    std::any_of(entry.window_labels.begin(), entry.window_labels.end(),
                                [&](const std::string& p) { return glob_match(p, caller.window_label); });
    if (label_ok) admitting.push_back(entry);
  }
  if (admitting.empty()) return refused();
  return admitting;
}

Result<std::string> dispatch_invoke(
    const CommandAccessTable& table, std::string_view command, const CallerIdentity& caller,
    const std::function<Result<std::string>()>& app,
    const std::function<Result<std::string>(const std::vector<AccessEntry>&)>& module) {
  bool is_module_command = command.find(kModuleSeparator) != std::string_view::npos;
  if (!is_module_command && !table.covers_app_commands && !table.granted_commands.contains(std::string(command))) {
    return app();
  }
  auto admitted = check_command_access(table, command, caller);
  if (!admitted) return fail(admitted.error());
  if (!is_module_command) return app();
  return module(*admitted);
}

bool opener_url_allowed(const CommandAccessTable& table, std::string_view url,
                        const std::optional<std::string>& with_app) {
  auto it = table.module_scopes.find(std::string(kOpenerModule));
  if (it == table.module_scopes.end()) return false;
  auto matches = [&](const std::string& item_json) {
    auto parsed = json_input::parse(item_json, json_input::kConfigFile);
    if (!parsed || !parsed->is_object()) return false;
    const nlohmann::json& item = *parsed;
    // An item that names no application admits no request for one.
    if (with_app && (!item.contains("app") || item["app"] != *with_app)) return false;
    auto pattern = item.find("url");
    return pattern != item.end() && pattern->is_string() && glob_match(pattern->get<std::string>(), url);
  };
  const ScopeLists& scope = it->second;
  if (std::any_of(scope.deny_json.begin(), scope.deny_json.end(), matches)) return false;
  return std::any_of(scope.allow_json.begin(), scope.allow_json.end(), matches);
}

// --- the context ---

Result<ApplicationContext> build_application_context(FrontEndAssets assets) {
  ApplicationContext context;
  ApplicationManifest& m = context.manifest;
  m.product_name = edition::kProductName;
  m.executable_name = "plinva";
  m.version = kVersion;
  m.identifier = build_info::bundle_identifier();
  m.windows = window_definitions();
  m.dev_url = kDevUrl;
  m.frontend_dist = "../dist";
  std::string_view icon_dir = edition::kChinese ? "../editions/cn/icons/" : "../editions/intl/icons/";
  for (std::string_view name : {"16x16.png", "24x24.png", "32x32.png", "64x64.png", "128x128.png",
                                "128x128@2x.png", "icon.icns", "icon.ico"}) {
    m.icons.push_back(fmt::format("{}{}", icon_dir, name));
  }

  nlohmann::ordered_json deep_link = {{"desktop", {{"schemes", {m.identifier}}}}};
  nlohmann::ordered_json updater = {
      {"active", true},
      {"endpoints", {fmt::format("{}/macos/latest.json", build_info::update_download_base())}},
      {"pubkey", build_info::update_public_key()}};
  m.plugin_settings = {{"deep-link", deep_link.dump()}, {"updater", updater.dump()}};

  context.assets = std::move(assets);

  auto version = SemVer::parse(kVersion);
  if (!version) return fail("invalid package version: " + version.error());
  context.package = PackageDescription{std::string(edition::kProductName), *version, "quenlark",
                                       "朗笺 - AI语音输入法", "quenlark"};

  context.access = build_command_access_table();
  context.default_window_icon_rgba = default_window_icon();
  return context;
}

}  // namespace app_context
