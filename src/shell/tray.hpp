#pragma once
// The tray icon: the way back to the hidden main window and the way to quit.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace tray {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kShowItem = "show";
inline constexpr const char* kQuitItem = "quit";

// Runs before the application exits from the tray's Quit.
using PreQuitHook = std::function<void(platform::Shell&)>;

// Builds the icon, the two-item menu and the tray, and registers the handler.
// `icon_png` defaults to the icon built into the program.
Status setup_tray(platform::Shell& shell, PreQuitHook pre_quit = {},
                  std::span<const std::uint8_t> icon_png = {});

// The menu handler: "show" brings the main window back, "quit" runs the hook
// and quits as the user does (`Shell::quit`); other ids do nothing.
void on_tray_menu_event(platform::Shell& shell, const std::string& item_id, const PreQuitHook& pre_quit);

// Brings the main window to the front and activates the application.
void bring_main_window_to_front(platform::Shell& shell);

}  // namespace tray
