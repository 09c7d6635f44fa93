#include "agent/evidence.hpp"

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/json_read.hpp"
#include "base/localized.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"

namespace agent::types {
namespace {

using nlohmann::json;

std::optional<std::string> string_member(const json& object, const char* key) {
  const std::string* value = json_read::string_member(object, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

void record_write(VisibleActionEvidence& evidence, const json& arguments) {
  ++evidence.visible_write_count;
  if (auto text = string_member(arguments, "text")) {
    auto trimmed = unicode_text::trim(*text);
    if (!trimmed.empty()) evidence.written_texts.emplace_back(trimmed);
  }
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::string new_ref() {
  std::string uuid = random_id::uuid_v4();
  std::erase(uuid, '-');
  return "ka_" + uuid;
}

bool unsafe_relative_path(std::string_view path) {
  if (unicode_text::trim(path).empty() || path.starts_with('/')) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

void record_successful_visible_action(VisibleActionEvidence& evidence, std::string_view tool_name,
                                      const json& arguments, const ToolResult& result) {
  const auto action = string_member(arguments, "action");
  if (tool_name == "keyboard") {
    if (action == "type") record_write(evidence, arguments);
  } else if (tool_name == "text_field") {
    if (action == "replace_all" || action == "insert_at_cursor" || action == "replace_selection") {
      record_write(evidence, arguments);
    }
  } else if (tool_name == "clipboard") {
    if (result.title.starts_with("clipboard: write_") || action == "write_text" || action == "write_file" ||
        action == "write_image") {
      ++evidence.clipboard_write_count;
    }
  }
}

bool should_silence_terminal_text_after_visible_action(const VisibleActionEvidence& evidence, std::string_view text) {
  if (unicode_text::ascii_lower(unicode_text::join_trimmed_lines(text)) == "no_reply") return true;
  return evidence.visible_write_count > 0 && !evidence.tool_failed_after_visible_action;
}

std::optional<std::string> primary_result_text(const VisibleActionEvidence& evidence) {
  if (evidence.written_texts.empty()) return std::nullopt;
  if (evidence.written_texts.size() == 1) return evidence.written_texts.front();
  return localized::format_localized("已填 {} 项", "Filled {} fields", std::to_string(evidence.written_texts.size()));
}

Result<std::vector<AttachmentEvidenceSummary>> assign_knowledge_attachment_refs(
    AttachmentEvidenceLedger& ledger, std::vector<KnowledgeAttachmentCandidate> candidates) {
  if (candidates.size() > kMaxAttachmentCandidates) {
    return fail(fmt::format("Knowledge note has too many attachments: {} (max {})", candidates.size(),
                            kMaxAttachmentCandidates));
  }
  rt::MutexLock lock(ledger.mutex);
  std::vector<AttachmentEvidenceSummary> out;
  for (auto& candidate : candidates) {
    if (!candidate.absolute_path.starts_with('/')) return fail("Resolved knowledge attachment path must be absolute");
    if (unsafe_relative_path(candidate.relative_path)) return fail("Knowledge attachment has an unsafe relative path");
    std::string ref = new_ref();
    out.push_back({ref, candidate.display_name, candidate.media_type, candidate.kind, candidate.size});
    ledger.entries[ref] = KnowledgeAttachmentEvidence{ref, std::move(candidate)};
  }
  return out;
}

namespace {
Result<KnowledgeAttachmentEvidence> resolve_locked(const AttachmentEvidenceLedger& ledger, std::string_view ref)
    REQUIRES(ledger.mutex) {
  auto it = ledger.entries.find(std::string(ref));
  if (it == ledger.entries.end()) {
    return fail("Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment.");
  }
  return it->second;
}
}  // namespace

Result<KnowledgeAttachmentEvidence> resolve_attachment_ref(AttachmentEvidenceLedger& ledger, std::string_view ref) {
  rt::MutexLock lock(ledger.mutex);
  return resolve_locked(ledger, ref);
}

Result<std::vector<KnowledgeAttachmentEvidence>> validate_reply_bundle_attachment_refs(
    AttachmentEvidenceLedger& ledger, const std::vector<std::string>& refs) {
  if (refs.empty()) return fail("reply_bundle requires at least one attachment_ref");
  if (refs.size() > kMaxReplyBundleAttachments) {
    return fail(fmt::format("reply_bundle supports at most {} attachments", kMaxReplyBundleAttachments));
  }
  rt::MutexLock lock(ledger.mutex);
  std::set<std::string> seen;
  std::vector<KnowledgeAttachmentEvidence> out;
  for (const auto& ref : refs) {
    if (!seen.insert(ref).second) return fail("reply_bundle contains a duplicate attachment_ref");
    auto resolved = resolve_locked(ledger, ref);
    if (!resolved) return std::unexpected(resolved.error());
    out.push_back(std::move(*resolved));
  }
  return out;
}

std::optional<std::string> strip_full_wrapping_code_fence(std::string_view text) {
  auto lines = unicode_text::split_lines(unicode_text::trim(text));
  if (lines.size() < 2) return std::nullopt;
  auto first = unicode_text::trim(lines.front());
  if (!first.starts_with("```") || unicode_text::trim(lines.back()) != "```") return std::nullopt;
  std::size_t ticks = first.find_first_not_of('`');
  std::string_view info = ticks == std::string_view::npos ? std::string_view{} : first.substr(ticks);
  if (info.find('`') != std::string_view::npos) return std::nullopt;
  std::string inner;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos && line.substr(lead).starts_with("```")) return std::nullopt;
    if (i > 1) inner.push_back('\n');
    inner.append(line);
  }
  auto trimmed = unicode_text::trim(inner);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool looks_like_non_paste_agent_notice(std::string_view text) {
  if (unicode_text::trim(text).empty()) return false;
  const std::string n = unicode_text::join_trimmed_lines(text);
  const std::string l = unicode_text::to_lower(n);
  if (starts_with_any(n, {"看截图", "从截图", "根据截图", "基于截图", "按照模板", "按照打招呼模板"})) return true;
  if (starts_with_any(l, {"based on the screenshot", "looking at the screenshot", "from the screenshot",
                          "according to the screenshot", "per the template", "following the template"})) {
    return true;
  }
  if (contains_any(n, {"未发送"}) && contains_any(n, {"已填", "已写", "已生成"})) return true;
  if (contains_any(l, {"not sent"}) && contains_any(l, {"filled", "wrote", "generated", "drafted"})) return true;
  if (unicode_text::count_chars(n) <= 80 &&
      (starts_with_any(n, {"任务完成", "操作完成", "已执行完成", "已打开", "已复制", "已保存", "已设置"}) ||
       starts_with_any(l, {"task complete", "i've filled in", "i have filled in", "i've filled the", "i've opened the",
                           "i've copied the", "i've saved the", "filled in the"}))) {
    return true;
  }
  return false;
}

}  // namespace agent::types
