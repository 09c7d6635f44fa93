#pragma once
// What a run has already delivered into the user's application, the
// attachment refs a run hands out for knowledge-note attachments, and the two
// text tests used when a final text is delivered.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent::types {

inline constexpr std::size_t kMaxAttachmentCandidates = 32;
inline constexpr std::size_t kMaxReplyBundleAttachments = 5;

// After every successful tool call: typed text and text-field writes count as
// visible writes (their trimmed text kept), clipboard writes are counted.
void record_successful_visible_action(VisibleActionEvidence& evidence, std::string_view tool_name,
                                      const nlohmann::json& arguments, const ToolResult& result);

// True for a closing text of "no_reply" (any case, surrounding blank lines
// ignored), or after a visible write that no failing call followed: the text
// is then a remark about work already on the screen.
bool should_silence_terminal_text_after_visible_action(const VisibleActionEvidence& evidence, std::string_view text);

// Nothing, the one written text, or "Filled {} fields" in the edition's language.
std::optional<std::string> primary_result_text(const VisibleActionEvidence& evidence);

// At most 32 candidates, each with an absolute path and a safe relative path;
// a fresh "ka_" ref each, recorded in the ledger (locked for the whole call).
Result<std::vector<AttachmentEvidenceSummary>> assign_knowledge_attachment_refs(
    AttachmentEvidenceLedger& ledger, std::vector<KnowledgeAttachmentCandidate> candidates);
Result<KnowledgeAttachmentEvidence> resolve_attachment_ref(AttachmentEvidenceLedger& ledger, std::string_view ref);
// One to five distinct refs, each known to the ledger, in their order.
Result<std::vector<KnowledgeAttachmentEvidence>> validate_reply_bundle_attachment_refs(
    AttachmentEvidenceLedger& ledger, const std::vector<std::string>& refs);

// The inner text of a reply that is exactly one fenced code block.
std::optional<std::string> strip_full_wrapping_code_fence(std::string_view text);
// A reply that reports the agent's own actions instead of giving body text.
bool looks_like_non_paste_agent_notice(std::string_view text);

}  // namespace agent::types
