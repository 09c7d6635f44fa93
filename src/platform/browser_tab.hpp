#pragma once
// What a browser tells of the tab in front of one of its windows: the page's
// address and its title, as the browser itself reports them (on this desktop
// through the accessibility bus, which Firefox and Chromium serve when their
// accessibility support is on).
#include "base/result.hpp"
#include "config/focus_info.hpp"

namespace platform {

class BrowserTabs {
 public:
  enum class Field { Address, Title };
  virtual ~BrowserTabs() = default;
  // The address or title of the front tab of the browser window `focus`
  // names; when the browser does not tell it, why, as a phrase for a
  // sentence ("the browser is not on the desktop's accessibility bus").
  // May take a few seconds; each question has its own time limit.
  virtual Result<std::string> front_tab(const config::FocusInfo& focus, Field field) = 0;
};

}  // namespace platform
