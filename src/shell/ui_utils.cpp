#include "shell/ui_utils.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/logging.hpp"
#include "shell/app_context.hpp"
#include "shell/overlay_panel.hpp"

namespace ui_utils {

namespace {

struct RouteRow {
  std::string_view type;
  NotificationRoute route;
};

// Sized by its rows, so a type added beside another needs no count.
constexpr auto kRoutes = std::to_array<RouteRow>({
    {"warning", {"show-warning-notification", false}},
    {"task-busy", {"show-task-busy", false}},
    {"ended", {"show-ended-notification", false}},
    {"asr-error", {"show-asr-error-notification", true}},
    {"asr-not-configured", {"show-asr-not-configured-notification", false}},
    {"asr-model-missing", {"show-asr-model-missing-notification", false}},
    {"llm-error", {"show-llm-error-notification", true}},
    {"llm-not-configured", {"show-llm-not-configured-notification", false}},
    {"device-error", {"show-device-error-notification", false}},
    {"sound-server-error", {"show-sound-server-error-notification", false}},
    {"microphone-error", {"show-microphone-error-notification", true}},
    {"capture-incomplete", {"show-capture-incomplete-notification", true}},
    {"insertion-stopped", {"show-insertion-stopped-notification", true}},
    {"layout-changed", {"show-layout-changed-notification", true}},
    {"config-not-loaded", {"show-config-not-loaded-notification", true}},
    {"microphone-permission-required", {"show-microphone-permission-required-notification", false}},
    {"permission-required", {"show-permission-required-notification", false}},
    {"agent-notify", {"show-agent-notify-notification", true}},
    {"agent-notify-warning", {"show-agent-notify-warning-notification", true}},
    {"agent-notify-error", {"show-agent-notify-error-notification", true}},
    {"quota-exceeded", {"show-quota-exceeded-notification", true}},
    {"member-expired", {"show-member-expired-notification", true}},
    {"member-required", {"show-member-required-notification", true}},
    {"member-login-required", {"show-member-login-required-notification", true}},
    {"hotkey-unavailable", {"show-hotkey-unavailable-notification", true}},
    {"assistant-unavailable", {"show-assistant-unavailable-notification", false}},
});

constexpr NotificationRoute kFallbackRoute = {"show-warning-notification", false};

struct SizeRow {
  std::string_view type;
  double height;
};

constexpr double kNotificationWidth = 400;
constexpr double kNotificationDefaultHeight = 310;
constexpr std::array<SizeRow, 17> kHeights = {{
    {"task-busy", 136},
    {"ended", 170},
    {"warning", 170},
    {"asr-error", 220},
    {"llm-error", 220},
    {"device-error", 220},
    {"sound-server-error", 220},
    {"quota-exceeded", 220},
    {"microphone-error", 220},
    {"capture-incomplete", 220},
    {"insertion-stopped", 250},
    {"layout-changed", 250},
    {"config-not-loaded", 250},
    {"permission-required", 220},
    {"microphone-permission-required", 220},
    {"hotkey-unavailable", 220},
    {"assistant-unavailable", 220},
}};

constexpr std::array<std::string_view, 3> kMembershipTypes = {"member-expired", "member-required",
                                                              "member-login-required"};

constexpr auto kNotificationEventDelay = std::chrono::milliseconds(50);
constexpr auto kAgentLogHideDelay = std::chrono::milliseconds(1200);

// Agent log placement relative to the overlay's place: centred over it
// (a 360-point window), 8 points above its top edge.
constexpr double kAgentLogHalfWidth = 180;
constexpr double kAgentLogHeight = 320;
constexpr double kAgentLogGap = 8;

bool contains(const platform::Rect& frame, platform::Point p) {
  return frame.x <= p.x && p.x < frame.x + frame.width && frame.y <= p.y && p.y < frame.y + frame.height;
}

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string escaped;
  for (char c : logging::redact_key_values(*text)) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("Some(\"{}\")", escaped);
}

platform::Point overlay_place(const platform::Rect& area, platform::Size size = {kOverlayWidth, kOverlayHeight}) {
  return {area.x + (area.width - size.width) * 0.5, area.y + area.height - size.height};
}

}  // namespace

std::int32_t to_i32_saturating(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(value));
}

NotificationRoute notification_route_for_type(std::string_view notification_type) {
  for (const auto& row : kRoutes) {
    if (row.type == notification_type) return row.route;
  }
  return kFallbackRoute;
}

platform::Size notification_window_size_for_type(std::string_view notification_type) {
  for (const auto& row : kHeights) {
    if (row.type == notification_type) return {kNotificationWidth, row.height};
  }
  return {kNotificationWidth, kNotificationDefaultHeight};
}

bool is_membership_notification(std::string_view notification_type) {
  return std::find(kMembershipTypes.begin(), kMembershipTypes.end(), notification_type) != kMembershipTypes.end();
}

