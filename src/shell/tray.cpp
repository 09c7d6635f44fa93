#include "shell/tray.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "shell/app_context.hpp"

// The icon bytes packed by the build (tools/embed_assets.cpp).
std::span<const std::uint8_t> tray_icon_png();

namespace tray {

namespace {

std::string item_label(std::string_view text) { return fmt::format(" {} ", text); }

}  // namespace

void bring_main_window_to_front(platform::Shell& shell) {
  auto main = shell.get_window(app_context::kMainWindow);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
  shell.activate();
}

Status setup_tray(platform::Shell& shell, PreQuitHook pre_quit, std::span<const std::uint8_t> icon_png) {
  if (icon_png.empty()) icon_png = tray_icon_png();
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(icon_png.data(), static_cast<int>(icon_png.size()), &width, &height,
                                          &channels, 4);
  if (pixels == nullptr) return fail(fmt::format("Failed to load tray icon: {}", stbi_failure_reason()));
  platform::TrayDefinition def;
  def.icon_rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
  stbi_image_free(pixels);
  def.id = kTrayId;
  def.icon_width = width;
  def.icon_height = height;
  def.icon_is_template = true;
  def.tooltip = edition::kProductName;
  def.menu = {{kShowItem, item_label(edition::text("主页", "Home"))},
              {kQuitItem, item_label(edition::text("退出", "Quit"))}};
  def.menu_on_left_click = true;
  return shell.create_tray(std::move(def), [pre_quit = std::move(pre_quit)](platform::Shell& s, const std::string& id) {
    on_tray_menu_event(s, id, pre_quit);
  });
}

void on_tray_menu_event(platform::Shell& shell, const std::string& item_id, const PreQuitHook& pre_quit) {
  if (item_id == kShowItem) {
    bring_main_window_to_front(shell);
  } else if (item_id == kQuitItem) {
    if (pre_quit) pre_quit(shell);
    shell.quit();
  }
}

}  // namespace tray
