#include "post/assistant_approval.hpp"

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "platform/shell.hpp"
#include "shell/app_context.hpp"
#include "shell/ui_utils.hpp"

namespace post {

namespace approval = agent::approval;

std::shared_ptr<const approval::Gate> assistant_approval_gate(platform::Shell* shell) {
  using agent::types::ActionKind;
  auto gate = std::make_shared<approval::Gate>();
  gate->asks = {ActionKind::Command, ActionKind::HostFileChange};
  gate->surface = approval::Surface::AssistantOverlay;
  // Nobody could answer: the question ends at once, declined.
  if (shell == nullptr) gate->limit = rt::Duration::zero();
  gate->show = [shell](const approval::Question& question) {
    if (shell == nullptr) return;
    if (auto placed = ui_utils::resize_overlay_on_current_monitor(*shell, {kApprovalCardWidth, kApprovalCardHeight});
        !placed) {
      logging::warn("[Agent] Failed to size the overlay for a question: {}", placed.error());
    }
    if (auto overlay = shell->get_window(app_context::kOverlayWindow)) {
      // The card's buttons take the clicks, whatever the recording mode was.
      (void)ui_utils::set_overlay_ignore_cursor_events(*overlay, false);
      (void)overlay->show();
    }
    if (auto sent = shell->emit_to(app_context::kOverlayWindow, kApprovalEvent, approval::question_json(question));
        !sent) {
      logging::warn("[Agent] Failed to show the question on the overlay: {}", sent.error());
    }
  };
  gate->closed = [shell](const approval::Question& question, approval::Ending ending) {
    if (shell == nullptr) return;
    (void)shell->emit_to(app_context::kOverlayWindow, kApprovalClosedEvent,
                         {{"id", question.id}, {"outcome", approval::ending_name(ending)}});
    (void)ui_utils::resize_overlay_on_current_monitor(*shell, {ui_utils::kOverlayWidth, ui_utils::kOverlayHeight});
  };
  return gate;
}

}  // namespace post
