#include "agent/cancel.hpp"

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "platform/shell.hpp"

namespace agent::cancel {

AssistantRunSlot::AssistantRunSlot(Flag active, std::shared_ptr<const rt::ChangeSignal> changed)
    : active_(std::move(active)), changed_(std::move(changed)) {}

std::stop_source AssistantRunSlot::take_for_new_run() {
  std::stop_source fresh;
  bool was_active = false;
  {
    rt::MutexLock lock(mutex_);
    installed_ = fresh;
    // The older run, if any, no longer holds the slot: its end changes nothing.
    if (active_) was_active = active_->exchange(false);
  }
  if (was_active) tell();
  return fresh;
}

void AssistantRunSlot::set_active(const std::stop_token& run, bool on) {
  {
    rt::MutexLock lock(mutex_);
    if (!installed_ || installed_->get_token() != run) return;
    if (active_) active_->store(on);
  }
  tell();
}

bool AssistantRunSlot::request_cancel() {
  std::optional<std::stop_source> run;
  {
    rt::MutexLock lock(mutex_);
    run = installed_;
  }
  // Outside the lock: the run's waits end in the callbacks this calls.
  return run && run->request_stop();
}

void AssistantRunSlot::tell() {
  if (changed_) changed_->notify();
}

bool try_trigger_agent_cancel_from_esc(const EscapeTarget& target) {
  if (!target.run || !target.run->active()) return false;
  // An Escape typed while the program inserts text is part of that text.
  if (target.text_insertion && target.text_insertion->load()) return false;
  if (!target.run->request_cancel()) return false;
  logging::info("[Agent] Cancel triggered by ESC (global hotkey)");
  if (target.shell) {
    if (auto sent = target.shell->emit(kCancelRequestedEvent, nullptr); !sent) {
      logging::warn("[Agent] Failed to emit agent-cancel-requested: {}", sent.error());
    }
  }
  return true;
}

}  // namespace agent::cancel
