#pragma once
// Turns a window into a panel that never takes keyboard focus nor becomes the
// main window, so showing or clicking it leaves the focus where the user types.
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace hud_panel {

// Converting twice is harmless. Errors are logged as "[HUD Panel] {}".
Status convert_to_hud_panel(platform::Window& window);

}  // namespace hud_panel
