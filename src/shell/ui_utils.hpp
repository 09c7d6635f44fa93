#pragma once
// The auxiliary windows: the recording overlay under the pointer, the
// notification card above it and the agent log window, all found by label.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

namespace ui_utils {

// The overlay's declared size; placement uses these, not its current size.
inline constexpr double kOverlayWidth = 160;
inline constexpr double kOverlayHeight = 70;

struct NotificationRoute {
  std::string_view event;
  bool carries_payload = false;
};

// Exact, case-sensitive type names; an unknown type gets the warning card.
NotificationRoute notification_route_for_type(std::string_view notification_type);
platform::Size notification_window_size_for_type(std::string_view notification_type);
bool is_membership_notification(std::string_view notification_type);

// The visible area of the screen under the pointer (the primary screen when the
// pointer is on none); "No screens available" without screens.
Result<platform::Rect> cursor_screen_visible_frame(platform::Shell& shell);

// Bottom centre of the visible area under the pointer.
Status position_overlay_on_current_monitor(platform::Shell& shell);
// The overlay at `size` (a card it shows, or back to its declared size),
// bottom centre of the visible area under the pointer.
Status resize_overlay_on_current_monitor(platform::Shell& shell, platform::Size size);
Status set_overlay_ignore_cursor_events(platform::Window& overlay, bool ignore);
void hide_overlay(platform::Window& overlay);
// Floating level, non-activating, every workspace, over full-screen apps.
void apply_macos_fullscreen_properties(platform::Window& window);

// Sizes, places above the overlay, shows, waits 50 ms on `clock`, then emits
// the type's event to the notification window (and "membership-stale" to the
// main window for membership cards). Blocks the calling task for the wait.
Status show_notification_window(platform::Shell& shell, std::string_view notification_type,
                                const std::optional<std::string>& device_name,
                                rt::Clock& clock = rt::default_clock());
Status hide_notification_window(platform::Shell& shell);

// Counts the shows of the agent log window, so that a delayed hide scheduled
// by an earlier run does not hide the window a newer run has just shown. Kept
// by whoever shows the window (the recording app, the test probe), one per
// shell. Thread-safe.
class AgentLogShows {
 public:
  void note_shown() { count_.fetch_add(1); }
  std::uint64_t count() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Places the agent log window above the overlay's place on the monitor under
// the pointer and shows it; the window is made hidden just after ready
// (`prepare_hud_windows`), or on first use if that has not happened.
Status show_agent_log_window(platform::Shell& shell, AgentLogShows& shows);
Status hide_agent_log_window(platform::Shell& shell);
// Hides the agent log window 1.2 s from now on the shell's runtime, unless it
// was shown again through `shows` meanwhile.
rt::JobHandle hide_agent_log_window_after_delay(platform::Shell& shell, std::shared_ptr<const AgentLogShows> shows);

// Start-up preparation: the overlay placed, floating, a hidden HUD panel on
// every workspace; the notification window made a HUD panel, and the agent
// log window made one just after ready.
void prepare_hud_windows(platform::Shell& shell);

// Window chrome behind the pages: its colour follows the window's theme.
inline constexpr platform::Rgba kDarkBackground{17, 17, 17, 255};
inline constexpr platform::Rgba kLightBackground{242, 243, 245, 255};

// Applies the theme setting to a window: "dark" and "light" (exactly) fix
// it, any other text follows the system. A failed theme change is returned
// and nothing else is done; then the background takes the colour of the
// theme the window shows (light when it cannot tell), its failure ignored.
// True when the window is dark.
Result<bool> apply_window_theme(platform::Window& window, std::string_view theme);
// The background colour of the theme the window currently shows (light when
// it cannot tell).
platform::Rgba chrome_background(platform::Window& window);

// Truncation toward zero into 32 bits, saturating; not-a-number reads 0.
std::int32_t to_i32_saturating(double value);

}  // namespace ui_utils
