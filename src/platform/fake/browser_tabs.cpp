#include "platform/fake/browser_tabs.hpp"

#include <algorithm>
#include <chrono>

namespace platform::fake {

Result<std::string> FakeBrowserTabs::front_tab(const config::FocusInfo& focus, Field field) {
  std::unique_lock lock(mutex_);
  asked_.push_back(field);
  last_focus_ = focus;
  changed_.notify_all();
  const Field other = field == Field::Address ? Field::Title : Field::Address;
  if (together_ && !changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::ranges::find(asked_, other) != asked_.end();
      })) {
    return fail("asked one after the other");
  }
  auto it = answers_.find(field);
  if (it == answers_.end()) return fail("the browser is not on the desktop's accessibility bus");
  return it->second;
}

void FakeBrowserTabs::set_answer(Field field, Result<std::string> answer) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(field, std::move(answer));
}

void FakeBrowserTabs::answer_only_together(bool on) {
  std::lock_guard lock(mutex_);
  together_ = on;
}

std::vector<BrowserTabs::Field> FakeBrowserTabs::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

std::optional<config::FocusInfo> FakeBrowserTabs::last_focus() const {
  std::lock_guard lock(mutex_);
  return last_focus_;
}

}  // namespace platform::fake
