#include "post/assistant_approval.hpp"

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "platform/shell.hpp"
#include "rt/mutex.hpp"
#include "shell/app_context.hpp"
#include "shell/ui_utils.hpp"

namespace post {

namespace approval = agent::approval;

double approval_card_height(const approval::Question& question) {
  const auto& action = question.action;
  const bool tall = !action.headers.empty() || action.body || action.redirected_from ||
                    action.subject.size() > kShortSubjectBytes;
  return tall ? kApprovalTallCardHeight : kApprovalCardHeight;
}

std::shared_ptr<const approval::Gate> assistant_approval_gate(platform::Shell* shell,
                                                              std::shared_ptr<approval::Desk> desk) {
  using agent::types::ActionKind;
  auto gate = std::make_shared<approval::Gate>();
  // What the chat asks for: the assistant's model reads as much.
  gate->asks = {ActionKind::Command, ActionKind::HostFileChange, ActionKind::ClipboardFile, ActionKind::HttpRequest,
                ActionKind::OpenAddress};
  gate->surface = approval::Surface::AssistantOverlay;
  gate->desk = desk;
  // Nobody could answer: the question ends at once, declined.
  if (shell == nullptr) gate->limit = rt::Duration::zero();
  // The size follows the questions still open when it is applied: a decision
  // taken before another question closed would leave the card standing.
  auto sizing = std::make_shared<rt::Mutex>();
  gate->show = [shell, desk, sizing](const approval::Question& question) {
    if (shell == nullptr) return;
    {
      rt::MutexLock lock(*sizing);
      // Questions asked at once (redirects of calls that run together) wait in
      // the page's queue: the card keeps room for any of them.
      const bool others = desk && desk->open_ids().size() > 1;
      if (auto placed = ui_utils::resize_overlay_on_current_monitor(
              *shell, {kApprovalCardWidth, others ? kApprovalTallCardHeight : approval_card_height(question)});
          !placed) {
        logging::warn("[Agent] Failed to size the overlay for a question: {}", placed.error());
      }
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
  gate->closed = [shell, desk, sizing](const approval::Question& question, approval::Ending ending) {
    if (shell == nullptr) return;
    (void)shell->emit_to(app_context::kOverlayWindow, kApprovalClosedEvent,
                         {{"id", question.id}, {"outcome", approval::ending_name(ending)}});
    rt::MutexLock lock(*sizing);
    const bool others = desk && !desk->open_ids().empty();
    (void)ui_utils::resize_overlay_on_current_monitor(
        *shell, others ? platform::Size{kApprovalCardWidth, kApprovalTallCardHeight}
                       : platform::Size{ui_utils::kOverlayWidth, ui_utils::kOverlayHeight});
  };
  return gate;
}

}  // namespace post
