#pragma once
// The voice assistant's questions to the user, as the chat asks them: before
// a shell command runs, a host file is written, edited or deleted, a file is
// put on the clipboard, or a request or a page opened could carry what the
// model read, the overlay grows into a card with the exact command, path or
// whole address (and a request's headers and body) and Allow and Deny; the
// overlay's page answers. The transcript gates of the tools stay as they
// are: a call they refuse is never asked about.
#include <memory>
#include <string_view>

#include "agent/approval.hpp"

namespace platform {
class Shell;
}

namespace post {

// To the overlay: the question ("id", "tool_call_id", "tool", "kind",
// "verb", "subject"), then {"id", "outcome"} when it is over.
inline constexpr std::string_view kApprovalEvent = "assistant-approval";
inline constexpr std::string_view kApprovalClosedEvent = "assistant-approval-closed";
// The overlay's size while it shows a question; taller for a request with
// headers, a body or a redirect, or for a long command or address (what
// does not fit scrolls, and the card lets Allow wait until it was seen).
inline constexpr double kApprovalCardWidth = 440;
inline constexpr double kApprovalCardHeight = 200;
inline constexpr double kApprovalTallCardHeight = 380;
inline constexpr std::size_t kShortSubjectBytes = 160;
double approval_card_height(const agent::approval::Question& question);

// The gate of a voice-assistant run, its questions waiting on the overlay's
// `desk`; without a shell or a desk nobody could answer, and every such
// call is declined at once.
std::shared_ptr<const agent::approval::Gate> assistant_approval_gate(platform::Shell* shell,
                                                                     std::shared_ptr<agent::approval::Desk> desk);

}  // namespace post
