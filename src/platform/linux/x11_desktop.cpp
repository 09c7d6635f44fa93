#include "platform/linux/x11_desktop.hpp"

#include <fmt/core.h>

#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/atspi_browser_tabs.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_synthetic_input.hpp"
#include "platform/linux/x11_taps.hpp"
#include "platform/linux/x11_windows.hpp"

namespace platform::x11 {

namespace {

// Every facility of a desktop without X11: each question fails with the reason.
class Unavailable final : public KeyTap,
                          public MouseTap,
                          public SyntheticInput,
                          public Clipboard,
                          public FocusProvider,
                          public WindowList,
                          public Accessibility {
 public:
  explicit Unavailable(std::string reason) : reason_(std::move(reason)) {}

  Status run(const KeyTap::Handler&, const std::function<void()>&, std::stop_token) override { return fail(reason_); }
  Status run(const MouseTap::Handler&, const std::function<void()>&, std::stop_token) override {
    return fail(reason_);
  }
  void reenable() override {}
  bool wait_keys_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) override {
    return rt::sleep_for(bound, std::move(stop), clock);
  }
  // No tap runs: nothing is pending, and a stopped tap drops the work.
  void after_pending(std::function<void()>) override {}

  bool open_source(EventSource) override { return false; }
  bool post(const SyntheticKeyEvent&) override { return false; }

  std::vector<std::vector<std::string>> item_types() override { return {}; }
  std::optional<std::size_t> item_data_size(std::size_t, const std::string&) override { return std::nullopt; }
  std::optional<std::string> item_data(std::size_t, const std::string&) override { return std::nullopt; }
  std::optional<std::string> read_text() override { return std::nullopt; }
  void clear() override {}
  bool write_text(std::string_view) override { return false; }
  bool declare_types(const std::vector<std::string>&) override { return false; }
  bool set_data(const std::string&, std::string_view) override { return false; }

  Result<config::FocusInfo> frontmost_focus() override { return fail(reason_); }
  std::optional<std::string> frontmost_app_name() override { return std::nullopt; }
  std::optional<std::vector<WindowInfo>> on_screen_windows() override { return std::nullopt; }

  bool is_process_trusted() override { return false; }
  bool system_wide_available() override { return false; }
  std::expected<std::shared_ptr<TextElement>, int> focused_element() override {
    return std::unexpected(atspi::kErrorCannotComplete);
  }

 private:
  std::string reason_;
};

DesktopBuild unavailable_desktop(const std::string& reason, std::shared_ptr<rt::Clock> clock) {
  DesktopBuild build;
  build.unavailable = fmt::format(fmt::runtime(kGlobalInputUnavailable), reason);
  auto none = std::make_shared<Unavailable>(*build.unavailable);
  build.desktop.clipboard = none;
  build.desktop.input = none;
  build.desktop.focus = none;
  build.desktop.accessibility = none;
  build.desktop.windows = none;
  build.desktop.key_tap = none;
  build.desktop.mouse_tap = none;
  build.desktop.clock = std::move(clock);
  return build;
}

}  // namespace

DesktopBuild make_desktop(std::shared_ptr<rt::Clock> clock, ReadWaits read_waits) {
  if (auto reason = session_unavailable_reason()) return unavailable_desktop(*reason, std::move(clock));
  // The window list's own connection tells whether the server answers: a
  // connection opened only to ask that costs a round of the start.
  auto windows = X11Windows::create();
  if (!windows) return unavailable_desktop(display_unanswered_reason(), std::move(clock));
  auto clipboard = X11Clipboard::create();
  if (!clipboard) return unavailable_desktop(clipboard.error(), std::move(clock));
  DesktopBuild build;
  build.desktop.clipboard = *clipboard;
  // The synthetic input and the key tap share one record of the keys this
  // process posts, so the tap can tell them from the user's.
  auto own_keys = std::make_shared<OwnKeyEvents>();
  auto input = std::make_shared<X11SyntheticInput>(own_keys, *clipboard, read_waits);
  build.desktop.input = input;
  build.give_back = [input] { input->give_back_spares(); };
  build.desktop.focus = *windows;
  build.desktop.windows = *windows;
  build.desktop.accessibility =
      std::make_shared<atspi::AtspiAccessibility>([w = *windows] { return w->focused_pid(); });
  build.desktop.browser_tabs = std::make_shared<atspi::AtspiBrowserTabs>();
  build.desktop.key_tap = std::make_shared<X11KeyTap>(std::move(own_keys));
  build.desktop.mouse_tap = std::make_shared<X11MouseTap>();
  build.desktop.clock = std::move(clock);
  return build;
}

}  // namespace platform::x11
