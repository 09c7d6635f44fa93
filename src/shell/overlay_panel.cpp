#include "shell/overlay_panel.hpp"

#include "base/logging.hpp"

namespace hud_panel {

Status convert_to_hud_panel(platform::Window& window) {
  if (auto converted = window.convert_to_hud_panel(); !converted) {
    std::string error = fmt::format("Failed to get NSWindow: {}", converted.error());
    logging::error("[HUD Panel] {}", error);
    return fail(error);
  }
  logging::info("[HUD Panel] ✅ Overlay window initialized");
  return {};
}

}  // namespace hud_panel
