#include "total_recall/learning_dictionary.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uscript.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "base/unicode_text.hpp"

namespace total_recall::learning_detail {

namespace {

using unicode_text::decode_utf8;
using unicode_text::encode_utf8;
using unicode_text::trim;

constexpr std::string_view kArrow = " → ";
constexpr std::string_view kUndated = "Undated";
constexpr std::string_view kUndatedChinese = "未记录时间";

constexpr std::u32string_view kEdgeChars =
    U"\uFF1A:\uFF0C,\u3002\uFF1B;\u3001\uFF08\uFF09()[]\u3010\u3011<>\u300A\u300B\"'`";
constexpr std::u32string_view kKeyChars = U"\uFF0C\u3002\uFF1B\u3001,.;:\uFF1A";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string full_lower(std::u32string_view chars) {
  std::string utf8 = encode_utf8(chars);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto mask = U_GET_GC_MASK(u);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// A "%Y-%m-%d" date as written: four digits, two, two, with a real month
// and day.
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5, 2)));
  const int day = std::stoi(std::string(text.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[static_cast<std::size_t>(month - 1)]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

// What a heading line says about the section it opens.
enum class HeadingKind { NotHeading, Dated, Undated, Other };
struct Heading {
  HeadingKind kind = HeadingKind::NotHeading;
  std::string date;
};

Heading read_heading(std::string_view raw) {
  std::string_view line = trim(raw);
  if (!line.starts_with('#')) return {};
  while (line.starts_with('#')) line.remove_prefix(1);
  line = trim(line);
  if (line == kUndated || line == kUndatedChinese) return {HeadingKind::Undated, {}};
  if (is_date(line)) return {HeadingKind::Dated, std::string(line)};
  return {HeadingKind::Other, {}};
}

std::string_view strip_bullets(std::string_view line) {
  for (;;) {
    if (line.starts_with('-') || line.starts_with('*')) {
      line.remove_prefix(1);
    } else if (line.starts_with("•")) {
      line.remove_prefix(std::string_view("•").size());
    } else {
      return trim(line);
    }
  }
}

std::string_view strip_leading_repeats(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::optional<DictionaryRule> rule_of(std::string_view left, std::string_view right) {
  auto from = parse_dictionary_term(left);
  auto to = parse_dictionary_term(right);
  if (!from || !to) return std::nullopt;
  return DictionaryRule{std::move(*from), std::move(*to)};
}

struct ParsedLine {
  std::optional<DatedDictionaryEntry> entry;
  std::string_view rejection;  // set when strict reading fails on the line
};

// One content line (not a heading, not blank) as an entry.
ParsedLine parse_content_line(std::string_view raw) {
  std::string_view body = strip_bullets(trim(raw));
  if (body.empty()) return {};
  if (auto rule = parse_dictionary_rule_line(body)) {
    if (rule->from == rule->to) return {std::nullopt, "rejected_not_correction_rule"};
    return {DatedDictionaryEntry{std::move(*rule), std::nullopt}, {}};
  }
  auto term = parse_dictionary_term(body);
  if (!term || looks_like_sentence_or_request(*term)) return {std::nullopt, "rejected_invalid_dictionary_body"};
  return {DatedDictionaryEntry{DictionaryTerm{std::move(*term)}, std::nullopt}, {}};
}

bool contains_any(std::string_view folded, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return contains(folded, fold_letters_and_digits(w)); });
}

constexpr std::array<std::string_view, 16> kPronounOpenings = {"我", "我的", "我们", "你", "你的", "你们", "他", "他的",
                                                              "他们", "她", "她的", "她们", "这个", "那个", "这", "那"};
constexpr std::array<std::string_view, 16> kVerbPhrases = {"去了", "取的", "说的", "做的", "看的", "发的",
                                                          "改的", "要",   "想",   "觉得", "不用", "可以",
                                                          "应该", "不是", "就是", "然后"};
constexpr std::array<std::string_view, 10> kClosingParticles = {"的", "了", "呢", "吗", "吧", "啊", "呀", "哇", "呗", "啦"};
constexpr std::array<std::string_view, 36> kTargetWords = {
    "人名",     "昵称",       "组织名",     "公司名",       "品牌名",       "产品名",      "项目名",   "功能名",
    "团队名",   "群名",       "地点名",     "地名",         "专名",         "专有名词",    "术语",     "领域术语",
    "行业词",   "技术词",     "提示词",     "缩写",         "英文词",       "中英混写",    "特殊大小写", "固定写法",
    "固定显示", "标准写法",   "新造词",     "罕见词",       "别名",         "内部代号",    "目标词",   "核心目标词",
    "高频目标词", "可复用目标词", "语音输入词典目标", "语音词典目标"};
constexpr std::array<std::string_view, 9> kRequestPhrases = {"帮我",     "请你",     "总结",       "写到",    "改成这样",
                                                            "这个问题", "这个功能", "这段时间", "已经完成"};

bool is_draft(CaptureTrigger t) { return t == CaptureTrigger::VoiceInputPaste || t == CaptureTrigger::VoiceAssistantPaste; }
bool is_final(CaptureTrigger t) { return t == CaptureTrigger::TypingPause || t == CaptureTrigger::EnterSend; }

bool same_place(const TotalRecallEvent& a, const TotalRecallEvent& b) {
  if (a.conversation_key && b.conversation_key) return *a.conversation_key == *b.conversation_key;
  return a.app == b.app && a.window == b.window;
}

}  // namespace

