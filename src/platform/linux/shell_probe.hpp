#pragma once
// What a test build observes of the desktop shell and lets a later launch do
// in it. The program users run has no probe, and then none of this happens.
#include <string>
#include <string_view>
#include <vector>

namespace platform::gtk {

class GtkShell;

class ShellProbe {
 public:
  virtual ~ShellProbe() = default;
  // One fact about the shell (a page loaded, a window shown, ...); thread-safe.
  virtual void record(std::string_view line) = 0;
  // The script injected into the page of window `label`.
  virtual std::string page_script(std::string_view label) = 0;
  // True when `args` asked for a test action (then it is run, not forwarded).
  virtual bool handle_launch(GtkShell& shell, const std::vector<std::string>& args) = 0;
};

}  // namespace platform::gtk
