#pragma once
// The tab in front of a browser window, read from the browser's own
// accessibility tree on the desktop's accessibility bus: the application
// whose process owns the window, its frame for that window, and the web
// document showing in it, whose address and title the browser reports
// ("URI" for Chromium, "DocURL" for Firefox). A browser serves its tree only
// while its accessibility support is on (an assistive technology running,
// the desktop's accessibility switch, or Chromium's
// --force-renderer-accessibility with ACCESSIBILITY_ENABLED=1).
#include "platform/browser_tab.hpp"
#include "platform/linux/atspi_bus.hpp"

namespace platform::atspi {

// Thread-safe.
class AtspiBrowserTabs final : public BrowserTabs {
 public:
  Result<std::string> front_tab(const config::FocusInfo& focus, Field field) override;

 private:
  BusSlot bus_;
};

}  // namespace platform::atspi