Result<platform::Rect> cursor_screen_visible_frame(platform::Shell& shell) {
  std::vector<platform::Screen> screens = shell.screens();
  if (screens.empty()) return fail("No screens available");
  auto pointer = shell.cursor_position();
  if (pointer) {
    for (std::size_t i = 0; i < screens.size(); ++i) {
      if (contains(screens[i].frame, *pointer)) {
        const auto& v = screens[i].visible_frame;
        logging::debug("[Screen] Screen {}: visible=({},{} {}x{}), top-left=({},{})", i, v.x, v.y, v.width, v.height,
                       v.x, v.y);
        return v;
      }
    }
  }
  logging::warn("[Screen] Cursor not on any screen, using primary");
  return screens.front().visible_frame;
}

Status position_overlay_on_current_monitor(platform::Shell& shell) {
  auto overlay = shell.get_window(app_context::kOverlayWindow);
  if (!overlay) return fail("Overlay window not found");
  auto area = cursor_screen_visible_frame(shell);
  if (!area) return fail(area.error());
  platform::Point place = overlay_place(*area);
  logging::info("[Overlay] Positioned at ({}, {}) on {}x{}", to_i32_saturating(place.x),
                to_i32_saturating(place.y), to_i32_saturating(area->width), to_i32_saturating(area->height));
  if (auto moved = overlay->set_position(place); !moved) {
    return fail(fmt::format("Failed to set overlay position: {}", moved.error()));
  }
  return {};
}

Status resize_overlay_on_current_monitor(platform::Shell& shell, platform::Size size) {
  auto overlay = shell.get_window(app_context::kOverlayWindow);
  if (!overlay) return fail("Overlay window not found");
  auto area = cursor_screen_visible_frame(shell);
  if (!area) return fail(area.error());
  if (auto sized = overlay->set_size(size); !sized) return fail(fmt::format("Failed to size overlay: {}", sized.error()));
  if (auto moved = overlay->set_position(overlay_place(*area, size)); !moved) {
    return fail(fmt::format("Failed to set overlay position: {}", moved.error()));
  }
  return {};
}

Status set_overlay_ignore_cursor_events(platform::Window& overlay, bool ignore) {
  if (auto s = overlay.set_ignore_cursor_events(ignore); !s) {
    return fail(fmt::format("Failed to set overlay mouse passthrough: {}", s.error()));
  }
  return {};
}

void hide_overlay(platform::Window& overlay) { (void)overlay.hide(); }

void apply_macos_fullscreen_properties(platform::Window& window) { (void)window.apply_floating_properties(); }

Status show_notification_window(platform::Shell& shell, std::string_view notification_type,
                                const std::optional<std::string>& device_name, rt::Clock& clock) {
  logging::info("[Notification] Showing notification: {}, device: {}", notification_type,
                debug_optional(device_name));
  auto overlay = shell.get_window(app_context::kOverlayWindow);
  if (!overlay) return fail("Overlay window not found");
  auto physical = overlay->outer_position();
  if (!physical) return fail(fmt::format("Failed to get overlay position: {}", physical.error()));
  auto scale = overlay->current_monitor_scale();
  if (!scale) return fail(fmt::format("Failed to get monitor: {}", scale.error()));
  if (!scale->has_value()) return fail("No monitor found");
  double s = **scale;

  auto window = shell.get_window(app_context::kNotificationWindow);
  if (!window) return fail("Notification window not found");
  platform::Size size = notification_window_size_for_type(notification_type);
  if (auto r = window->set_size(size); !r) return fail(fmt::format("Failed to set notification size: {}", r.error()));

  double lx = physical->x / s, ly = physical->y / s;
  // Centred on the overlay; the card's bottom edge one point above its top edge.
  double x = lx + kOverlayWidth / 2 - size.width * 0.5;
  double y = ly + 15 - size.height - 16;
  logging::info("[Notification] Logical: x={}, y={}, overlay=({},{}), size={}x{}", x, y, lx, ly, size.width,
                size.height);
  if (auto r = window->set_position({x, y}); !r) {
    return fail(fmt::format("Failed to set notification position: {}", r.error()));
  }
  if (auto r = window->show(); !r) return fail(fmt::format("Failed to show notification: {}", r.error()));
  apply_macos_fullscreen_properties(*window);
  logging::info("[Notification] Window shown successfully");

  (void)rt::sleep_for(kNotificationEventDelay, std::stop_token{}, clock);

  NotificationRoute route = notification_route_for_type(notification_type);
  nlohmann::json payload = route.carries_payload ? nlohmann::json(device_name.value_or("")) : nlohmann::json();
  (void)shell.emit_to(app_context::kNotificationWindow, route.event, payload);
  logging::info("[Notification] Sent {} event", route.event);
  if (is_membership_notification(notification_type)) {
    (void)shell.emit_to(app_context::kMainWindow, "membership-stale", nullptr);
    logging::info("[Notification] Broadcast membership-stale to main window");
  }
  return {};
}

Status hide_notification_window(platform::Shell& shell) {
  auto window = shell.get_window(app_context::kNotificationWindow);
  if (!window) return fail("Notification window not found");
  if (auto r = window->hide(); !r) return fail(fmt::format("Failed to hide notification: {}", r.error()));
  return {};
}

