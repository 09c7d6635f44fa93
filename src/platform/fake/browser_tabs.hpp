#pragma once
// Browser tabs a test arranges: the answer to each question, and, when asked
// for, answers that come only while both questions are open at once (so a
// caller that asks one after the other is seen). Thread-safe.
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/browser_tab.hpp"

namespace platform::fake {

class FakeBrowserTabs final : public BrowserTabs {
 public:
  Result<std::string> front_tab(const config::FocusInfo& focus, Field field) override;

  void set_answer(Field field, Result<std::string> answer);
  // Each question waits (a few seconds at most) until the other one is asked
  // too, and fails "asked one after the other" when it is not.
  void answer_only_together(bool on);
  // The questions in the order they came, and the window of the last one.
  std::vector<Field> asked() const;
  std::optional<config::FocusInfo> last_focus() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Field, Result<std::string>> answers_;
  bool together_ = false;
  std::vector<Field> asked_;
  std::optional<config::FocusInfo> last_focus_;
};

}  // namespace platform::fake