std::string dictionary_entry_text(const DictionaryEntryKind& kind) {
  if (const auto* term = std::get_if<DictionaryTerm>(&kind)) return term->text;
  const auto& rule = std::get<DictionaryRule>(kind);
  return rule.from + std::string(kArrow) + rule.to;
}

Result<std::vector<DatedDictionaryEntry>> parse_dictionary_document(std::string_view text, bool strict) {
  std::vector<DatedDictionaryEntry> out;
  std::set<std::string> seen;
  std::optional<std::string> date;
  for (std::string_view raw : unicode_text::split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (auto heading = read_heading(line); heading.kind != HeadingKind::NotHeading) {
      if (heading.kind == HeadingKind::Undated) date.reset();
      if (heading.kind == HeadingKind::Dated) date = heading.date;
      continue;
    }
    auto parsed = parse_content_line(line);
    if (!parsed.entry) {
      if (strict && !parsed.rejection.empty()) return fail(std::string(parsed.rejection));
      continue;
    }
    parsed.entry->date = date;
    if (seen.insert(format_dictionary_rule(parsed.entry->kind)).second) out.push_back(std::move(*parsed.entry));
  }
  return out;
}

std::optional<DictionaryRule> parse_dictionary_rule_line(std::string_view line) {
  for (std::string_view separator : {"→", "->", "=>"}) {
    auto at = line.find(separator);
    if (at == std::string_view::npos) continue;
    return rule_of(line.substr(0, at), line.substr(at + separator.size()));
  }
  for (std::string_view phrase : {"修正为", "改成", "纠正为", "替换为", "应写作", "识别成", "识别为"}) {
    auto at = line.find(phrase);
    if (at == std::string_view::npos) continue;
    std::string_view left = trim(line.substr(0, at));
    left = strip_leading_repeats(left, "用户把");
    left = strip_leading_repeats(left, "把");
    left = strip_leading_repeats(left, "将");
    return rule_of(trim(left), trim(line.substr(at + phrase.size())));
  }
  return std::nullopt;
}

std::optional<std::string> parse_dictionary_term(std::string_view text) {
  std::u32string chars = decode_utf8(trim(text));
  auto is_edge = [](char32_t c) { return kEdgeChars.find(c) != std::u32string_view::npos; };
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_edge(chars[begin])) ++begin;
  while (end > begin && is_edge(chars[end - 1])) --end;
  std::string term(trim(encode_utf8(std::u32string_view(chars).substr(begin, end - begin))));
  if (!is_valid_dictionary_term(term)) return std::nullopt;
  return term;
}

