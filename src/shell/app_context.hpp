#pragma once
// The fixed description of the application handed to the desktop shell at
// start: identity, window definitions, plug-in settings, the front end's files
// and the table of which shell commands each window may call. Every value is
// fixed when the program is built, for the edition being built.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace app_context {

// Window labels: every part of the system finds a window by one of these.
inline constexpr std::string_view kMainWindow = "main";
// The main window's size and smallest size, in logical pixels: it fits a
// 1366 x 768 screen with a panel and its title bar.
inline constexpr double kMainWindowWidth = 1100;
inline constexpr double kMainWindowHeight = 680;
inline constexpr double kMainWindowMinWidth = 860;
inline constexpr double kMainWindowMinHeight = 560;
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kTrayMenuWindow = "tray-menu";
inline constexpr std::string_view kNotificationWindow = "notification";
inline constexpr std::string_view kAgentLogWindow = "agent-log";

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba8&) const = default;
};

enum class TitleBarStyle { Standard, Transparent, Overlay };

// One window the shell creates at start-up. Defaults are the shell's own.
struct WindowDefinition {
  std::string label;
  std::string url;  // entry point relative to the front end's root
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Standard;
  bool hidden_title = false;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool accept_first_mouse = false;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<Rgba8> background_color;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool javascript_enabled = true;
  bool link_previews = true;
  bool autofill = true;
  bool incognito = false;
};

// The four windows created at start-up, in creation order.
std::vector<WindowDefinition> window_definitions();
// The agent log window is not created at start-up; it is made on first use.
WindowDefinition agent_log_window_definition();

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, without the '-'
  std::string build;  // build metadata, without the '+'
  static Result<SemVer> parse(std::string_view text);
  // Precedence order; build metadata is ignored.
  friend int compare(const SemVer& a, const SemVer& b);
};

struct PackageDescription {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool freeze_prototype = false;
};

struct ApplicationManifest {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;  // also the deep-link URL scheme
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool macos_private_api = true;
  bool with_global_api = true;
  bool enable_gtk_app_id = false;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> icons;
  // Plug-in name -> settings as JSON text, in the order the entries were made.
  std::vector<std::pair<std::string, std::string>> plugin_settings;
};

// --- the front end's files ---

// One embedded file: its path ("/index.html") and its bytes as a brotli stream.
struct EmbeddedFile {
  std::string_view path;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

class FrontEndAssets {
 public:
  FrontEndAssets() = default;
  // `files` must be sorted by path.
  FrontEndAssets(std::span<const EmbeddedFile> files, std::vector<std::string> script_hashes);

  std::span<const EmbeddedFile> files() const { return files_; }
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // Per-page hashes of inline scripts: none of our pages has any.
  const std::map<std::string, std::vector<std::string>>& page_hashes() const { return page_hashes_; }

  // Exact match on the path; nullptr when the set has no such file.
  const EmbeddedFile* find(std::string_view path) const;
  // The decompressed bytes of a file.
  Result<std::string> read(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

// The media type a web view is given for an embedded file, by its extension.
std::string_view mime_type_for(std::string_view path);

// The files built into this program from the front end's directory.
FrontEndAssets embedded_frontend_assets();

// --- command access ---

struct AccessEntry {
  std::optional<std::uint64_t> scope_number;
  std::vector<std::string> window_labels;
  std::vector<std::string> webview_labels;
  bool local_origin = true;
  std::string remote_url_pattern;  // for a remote entry
};

struct ScopeLists {
  std::vector<std::string> allow_json;  // each item one JSON value as text
  std::vector<std::string> deny_json;
};

struct CommandAccessTable {
  // Full command name ("window|show") -> entries, sorted by name; a program
  // command listed here ("answer_chat_approval") is admitted only as listed.
  std::map<std::string, std::vector<AccessEntry>> granted_commands;
  std::map<std::string, std::vector<AccessEntry>> refused_commands;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> module_scopes;
  bool covers_app_commands = false;
};

// Module commands are written "<module>|<command>"; a name without '|' is one
// of the program's own commands.
inline constexpr char kModuleSeparator = '|';
// The shell's internal hand-over of channel data to a page; never refused.
inline constexpr std::string_view kChannelDataCommand = "__internal|fetch_channel_data";

CommandAccessTable build_command_access_table();

// Glob match over the whole text: '*' is any run of characters ('/' included),
// '?' one character; case counts.
bool glob_match(std::string_view pattern, std::string_view text);

struct CallerIdentity {
  std::string window_label;
  std::string webview_label;
  bool local_origin = true;
  std::string url;  // the page's address
};

// The entries that admit a command from this caller, or the refusal text
// "Command {} not allowed by ACL"; for module commands and the program's
// commands the table lists.
Result<std::vector<AccessEntry>> check_command_access(const CommandAccessTable& table,
                                                      std::string_view command,
                                                      const CallerIdentity& caller);

// The invoke path of a page's call: the program's own commands go to `app`
// (every window may call them, but those the table lists only from the
// windows it names); a module command runs `module` only when the table
// admits it, else fails "Command {} not allowed by ACL" without running.
Result<std::string> dispatch_invoke(
    const CommandAccessTable& table, std::string_view command, const CallerIdentity& caller,
    const std::function<Result<std::string>()>& app,
    const std::function<Result<std::string>(const std::vector<AccessEntry>&)>& module);

// Whether the opener may open `url`; a request naming an application is refused.
bool opener_url_allowed(const CommandAccessTable& table, std::string_view url,
                        const std::optional<std::string>& with_app);

// --- the context ---

struct ApplicationContext {
  ApplicationManifest manifest;
  PackageDescription package;
  std::vector<std::uint8_t> default_window_icon_rgba;  // 16 x 16 RGBA
  int default_window_icon_size = 16;
  CommandAccessTable access;
  FrontEndAssets assets;
};

// Made once per process, on the context thread.
Result<ApplicationContext> build_application_context(FrontEndAssets assets);

}  // namespace app_context