namespace {

// The agent log window is made with the HUD windows at start; should that
// have failed, it is made on first show, prepared like them.
Result<std::shared_ptr<platform::Window>> agent_log_window(platform::Shell& shell) {
  if (auto window = shell.get_window(app_context::kAgentLogWindow)) return window;
  auto created = shell.create_window(app_context::agent_log_window_definition());
  if (!created) {
    // Another caller may have created it in between.
    if (auto window = shell.get_window(app_context::kAgentLogWindow)) return window;
    logging::warn("[AgentLog] Failed to create window: {}", created.error());
    return fail("Agent log window not found");
  }
  if (auto converted = hud_panel::convert_to_hud_panel(**created); converted) {
    apply_macos_fullscreen_properties(**created);
  }
  return *created;
}

}  // namespace

Status show_agent_log_window(platform::Shell& shell, AgentLogShows& shows) {
  auto window = agent_log_window(shell);
  if (!window) return fail(window.error());
  shows.note_shown();
  auto area = cursor_screen_visible_frame(shell);
  if (!area) return fail(area.error());
  platform::Point overlay = overlay_place(*area);
  double x = overlay.x + kOverlayWidth / 2 - kAgentLogHalfWidth;
  double y = overlay.y - kAgentLogHeight - kAgentLogGap;
  if (auto r = (*window)->set_position({x, y}); !r) {
    return fail(fmt::format("Failed to set agent log position: {}", r.error()));
  }
  logging::info("[AgentLog] Positioned at ({}, {}) on {}x{}", to_i32_saturating(x), to_i32_saturating(y),
                to_i32_saturating(area->width), to_i32_saturating(area->height));
  if (auto r = (*window)->show(); !r) return fail(fmt::format("Failed to show agent log: {}", r.error()));
  apply_macos_fullscreen_properties(**window);
  return {};
}

Status hide_agent_log_window(platform::Shell& shell) {
  auto window = shell.get_window(app_context::kAgentLogWindow);
  if (!window) return fail("Agent log window not found");
  (void)window->hide();
  logging::info("[AgentLog] Window hidden");
  return {};
}

rt::JobHandle hide_agent_log_window_after_delay(platform::Shell& shell, std::shared_ptr<const AgentLogShows> shows) {
  const std::uint64_t generation = shows->count();
  return shell.runtime().post_after("agent-log-hide", kAgentLogHideDelay, [&shell, shows = std::move(shows), generation] {
    if (shows->count() != generation) {
      logging::debug("[AgentLog] Delayed hide skipped: the window was shown again");
      return;
    }
    (void)hide_agent_log_window(shell);
  });
}

namespace {

// A HUD panel that floats above other windows on every workspace.
void prepare_hud_panel(platform::Shell& shell, std::string_view label) {
  auto window = shell.get_window(label);
  if (!window) return;
  if (auto converted = hud_panel::convert_to_hud_panel(*window); !converted) {
    logging::error("Failed to convert {} to HUD Panel: {}", label, converted.error());
    return;
  }
  (void)window->apply_floating_properties();
  (void)window->set_visible_on_all_workspaces(true);
}

}  // namespace

void prepare_hud_windows(platform::Shell& shell) {
  if (auto overlay = shell.get_window(app_context::kOverlayWindow)) {
    if (auto placed = position_overlay_on_current_monitor(shell); !placed) {
      logging::error("Failed to position overlay on current monitor: {}", placed.error());
    }
    (void)overlay->set_always_on_top(true);
    if (auto converted = hud_panel::convert_to_hud_panel(*overlay); !converted) {
      logging::error("Failed to convert overlay to HUD Panel: {}", converted.error());
    }
    if (overlay->apply_floating_properties()) overlay->set_accepts_mouse_moved(false);
    (void)overlay->set_visible_on_all_workspaces(true);
    (void)overlay->hide();
  }
  prepare_hud_panel(shell, app_context::kNotificationWindow);
  // The agent log window is made hidden just after ready: its native window
  // costs milliseconds that nothing needs before a run shows it, and a run
  // that shows it sooner makes it then. Like the other HUD windows', its page
  // loads when it is first shown.
  shell.after_ready([&shell] {
    if (shell.get_window(app_context::kAgentLogWindow)) return;
    if (auto created = shell.create_window(app_context::agent_log_window_definition()); !created) {
      logging::warn("[AgentLog] Failed to create window: {}", created.error());
      return;
    }
    prepare_hud_panel(shell, app_context::kAgentLogWindow);
  });
}

platform::Rgba chrome_background(platform::Window& window) {
  auto current = window.theme();
  return current && *current == platform::Theme::Dark ? kDarkBackground : kLightBackground;
}

Result<bool> apply_window_theme(platform::Window& window, std::string_view theme) {
  std::optional<platform::Theme> fixed;
  if (theme == "dark") fixed = platform::Theme::Dark;
  if (theme == "light") fixed = platform::Theme::Light;
  if (auto set = window.set_theme(fixed); !set) return fail(set.error());
  platform::Rgba colour = fixed ? (*fixed == platform::Theme::Dark ? kDarkBackground : kLightBackground)
                                : chrome_background(window);
  (void)window.set_background_color(colour);
  return colour == kDarkBackground;
}

}  // namespace ui_utils
