#include "agent/tools/respond.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/tools/tool_text.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "memory/assets.hpp"

namespace agent::tools::respond {
namespace {

using nlohmann::json;
using types::OutputMode;
using types::ToolParameterSchema;

constexpr std::string_view kDescription =
    "Terminal delivery tool. Routine success does not need respond: finish naturally when no more tool calls or body "
    "text are needed. Use notify when the message is for the user: error, refusal, or manual-action notice. Use "
    "severity='warning' when the request cannot be fulfilled, is forbidden, or needs manual confirmation.\n"
    "\n"
    "Use reply_bundle when an FAQ answer needs an image, video, or file, and use only attachment_refs returned by "
    "read_knowledge_note in this run. Select at most 5 necessary attachments in knowledge order. The desktop "
    "revalidates the original target window, fills the body, and pastes the attachment group in one operation, but "
    "never sends. Do not inspect a known attachment merely to send it. Use paste_at_cursor only when the text is "
    "exactly what should appear in the current app at the cursor. Do not use paste_at_cursor for analysis, screenshot "
    "descriptions, task status, or completion reports.";

std::string filled_summary(const types::VisibleActionEvidence& evidence, const std::string& model_text) {
  if (evidence.written_texts.empty()) return model_text;
  if (evidence.written_texts.size() == 1) return evidence.written_texts.front();
  return localized::format_localized("已填 {} 项", "Filled {} fields", std::to_string(evidence.written_texts.size()));
}

// The question of a bundle: its files, in its order, as they would go.
types::OutsideAction bundle_action(const std::vector<types::KnowledgeAttachmentEvidence>& attachments) {
  types::OutsideAction action;
  action.kind = types::ActionKind::ClipboardFile;
  action.verb = "paste";
  for (const auto& a : attachments) {
    if (!action.subject.empty()) action.subject += "\n";
    action.subject += a.candidate.absolute_path;
    action.files.push_back(a.candidate.absolute_path);
  }
  return action;
}

std::string filled_result_text(const types::VisibleActionEvidence& evidence) {
  if (evidence.written_texts.empty()) return {};
  return filled_summary(evidence, {});
}

}  // namespace

types::ToolDefinition RespondTool::definition() const {
  auto mode = ToolParameterSchema::string_enum(
      "Use 'paste_at_cursor' only when the text itself should appear in the current app at the cursor. Use 'notify' "
      "when the message is for the user: error, refusal, or manual-action notice.",
      {"paste_at_cursor", "reply_bundle", "notify"});
  auto severity = ToolParameterSchema::string_enum(
      "Only used with mode='notify'. Routine success does not need respond. Use 'warning' when the request cannot be "
      "fulfilled, is forbidden, or needs manual confirmation, and 'error' for actual failures. Use 'success' only for "
      "an explicit user-visible success notice.",
      {"success", "warning", "error"});
  severity.default_value = json("success");
  ToolParameterSchema item;
  item.type = "string";
  return {"respond", std::string(kDescription),
          parameters_schema({{"mode", std::move(mode)},
                             {"severity", std::move(severity)},
                             {"text", ToolParameterSchema::string("Text content to deliver")},
                             {"attachment_refs",
                              ToolParameterSchema::array("Required only for mode='reply_bundle'. Ordered array of "
                                                         "opaque attachment_ref values returned by read_knowledge_note "
                                                         "in this run. Accepts up to 5 attachments.",
                                                         std::move(item))}},
                            {"mode", "text"})};
}

Result<types::ToolResult> RespondTool::execute(json, const types::ToolContext&, std::stop_token) const {
  types::ToolResult result;
  result.title = "respond";
  result.output = "Response delivered";
  result.preview = "Response delivered";
  return result;
}

Result<types::KnowledgeAttachmentEvidence> revalidate_attachment_blocking(
    const types::KnowledgeAttachmentEvidence& entry, const std::filesystem::path& config_dir) {
  auto found = memory::assets::resolve_knowledge_asset(config_dir, entry.candidate.relative_path);
  if (!found) return std::unexpected(found.error());
  auto recorded = std::filesystem::path(entry.candidate.absolute_path);
  if (found->path != recorded &&
      std::vector<std::filesystem::path>(found->path.begin(), found->path.end()) !=
          std::vector<std::filesystem::path>(recorded.begin(), recorded.end()))
    return std::unexpected(std::string("Knowledge attachment identity changed after it was selected"));
  auto fresh = entry;
  fresh.candidate.relative_path = found->asset.relative_path;
  fresh.candidate.absolute_path = found->path.string();
  fresh.candidate.display_name = found->asset.display_name;
  fresh.candidate.media_type = found->asset.media_type;
  fresh.candidate.size = found->asset.size;
  fresh.candidate.kind = std::string(memory::assets::serialize_knowledge_asset_kind(found->asset.kind));
  return fresh;
}

Result<runner::RespondDelivery> RespondTool::execute_body(const json& arguments,
                                                          const types::VisibleActionEvidence& evidence,
                                                          const types::ToolContext& context, std::stop_token stop) {
  auto mode = string_argument(arguments, "mode").value_or("paste_at_cursor");
  auto text = string_argument(arguments, "text").value_or("");
  runner::RespondDelivery delivery;
  if (mode == "paste_at_cursor") {
    if (evidence.visible_write_count == 0 || evidence.tool_failed_after_visible_action) {
      delivery.text = text;
      delivery.mode = OutputMode::PasteAtCursor;
    } else {
      // The result is already in the target: pasting again would duplicate it.
      delivery.text = filled_summary(evidence, text);
      delivery.mode = OutputMode::Notify;
    }
    return delivery;
  }
  if (mode == "notify") {
    auto severity = string_argument(arguments, "severity").value_or("");
    delivery.text = text;
    delivery.mode = severity == "warning" ? OutputMode::NotifyWarning
                    : severity == "error" ? OutputMode::NotifyError
                                          : OutputMode::Notify;
    return delivery;
  }
  if (mode != "reply_bundle") return std::unexpected(fmt::format("Unknown respond mode: {}", mode));

  if (evidence.clipboard_write_count != 0)
    return std::unexpected(
        std::string("reply_bundle cannot run after a clipboard write in the same turn; the clipboard is already prepared"));
  std::string body_text, result_text;
  bool body_already_filled = evidence.visible_write_count != 0;
  if (!body_already_filled) {
    body_text = result_text = text;
  } else {
    result_text = unicode_text::trim(text).empty() ? filled_result_text(evidence) : text;
  }
  std::vector<types::KnowledgeAttachmentEvidence> selected;
  {
    if (!context.attachment_ledger) return std::unexpected(std::string("Attachment evidence ledger is unavailable"));
    rt::MutexLock lock(context.attachment_ledger->mutex);
    auto refs = arguments.is_object() ? arguments.find("attachment_refs") : arguments.end();
    if (!arguments.is_object() || refs == arguments.end() || !refs->is_array())
      return std::unexpected(std::string("reply_bundle requires attachment_refs as an array"));
    std::vector<std::string> trimmed;
    for (const auto& ref : *refs) {
      if (!ref.is_string() || unicode_text::trim(ref.get_ref<const std::string&>()).empty())
        return std::unexpected(std::string("attachment_refs must contain non-empty strings"));
      trimmed.emplace_back(unicode_text::trim(ref.get_ref<const std::string&>()));
    }
    if (trimmed.empty()) return std::unexpected(std::string("reply_bundle requires at least one attachment_ref"));
    if (trimmed.size() > kMaxAttachments)
      return std::unexpected(fmt::format("reply_bundle supports at most {} attachments", kMaxAttachments));
    std::set<std::string> seen;
    for (const auto& ref : trimmed) {
      if (seen.contains(ref)) return std::unexpected(std::string("reply_bundle contains a duplicate attachment_ref"));
      auto it = context.attachment_ledger->entries.find(ref);
      if (it == context.attachment_ledger->entries.end())
        return std::unexpected(std::string(
            "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment."));
      seen.insert(ref);
      selected.push_back(it->second);
    }
  }
  auto verify = [&]() -> Result<std::vector<types::KnowledgeAttachmentEvidence>> {
    std::vector<types::KnowledgeAttachmentEvidence> out;
    for (const auto& entry : selected) {
      auto fresh = revalidate_attachment_blocking(entry, context.data_dir);
      if (!fresh) return std::unexpected(fresh.error());
      out.push_back(std::move(*fresh));
    }
    return out;
  };
  auto verified = verify();
  if (!verified) return std::unexpected(verified.error());
  // The user's files leave for the window in front: asked as a file put on
  // the clipboard is, every file shown. What a note or a page made the model
  // choose goes nowhere without the user's Allow.
  const types::OutsideAction asked = bundle_action(*verified);
  if (!approval::allowed_now(context, "respond", asked, stop)) return std::unexpected(std::string(approval::kDeclinedText));
  // What goes is what was shown, judged again once the answer is in.
  auto now = verify();
  if (!now) return std::unexpected(now.error());
  if (bundle_action(*now) != asked) return std::unexpected(std::string(approval::kChangedText));
  delivery.text = body_text;
  delivery.mode = OutputMode::ReplyBundle;
  // The bundle's text is the body, the run's terminal text, so that the
  // delivery's check of the two holds after a visible write too.
  types::ReplyBundle bundle;
  bundle.text = body_text;
  if (body_already_filled) bundle.result_text = result_text;
  bundle.attachments = std::move(*now);
  bundle.text_already_delivered = body_already_filled;
  delivery.bundle = std::move(bundle);
  return delivery;
}

}  // namespace agent::tools::respond
