#include "agent/cancel.hpp"

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "platform/shell.hpp"

namespace agent::cancel {

bool try_trigger_agent_cancel_from_esc(const EscapeTarget& target) {
  if (!target.agent_active || !target.agent_active->load()) return false;
  // An Escape typed while the program inserts text is part of that text.
  if (target.text_insertion && target.text_insertion->load()) return false;
  if (!target.cancel_token) return false;
  bool expected = false;
  if (!target.cancel_token->compare_exchange_strong(expected, true)) return false;
  logging::info("[Agent] Cancel triggered by ESC (global hotkey)");
  if (target.shell) {
    if (auto sent = target.shell->emit(kCancelRequestedEvent, nullptr); !sent) {
      logging::warn("[Agent] Failed to emit agent-cancel-requested: {}", sent.error());
    }
  }
  return true;
}

}  // namespace agent::cancel
