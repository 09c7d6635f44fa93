#pragma once
// What the system tools reach of the running program beyond the run's tool
// context: the desktop facilities and the views of the application's state
// that the agent may not include directly. Filled where the program is put
// together; a missing part makes the tool that needs it answer that it is
// unavailable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/types.hpp"
#include "agent/url_utils.hpp"
#include "base/result.hpp"
#include "config/focus_info.hpp"

namespace rt {
class Clock;
}
namespace child_process {
class ConfinementProbe;
}
namespace platform {
class Opener;
class Clipboard;
class BrowserTabs;
}  // namespace platform

namespace agent::tools {

struct InputDevice {
  std::string name;
  bool is_default = false;  // the system's current default input
};

enum class RecordingState { Idle, Recording, Processing };

// What a read of the focused text field gives.
struct FieldContent {
  std::optional<std::uint64_t> cursor_position;
  std::string app_name;
  std::optional<std::string> full_text;
  std::optional<std::string> selected_text;
  bool editable = false;
  std::string method;  // "Accessibility" or "ClipboardFallback"
};

// The focused text field of another application: the accessibility way
// first, the clipboard and simulated keys when it fails. `passive_read_all`
// is the accessibility read alone (it never touches the clipboard).
struct TextFieldAccess {
  std::function<Result<FieldContent>()> read_selection, read_all, get_info, passive_read_all;
  std::function<Status(std::string_view)> replace_selection, replace_all, insert_at_cursor;
};

struct ToolHost {
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Clipboard> clipboard;
  // The configuration in force as its JSON value, in the order of config.json.
  std::function<Result<nlohmann::json>()> config_value;
  // Sets one configuration field that edit_file may change, through the
  // configuration store's agent transaction (checked, audited, in force only
  // once written); none: configuration edits are unavailable.
  std::function<Status(std::string_view field, const nlohmann::json& value)> edit_config;
  // The input device chosen in the settings; nothing when not set.
  std::function<std::optional<std::string>()> configured_input_device;
  // "system" first, then the real input devices.
  std::function<Result<std::vector<InputDevice>>()> input_devices;
  std::function<RecordingState()> recording_state;
  std::shared_ptr<const TextFieldAccess> text_field;
  // The assistant's screenshot: the focused window (within its limit on
  // `clock`) else the display, saved below the data directory. A failure is
  // its cause alone; the tool says "Screenshot failed: {}" around it.
  std::function<Result<types::ScreenshotRecord>(const std::filesystem::path& data_dir,
                                                std::optional<config::FocusInfo> focus, rt::Clock& clock)>
      capture_screenshot;
  // The frontmost application and its focused window, as the desktop
  // reports it (the browser resource names the browser and its tab's title).
  std::function<Result<config::FocusInfo>()> frontmost_focus;
  // How the web tools resolve a host name before they check its addresses;
  // empty: the system's resolver.
  url_utils::Resolver resolve_host;
  // What the browser in front tells of its front tab (address, title); none:
  // only the window's title is known.
  std::shared_ptr<platform::BrowserTabs> browser_tabs;
  // The shell tool's time limit when the program sets one of its own (the
  // test build's program, so that a command past it ends in seconds); none
  // keeps the tool's 60 seconds.
  std::optional<std::chrono::seconds> shell_limit;
  // What is asked which containers hold a command; none: the system's.
  std::shared_ptr<child_process::ConfinementProbe> confinement;
};

}  // namespace agent::tools
