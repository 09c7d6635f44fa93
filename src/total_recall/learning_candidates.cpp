#include "total_recall/learning_candidates.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <span>
#include <set>
#include <system_error>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "memory/dictionary_document.hpp"
#include "memory/held_changes.hpp"
#include "memory/learning_history.hpp"
#include "total_recall/learning_dictionary.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/store_root.hpp"
#include "total_recall/voice_drafts.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 32> kShortRuleCategoryWords = {
    "人名",     "昵称",     "组织名",   "公司名",   "品牌名",   "产品名",   "项目名",     "功能名",
    "团队名",   "群名",     "地点名",   "地名",     "专名",     "专有名词", "术语",       "领域术语",
    "行业词",   "技术词",   "提示词",   "缩写",     "英文词",   "中英混写", "特殊大小写", "固定写法",
    "固定显示", "标准写法", "新造词",   "罕见词",   "别名",     "内部代号", "商品名",     "品类词"};

bool blank(const std::optional<std::string>& text) { return !text || unicode_text::trim(*text).empty(); }

std::string context_of(const TotalRecallLearningCandidate& c) {
  return fold_letters_and_digits(c.claim.value_or("") + " " + c.reason.value_or(""));
}

std::string join_added_entries(const std::vector<DictionaryEntryKind>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "、";
    out += dictionary_entry_text(e);
  }
  return out;
}

// The reason a rule is refused, or empty.
std::string_view check_rule(const DictionaryRule& rule, const TotalRecallLearningCandidate& c) {
  if (rule.from == rule.to) return "rejected_not_correction_rule";
  if (is_short_han_word(rule.from) && is_short_han_word(rule.to)) {
    const std::string context = context_of(c);
    const bool named = std::any_of(kShortRuleCategoryWords.begin(), kShortRuleCategoryWords.end(), [&](std::string_view w) {
      return context.find(fold_letters_and_digits(w)) != std::string::npos;
    });
    if (!named) return "rejected_not_dictionary_target";
  }
  if (!is_valid_dictionary_term(rule.from)) return "rejected_not_dictionary_target";
  if (!is_qualified_dictionary_target(rule.to, c.claim.value_or(""), c.reason)) return "rejected_not_dictionary_target";
  if (mentions_correction_context(c.claim.value_or("")) || (c.reason && mentions_correction_context(*c.reason))) return {};
  const std::string to = fold_letters_and_digits(rule.to);
  if (!to.empty()) {
    if (fold_letters_and_digits(c.claim.value_or("")).find(to) != std::string::npos) return {};
    if (c.reason && fold_letters_and_digits(*c.reason).find(to) != std::string::npos) return {};
  }
  if (has_code_like_characters(rule.to)) return {};
  return "rejected_not_dictionary_target";
}

// The recorded texts of the voice pastes a candidate cites.
std::vector<DraftTexts> cited_drafts(const TotalRecallLearningCandidate& c, std::span<const VoiceDraftRecord> recorded) {
  std::vector<DraftTexts> out;
  for (const auto& d : recorded) {
    if (std::find(c.evidence_ids.begin(), c.evidence_ids.end(), d.event_id) != c.evidence_ids.end()) {
      out.push_back({d.recognised, d.inserted});
    }
  }
  return out;
}

// The outcome of one candidate against `current`; the additions it brings.
std::string decide(TotalRecallLearningCandidate& c, std::string_view current, std::span<const TotalRecallEvent> events,
                   std::span<const VoiceDraftRecord> recorded, std::vector<DictionaryEntryKind>& additions) {
  // A refusal the learning tool made already (a term that would have broken
  // into lines of its own) is recorded as it stands.
  if (c.status.starts_with("rejected")) return c.status;
  if (blank(c.new_content)) return "rejected_missing_new_content";
  const std::string content(unicode_text::trim(*c.new_content));
  if ((c.claim && looks_like_secret(*c.claim)) || looks_like_secret(content) || (c.reason && looks_like_secret(*c.reason))) {
    return "rejected";
  }
  auto proposed = parse_dictionary_document(content, true);
  if (!proposed) return proposed.error();
  if (proposed->empty()) return "rejected_missing_new_content";
  std::set<std::string> keys;
  for (const auto& e : parse_dictionary_document(current, false).value_or(std::vector<DatedDictionaryEntry>{})) {
    keys.insert(format_dictionary_rule(e.kind));
  }
  for (auto& e : *proposed) {
    if (keys.insert(format_dictionary_rule(e.kind)).second) additions.push_back(std::move(e.kind));
  }
  const bool has_rules = std::any_of(additions.begin(), additions.end(),
                                     [](const auto& k) { return std::holds_alternative<DictionaryRule>(k); });
  const bool has_terms = std::any_of(additions.begin(), additions.end(),
                                     [](const auto& k) { return std::holds_alternative<DictionaryTerm>(k); });
  if (has_rules) {
    if (auto verdict = check_correction_evidence(events, c.evidence_ids); verdict != EvidenceVerdict::Passes) {
      return std::string(evidence_verdict_status(verdict));
    }
    // Naming the events is not enough: what they recorded must show the
    // rule, or text on a recalled screen could rewrite every dictation.
    const auto drafts = cited_drafts(c, recorded);
    for (const auto& k : additions) {
      const auto* rule = std::get_if<DictionaryRule>(&k);
      if (rule == nullptr) continue;
      if (auto refused = check_rule(*rule, c); !refused.empty()) return std::string(refused);
      if (auto unshown = check_rule_in_drafts(*rule, drafts); !unshown.empty()) return std::string(unshown);
    }
  }
  if (has_terms) {
    if (c.evidence_ids.empty()) return "rejected_missing_evidence";
    if (auto verdict = check_correction_evidence(events, c.evidence_ids); verdict != EvidenceVerdict::Passes) {
      return std::string(evidence_verdict_status(verdict));
    }
    for (const auto& k : additions) {
      const auto* term = std::get_if<DictionaryTerm>(&k);
      if (term != nullptr && !is_qualified_dictionary_target(term->text, c.claim.value_or(""), c.reason)) {
        return "rejected_not_dictionary_target";
      }
    }
  }
  return additions.empty() ? "duplicate" : std::string(kHeld);
}

}  // namespace

