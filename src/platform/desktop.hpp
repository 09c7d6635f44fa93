#pragma once
// The desktop facilities the input and text-field code runs on, bundled so a
// caller hands over one value. The application builds it once from the real
// implementations; tests build it from the in-memory ones.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/browser_tab.hpp"
#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/insertion_line.hpp"
#include "platform/key_tap.hpp"
#include "platform/mouse_tap.hpp"
#include "platform/synthetic_input.hpp"
#include "platform/text_element.hpp"
#include "platform/window_list.hpp"
#include "rt/clock.hpp"

namespace platform {

struct Desktop {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<SyntheticInput> input;
  std::shared_ptr<FocusProvider> focus;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<WindowList> windows;
  // What a browser tells of its front tab; absent where nothing can ask.
  std::shared_ptr<BrowserTabs> browser_tabs;
  // The global taps the keyboard and mouse monitors run on; absent where the
  // desktop offers none.
  std::shared_ptr<KeyTap> key_tap;
  std::shared_ptr<MouseTap> mouse_tap;
  std::shared_ptr<rt::Clock> clock;
  // Numbers the pastes of this process so that only the newest one restores
  // the clipboard it replaced.
  std::shared_ptr<std::atomic<std::uint64_t>> paste_session =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // One text at a time into the focused application.
  std::shared_ptr<InsertionLine> insertions = std::make_shared<InsertionLine>();
};

}  // namespace platform