bool has_control_characters(std::string_view text) {
  for (char32_t c : decode_utf8(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

bool is_valid_dictionary_term(std::string_view text) {
  text = trim(text);
  if (text.empty() || unicode_text::count_chars(text) > 40 || has_control_characters(text)) return false;
  for (std::string_view bad : {"\n", "://", "，", "。", "；"}) {
    if (contains(text, bad)) return false;
  }
  return !looks_like_secret(text);
}

bool looks_like_secret(std::string_view text) {
  std::u32string kept;
  for (char32_t c : decode_utf8(text)) {
    if (!unicode_text::is_space(c)) kept.push_back(c);
  }
  const std::string compact = encode_utf8(kept);
  const std::string lower = unicode_text::to_lower(compact);
  for (std::string_view word : {"password", "passwd", "token", "apikey", "api_key", "api-key", "secret"}) {
    if (contains(lower, word)) return true;
  }
  for (std::string_view prefix : {"sk-", "sk_", "xox", "ghp_"}) {
    if (lower.starts_with(prefix)) return true;
  }
  for (std::string_view word : {"验证码", "密码", "密钥", "私钥", "口令", "令牌", "账号凭证"}) {
    if (contains(compact, word)) return true;
  }
  return false;
}

std::string fold_letters_and_digits(std::string_view text) {
  std::u32string kept;
  for (char32_t c : decode_utf8(text)) {
    if (is_alphanumeric(c)) kept.push_back(c);
  }
  return full_lower(kept);
}

std::string format_dictionary_rule(const DictionaryEntryKind& kind) {
  std::u32string kept;
  for (char32_t c : decode_utf8(dictionary_entry_text(kind))) {
    if (unicode_text::is_space(c) || kKeyChars.find(c) != std::u32string_view::npos) continue;
    kept.push_back(c);
  }
  return full_lower(kept);
}

std::string add_dictionary_entries(std::string_view document, std::span<const DictionaryEntryKind> additions,
                                   std::string_view today) {
  std::set<std::string> keys;
  if (auto current = parse_dictionary_document(document, false)) {
    for (const auto& e : *current) keys.insert(format_dictionary_rule(e.kind));
  }
  std::vector<std::string> added;
  for (const auto& kind : additions) {
    if (keys.insert(format_dictionary_rule(kind)).second) added.push_back(dictionary_entry_text(kind));
  }
  if (added.empty()) return std::string(document);

  const bool crlf = contains(document, "\r\n");
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::vector<std::string> lines;
  for (std::string_view line : unicode_text::split_lines(document)) lines.emplace_back(line);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line feed

  // The section of today's date, when there is one: its entries go after its
  // last line. Else a new section goes before the first older dated (or the
  // undated) section, or at the end.
  std::optional<std::size_t> today_at;
  std::optional<std::size_t> older_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto heading = read_heading(lines[i]);
    if (heading.kind == HeadingKind::Dated && heading.date == today && !today_at) today_at = i;
    if (!older_at && !today_at &&
        (heading.kind == HeadingKind::Undated || (heading.kind == HeadingKind::Dated && heading.date < today))) {
      older_at = i;
    }
  }
  std::vector<std::string> insert;
  std::size_t at = lines.size();
  if (today_at) {
    at = *today_at + 1;
    for (std::size_t i = at; i < lines.size(); ++i) {
      auto kind = read_heading(lines[i]).kind;
      if (kind == HeadingKind::Dated || kind == HeadingKind::Undated) break;
      if (!trim(lines[i]).empty()) at = i + 1;
    }
    if (at == *today_at + 1) insert.emplace_back();  // a blank line under the heading
    insert.insert(insert.end(), added.begin(), added.end());
  } else {
    const bool text_before = std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(older_at.value_or(lines.size())),
                                         [](const std::string& l) { return !trim(l).empty(); });
    at = older_at.value_or(lines.size());
    if (text_before && (at == 0 || !trim(lines[at - 1]).empty())) insert.emplace_back();
    insert.push_back("# " + std::string(today));
    insert.emplace_back();
    insert.insert(insert.end(), added.begin(), added.end());
    if (older_at) insert.emplace_back();
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  std::string out;
  for (const auto& line : lines) {
    std::string_view text = line;
    if (crlf && text.ends_with('\r')) text.remove_suffix(1);
    out += text;
    out += eol;
  }
  return out;
}

namespace {

// A text as the rule check reads it: every run of white space one space,
// the characters case-folded one for one, and the places where a whole word
// may begin or end. Those are the word boundaries of ICU's word break rules,
// which find the words of scripts written without spaces (Chinese, Japanese,
// Thai) by their dictionaries: where a dictionary word runs across a place,
// the place is inside a word. A hyphen or a slash between two word
// characters joins them too ("GPT-4o" is one word, not "GPT" and "4o").
struct Scanned {
  std::u32string chars;
  std::u32string folded;
  std::vector<bool> edge;  // chars.size() + 1 places
};

bool is_word_char(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return is_alphanumeric(c) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
}

bool is_joiner(char32_t c) {
  return c == U'-' || c == U'\u2010' || c == U'/' || c == U'@' || c == U'+' || c == U'#' || c == U'&';
}

// Scripts written without spaces between words: a neighbour there is the one
// character, since a dictionary's segmentation may change with the context.
bool is_unspaced(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return c == U'\u30FC';
  }
}

Scanned scan(std::string_view text) {
  Scanned out;
  bool space = false;
  for (char32_t c : decode_utf8(trim(text))) {
    if (unicode_text::is_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.chars.empty()) out.chars.push_back(U' ');
    space = false;
    out.chars.push_back(c);
  }
  const std::size_t n = out.chars.size();
  out.folded.reserve(n);
  for (char32_t c : out.chars) out.folded.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
  out.edge.assign(n + 1, false);
  const auto utf16 = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(out.chars.data()),
                                                    static_cast<int32_t>(n));
  std::vector<std::size_t> index_of(static_cast<std::size_t>(utf16.length()) + 1, n);
  for (int32_t at = 0, k = 0; at < utf16.length(); at = utf16.moveIndex32(at, 1), ++k) index_of[static_cast<std::size_t>(at)] = static_cast<std::size_t>(k);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !words) {
    // Without the break rules only the ends of the text are sure.
    out.edge[0] = out.edge[n] = true;
    return out;
  }
  words->setText(utf16);
  for (int32_t at = words->first(); at != icu::BreakIterator::DONE; at = words->next()) {
    out.edge[index_of[static_cast<std::size_t>(at)]] = true;
  }
  auto word = [&](std::size_t k) { return k < n && is_word_char(out.chars[k]); };
  for (std::size_t k = 1; k < n; ++k) {
    if (is_joiner(out.chars[k]) && word(k - 1) && word(k + 1)) out.edge[k] = false;
    if (is_joiner(out.chars[k - 1]) && k >= 2 && word(k - 2) && word(k)) out.edge[k] = false;
  }
  return out;
}

