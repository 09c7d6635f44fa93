#pragma once
// The agent's answer on its way to the user: pasted at the cursor, filled in
// as a reply bundle (a text and knowledge attachments), or shown as a card;
// then the run's history record, the stored delivery outcome and the idle
// state. An answer goes only into the window that had the focus when the
// command was spoken: when the focus moved, it is shown as a card instead.
// Nothing is ever sent: delivery ends with a paste.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "post/post_context.hpp"
#include "rt/clock.hpp"

namespace post {

inline constexpr std::string_view kAgentNotifyCard = "agent-notify";
inline constexpr std::string_view kAgentNotifyWarningCard = "agent-notify-warning";
inline constexpr std::string_view kAgentNotifyErrorCard = "agent-notify-error";
inline constexpr std::size_t kMaxReplyBundleAttachments = 5;

// Puts the attachments on the clipboard as files, within its own time limit.
using AttachmentClipboardWriter = std::function<Status(const std::vector<std::filesystem::path>& paths)>;

// What the request hands the delivery.
struct ReplyTarget {
  std::optional<std::string> record_id;
  std::string model;
  std::string provider_id;
  rt::TimePoint agent_start;
  const VoiceAssistantRequest* request = nullptr;  // outlives the delivery
  // The focus when the command was spoken: where the answer goes.
  std::optional<config::FocusInfo> focus;
  // Empty: a bundle's attachment group fails and says so.
  AttachmentClipboardWriter write_attachments;
};

struct PreparedAttachment {
  std::filesystem::path path;
  std::string display_name;
};
struct PreparedReplyBundle {
  std::string text;  // without a fence that wraps all of it
  std::vector<PreparedAttachment> attachments;
};

// The bundle checked again just before it is delivered: the same text as the
// run's answer, one to five attachments that are still the files the agent
// chose, no file twice, and no status report as its body.
Result<PreparedReplyBundle> prepare_reply_bundle_delivery(const std::filesystem::path& config_dir,
                                                          std::string_view terminal_text,
                                                          const agent::types::ReplyBundle& bundle);

// Whether `current` is still the window `expected` names.
Status verify_reply_bundle_target_focus(const std::optional<config::FocusInfo>& expected,
                                        const std::optional<config::FocusInfo>& current);

// Delivers a successful run's answer and closes the request.
void deliver_agent_reply(const PostHandle& post, const agent::types::AgentRunOutcome& outcome,
                         const ReplyTarget& target);

}  // namespace post