Result<std::optional<std::string>> learning_held_text(const fs::path& config_dir, std::string_view path) {
  auto held = memory::held_changes::held_for(config_dir, path);
  if (!held) return fail(held.error());
  if (!*held || (*held)->by != kHeldBy || (*held)->action != memory::held_changes::Action::Write) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move((*held)->text));
}

Status hold_for_review(const fs::path& config_dir, std::string_view path, std::string text) {
  memory::held_changes::HeldChange change;
  change.path = std::string(path);
  change.text = std::move(text);
  change.by = std::string(kHeldBy);
  auto held = memory::held_changes::hold(config_dir, std::move(change));
  if (!held) return fail(held.error());
  return {};
}

std::string ensure_terminal_punctuation(std::string_view text) {
  std::string out(unicode_text::trim(text));
  for (std::string_view end : {"。", "！", "？", "!", ".", "?"}) {
    if (out.ends_with(end)) return out;
  }
  return out + ".";
}

void append_learning_candidate_history(const fs::path& config_dir, const TotalRecallLearningCandidate& c) {
  if (!put_forward(c.status) || !c.episode_id) return;
  memory::learning_history::HistoryTarget target;
  std::string message;
  if (c.type == "dictionary") {
    target.kind = memory::learning_history::HistoryKind::Dictionary;
    if (!blank(c.normalized_value)) {
      message = fmt::format(fmt::runtime(edition::text("新增词典规则：{}", "Added dictionary rule: {}")),
                            ensure_terminal_punctuation(*c.normalized_value));
    } else if (!blank(c.reason)) {
      message = ensure_terminal_punctuation(*c.reason);
    } else {
      message = std::string(edition::text("更新了用户词典。", "Updated the user dictionary."));
    }
  } else if (c.type == "knowledge_note") {
    if (blank(c.title)) return;
    target.kind = memory::learning_history::HistoryKind::Knowledge;
    target.title = std::string(unicode_text::trim(*c.title));
    message = !blank(c.reason) ? ensure_terminal_punctuation(*c.reason)
                               : std::string(edition::text("更新了知识库。", "Updated the knowledge base."));
  } else {
    return;
  }
  if (!memory::learning_history::append_learning_history_record(config_dir, target, message, *c.episode_id)) {
    logging::warn("[TotalRecall] Failed to append memory learning history");
  }
}

Result<DictionaryLearningResult> record_dictionary_learning_candidates(
    memory::storage::CoreDocumentLocks& locks, const fs::path& config_dir, std::string_view episode_id,
    std::vector<TotalRecallLearningCandidate> candidates, std::string_view today) {
  for (auto& c : candidates) {
    c.type = "dictionary";
    c.episode_id = std::string(episode_id);
  }
  auto events = timeline::list_events(config_dir, 0);
  if (!events) return fail(events.error());
  std::set<std::string> cited;
  for (const auto& c : candidates) cited.insert(c.evidence_ids.begin(), c.evidence_ids.end());
  std::vector<TotalRecallEvent> cited_events;
  for (const auto& e : *events) {
    if (cited.contains(e.id)) cited_events.push_back(e);
  }
  const auto recorded = voice_draft_records(config_dir, cited_events);
  std::uint64_t added = 0;
  // Read under the dictionary's lock; the document itself is never written
  // here. The candidates file is written before the change is held, so a
  // refused hold leaves a record, never an unexplained change.
  auto updated = memory::dictionary_document::update_stored_document(
      locks, config_dir, [&](std::string_view stored) -> Result<std::optional<std::string>> {
        auto held = learning_held_text(config_dir, "dictionary.md");
        if (!held) return fail(held.error());
        std::string current = *held ? std::move(**held) : std::string(stored);
        for (auto& c : candidates) {
          c.target_document = std::string(kDictionaryUri);
          std::vector<DictionaryEntryKind> additions;
          c.status = decide(c, current, *events, recorded, additions);
          if (c.status == kHeld) {
            current = add_dictionary_entries(current, additions, today);
            c.normalized_value = join_added_entries(additions);
            added += additions.size();
          }
          if (c.status == kHeld || c.status == "duplicate") c.new_content = current;
        }
        const std::string stem = episode_file_stem(episode_id);
        auto stored_candidates = read_candidates(candidates_path(config_dir, stem));
        if (!stored_candidates) return fail(stored_candidates.error());
        stored_candidates->insert(stored_candidates->end(), candidates.begin(), candidates.end());
        if (auto written = write_candidates(config_dir, stem, std::move(*stored_candidates)); !written) {
          return fail(written.error());
        }
        if (added > 0) {
          if (auto held_now = hold_for_review(config_dir, "dictionary.md", std::move(current)); !held_now) {
            return fail(held_now.error());
          }
        }
        return std::optional<std::string>{};
      });
  if (!updated) return fail(updated.error());
  for (const auto& c : candidates) append_learning_candidate_history(config_dir, c);
  DictionaryLearningResult result;
  result.candidates = std::move(candidates);
  if (added > 0) result.memory_writes.push_back({std::string(kDictionaryUri), added});
  return result;
}

}  // namespace total_recall::learning_detail