// Where `part` stands in `text` as whole words: the starts of its
// occurrences. `exact` compares the letters as written, else case-folded.
std::vector<std::size_t> whole_matches(const Scanned& text, const Scanned& part, bool exact) {
  std::vector<std::size_t> out;
  const std::u32string& hay = exact ? text.chars : text.folded;
  const std::u32string& needle = exact ? part.chars : part.folded;
  if (needle.empty()) return out;
  for (std::size_t at = hay.find(needle); at != std::u32string::npos; at = hay.find(needle, at + 1)) {
    if (text.edge[at] && text.edge[at + needle.size()]) out.push_back(at);
  }
  return out;
}

// The word next to a place, case-folded, passing over spaces and
// punctuation; empty at the text's end.
std::u32string neighbour(const Scanned& text, std::size_t at, bool before) {
  const std::u32string& s = text.folded;
  auto word = [&](std::size_t k) { return is_word_char(text.chars[k]); };
  if (before) {
    std::size_t end = at;
    while (end > 0 && !word(end - 1)) --end;
    if (end == 0) return {};
    if (is_unspaced(text.chars[end - 1])) return s.substr(end - 1, 1);
    std::size_t begin = end - 1;
    while (begin > 0 && !is_unspaced(text.chars[begin - 1]) &&
           (word(begin - 1) || (is_joiner(text.chars[begin - 1]) && begin >= 2 && word(begin - 2)))) {
      --begin;
    }
    return s.substr(begin, end - begin);
  }
  const std::size_t n = s.size();
  std::size_t begin = at;
  while (begin < n && !word(begin)) ++begin;
  if (begin == n) return {};
  if (is_unspaced(text.chars[begin])) return s.substr(begin, 1);
  std::size_t end = begin + 1;
  while (end < n && !is_unspaced(text.chars[end]) &&
         (word(end) || (is_joiner(text.chars[end]) && end + 1 < n && word(end + 1)))) {
    ++end;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view check_rule_in_drafts(const DictionaryRule& rule, std::span<const DraftTexts> drafts) {
  const Scanned from = scan(rule.from);
  const Scanned to = scan(rule.to);
  // A rule of letter case alone is shown only by the letters as written.
  const bool case_only = from.folded == to.folded;
  enum class Shown { Nothing, FromRecognised, ToInItsPlace };
  Shown shown = Shown::Nothing;
  for (const auto& draft : drafts) {
    if (!draft.recognised) continue;
    const Scanned recognised = scan(*draft.recognised);
    const Scanned pasted = scan(draft.inserted);
    const auto froms = whole_matches(recognised, from, case_only);
    if (froms.empty()) continue;
    shown = std::max(shown, Shown::FromRecognised);
    const auto tos = whole_matches(pasted, to, case_only);
    const bool in_its_place = std::any_of(froms.begin(), froms.end(), [&](std::size_t f) {
      return std::any_of(tos.begin(), tos.end(), [&](std::size_t t) {
        return neighbour(recognised, f, true) == neighbour(pasted, t, true) &&
               neighbour(recognised, f + from.chars.size(), false) == neighbour(pasted, t + to.chars.size(), false);
      });
    });
    if (!in_its_place) continue;
    shown = Shown::ToInItsPlace;
    if (whole_matches(pasted, from, case_only).empty()) return {};
  }
  switch (shown) {
    case Shown::Nothing: return "rejected_from_not_in_draft";
    case Shown::FromRecognised: return "rejected_to_not_in_final";
    case Shown::ToInItsPlace: return "rejected_from_still_pasted";
  }
  return "rejected_from_not_in_draft";
}

std::string_view evidence_verdict_status(EvidenceVerdict verdict) {
  switch (verdict) {
    case EvidenceVerdict::Passes:
      return "";
    case EvidenceVerdict::NoVoiceDraft:
      return "rejected_no_voice_draft";
    case EvidenceVerdict::NoFinalEvidence:
      return "rejected_no_final_evidence";
    case EvidenceVerdict::UnrelatedEdit:
      return "rejected_unrelated_edit";
  }
  return "";
}

EvidenceVerdict check_correction_evidence(std::span<const TotalRecallEvent> events,
                                          std::span<const std::string> evidence_ids) {
  std::vector<const TotalRecallEvent*> drafts;
  std::vector<const TotalRecallEvent*> finals;
  for (const auto& event : events) {
    if (std::find(evidence_ids.begin(), evidence_ids.end(), event.id) == evidence_ids.end()) continue;
    if (is_draft(event.trigger)) drafts.push_back(&event);
    if (is_final(event.trigger)) finals.push_back(&event);
  }
  if (drafts.empty()) return EvidenceVerdict::NoVoiceDraft;
  if (finals.empty()) return EvidenceVerdict::NoFinalEvidence;
  for (const auto* d : drafts) {
    for (const auto* f : finals) {
      if (f->timestamp_ms >= d->timestamp_ms && same_place(*d, *f)) return EvidenceVerdict::Passes;
    }
  }
  return EvidenceVerdict::UnrelatedEdit;
}

bool is_qualified_dictionary_target(std::string_view text, std::string_view claim,
                                    const std::optional<std::string>& reason) {
  if (!is_valid_dictionary_term(text) || looks_like_sentence_or_request(text)) return false;
  const std::string folded = fold_letters_and_digits(text);
  if (unicode_text::count_chars(folded) >= 4) {
    const bool pronoun = std::any_of(kPronounOpenings.begin(), kPronounOpenings.end(),
                                     [&](std::string_view w) { return folded.starts_with(fold_letters_and_digits(w)); });
    const bool particle = std::any_of(kClosingParticles.begin(), kClosingParticles.end(),
                                      [&](std::string_view w) { return folded.ends_with(fold_letters_and_digits(w)); });
    if (pronoun && (contains_any(folded, kVerbPhrases) || particle)) return false;
  }
  if (has_code_like_characters(text)) return true;
  const std::string context = fold_letters_and_digits(std::string(claim) + " " + reason.value_or(""));
  if (folded.empty()) return false;
  if (contains_any(folded, kTargetWords)) return true;
  return contains(context, folded) && contains_any(context, kTargetWords);
}

bool looks_like_sentence_or_request(std::string_view text) {
  text = trim(text);
  const std::u32string chars = decode_utf8(text);
  const bool has_space = std::any_of(chars.begin(), chars.end(), unicode_text::is_space);
  if (chars.size() >= 25 && has_space) return true;
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : chars) {
    const bool space = unicode_text::is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  if (words > 4) return true;
  return contains_any(fold_letters_and_digits(text), kRequestPhrases);
}

bool mentions_correction_context(std::string_view text) {
  if (parse_dictionary_rule_line(text)) return true;
  const std::string folded = fold_letters_and_digits(text);
  return contains(folded, "容易识别错") || contains(folded, "正确写法");
}

bool is_short_han_word(std::string_view text) {
  const std::u32string chars = decode_utf8(trim(text));
  if (chars.empty() || chars.size() > 3) return false;
  return std::all_of(chars.begin(), chars.end(),
                     [](char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); });
}

bool has_code_like_characters(std::string_view text) {
  for (char c : trim(text)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    if (c == '.' || c == '-' || c == '_' || c == '/' || c == '#') return true;
  }
  return false;
}

}  // namespace total_recall::learning_detail
