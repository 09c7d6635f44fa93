#pragma once
// The learning side of the user dictionary `memory/dictionary.md`: reading
// the stored document and the lines the learning agent proposes, the tests a
// proposed entry must pass, and adding accepted entries to the document.
// The document belongs to the user: adding entries keeps every other line
// (free text, headings, bullets, lines no parser understands) where it stands.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall::learning_detail {

struct DictionaryTerm {
  std::string text;
  bool operator==(const DictionaryTerm&) const = default;
};
// A correction rule: the misrecognised writing and the right one.
struct DictionaryRule {
  std::string from;
  std::string to;
  bool operator==(const DictionaryRule&) const = default;
};
using DictionaryEntryKind = std::variant<DictionaryTerm, DictionaryRule>;

struct DatedDictionaryEntry {
  DictionaryEntryKind kind;
  std::optional<std::string> date;  // the heading of its dated section
  bool operator==(const DatedDictionaryEntry&) const = default;
};

// "term", or "from → to".
std::string dictionary_entry_text(const DictionaryEntryKind& kind);

// The entries in document order, the first of equal entries kept. Lenient
// (`strict` false) passes over lines it cannot read; strict fails with
// "rejected_not_correction_rule" or "rejected_invalid_dictionary_body".
Result<std::vector<DatedDictionaryEntry>> parse_dictionary_document(std::string_view text, bool strict);
std::optional<DictionaryRule> parse_dictionary_rule_line(std::string_view line);
std::optional<std::string> parse_dictionary_term(std::string_view text);
bool is_valid_dictionary_term(std::string_view text);
bool looks_like_secret(std::string_view text);
// Letters and digits only (Han characters included), fully lower-cased.
std::string fold_letters_and_digits(std::string_view text);
// What decides that two entries are the same entry.
std::string format_dictionary_rule(const DictionaryEntryKind& kind);

// The document with `additions` (those it does not hold yet) added under the
// section dated `today`, which is made, newest first among the dated
// sections, when missing. Every line already there stays as it is.
std::string add_dictionary_entries(std::string_view document, std::span<const DictionaryEntryKind> additions,
                                   std::string_view today);

// The checks a proposed entry must pass.
enum class EvidenceVerdict { Passes, NoVoiceDraft, NoFinalEvidence, UnrelatedEdit };
// "rejected_no_voice_draft" and the like; empty for Passes.
std::string_view evidence_verdict_status(EvidenceVerdict verdict);
// A voice draft and a later final text in the same place among the events
// named by `evidence_ids`; ids that name no event count for nothing.
EvidenceVerdict check_correction_evidence(std::span<const TotalRecallEvent> events,
                                          std::span<const std::string> evidence_ids);
// The texts the cited voice pastes recorded: what was recognised (before
// normalisation and correction) and what the paste finally inserted.
struct DraftTexts {
  std::optional<std::string> recognised;
  std::string inserted;
};
// Whether the recording shows the rule as a real correction: one dictation
// recognised with its "from" side as whole words and pasted with its "to"
// side in that place (the same words on either side of it) and "from" no
// longer anywhere in the paste. Empty when it does; else the first thing
// missing: "rejected_from_not_in_draft", "rejected_to_not_in_final" (not in
// its place) or "rejected_from_still_pasted". Letter case (except in a rule of
// letter case alone), punctuation beside the words and runs of white space
// do not count; a text without spaces has its words from ICU's dictionaries.
std::string_view check_rule_in_drafts(const DictionaryRule& rule, std::span<const DraftTexts> drafts);
// A line break or any other control character.
bool has_control_characters(std::string_view text);
bool is_qualified_dictionary_target(std::string_view text, std::string_view claim,
                                    const std::optional<std::string>& reason);
bool looks_like_sentence_or_request(std::string_view text);
bool mentions_correction_context(std::string_view text);
bool is_short_han_word(std::string_view text);
bool has_code_like_characters(std::string_view text);

}  // namespace total_recall::learning_detail
