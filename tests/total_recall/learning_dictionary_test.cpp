#include "total_recall/learning_dictionary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace total_recall::learning_detail {
namespace {

DictionaryEntryKind term(std::string text) { return DictionaryTerm{std::move(text)}; }
DictionaryEntryKind rule(std::string from, std::string to) { return DictionaryRule{std::move(from), std::move(to)}; }

std::vector<DatedDictionaryEntry> lenient(std::string_view text) {
  auto parsed = parse_dictionary_document(text, false);
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(std::vector<DatedDictionaryEntry>{});
}

TEST(LearningDictionaryDocument, HeadingsOpenDatedSectionsAndOtherHeadingsAreIgnored) {
  const auto entries = lenient(
      "Alpha\n"
      "# 2026-12-16\n- Beta\n"
      "## Notes\nGamma\n"
      "### 2026-12-15\n* Delta\n"
      "# 2026-12-15 and more\nEpsilon\n"
      "## Undated\n• Zeta\n"
      "# 2026-12-14\nEta\n# 未记录时间\nTheta\n");
  const std::vector<DatedDictionaryEntry> expected = {
      {term("Alpha"), std::nullopt},   {term("Beta"), "2026-12-16"},   {term("Gamma"), "2026-12-16"},
      {term("Delta"), "2026-12-15"},   {term("Epsilon"), "2026-12-15"}, {term("Zeta"), std::nullopt},
      {term("Eta"), "2026-12-14"},     {term("Theta"), std::nullopt}};
  EXPECT_EQ(entries, expected);
}

TEST(LearningDictionaryDocument, ReadsRulesAndFirstOfEqualEntriesWins) {
  const auto entries = lenient(
      "# 2026-12-16\n- 用户把张三修正为张珊\n把A改成B\nA -> B => C\nX → Y\r\n"
      "# 2026-12-15\nx→y\n【术语】\n术语\n");
  const std::vector<DatedDictionaryEntry> expected = {
      {rule("张三", "张珊"), "2026-12-16"},
      {rule("A", "B"), "2026-12-16"},
      {rule("A", "B => C"), "2026-12-16"},
      {rule("X", "Y"), "2026-12-16"},
      {term("术语"), "2026-12-15"}};
  EXPECT_EQ(entries, expected);
}

TEST(LearningDictionaryDocument, StrictReadingRejectsWhatLenientReadingPassesOver) {
  struct Case {
    std::string text;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      {"A → A\n", "rejected_not_correction_rule"},
      {"one two three four five\n", "rejected_invalid_dictionary_body"},
      {"https://example.test\n", "rejected_invalid_dictionary_body"},
      {"你好，世界\n", "rejected_invalid_dictionary_body"},
      {std::string(41, 'a') + "\n", "rejected_invalid_dictionary_body"},
      {"帮我总结\n", "rejected_invalid_dictionary_body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = parse_dictionary_document(c.text, true);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), c.rejection);
    EXPECT_TRUE(lenient(c.text).empty());
  }
  auto ok = parse_dictionary_document("GPT-4o\n鹏 -> 朋\n", true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
}

TEST(LearningDictionaryTerms, ValidityAndSecrets) {
  EXPECT_EQ(parse_dictionary_term(" 【术语】 "), "术语");
  EXPECT_EQ(parse_dictionary_term("\"Plinva\"："), "Plinva");
  EXPECT_FALSE(parse_dictionary_term(std::string(41, 'a')));
  EXPECT_TRUE(parse_dictionary_term(std::string(40, 'a')));
  EXPECT_FALSE(parse_dictionary_term("甲，乙"));
  EXPECT_FALSE(parse_dictionary_term("example.test://x"));
  for (std::string_view secret : {"SK-abc123", "sk_live", "xoxb-1", "GHP_abc", "我的密码", "my token", "API-Key1"}) {
    EXPECT_TRUE(looks_like_secret(secret)) << secret;
    EXPECT_FALSE(parse_dictionary_term(secret)) << secret;
  }
  for (std::string_view word : {"skate", "Kubernetes", "张珊"}) EXPECT_FALSE(looks_like_secret(word)) << word;
}

TEST(LearningDictionaryTerms, FoldingAndKeys) {
  EXPECT_EQ(fold_letters_and_digits("GPT-4o, 张三！ Straße"), "gpt4o张三straße");
  EXPECT_EQ(format_dictionary_rule(term("Open AI.")), "openai");
  EXPECT_EQ(format_dictionary_rule(term("openai")), format_dictionary_rule(term("Open AI.")));
  EXPECT_EQ(format_dictionary_rule(rule("A", "B")), "a→b");
  EXPECT_NE(format_dictionary_rule(term("AB")), format_dictionary_rule(rule("A", "B")));
}

// Hand-written documents: adding entries changes nothing of what was there.
TEST(LearningDictionaryDocument, AddingEntriesKeepsEveryLineOfTheUser) {
  struct Case {
    std::string name;
    std::string document;
    std::vector<DictionaryEntryKind> additions;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty document", "", {term("Plinva")}, "# 2026-12-17\n\nPlinva\n"},
      {"undated list with free text",
       "My words, written by hand:\n- Kubernetes\n\nsome notes that are no entry at all, really, honestly\n",
       {term("Plinva")},
       "My words, written by hand:\n- Kubernetes\n\nsome notes that are no entry at all, really, honestly\n\n"
       "# 2026-12-17\n\nPlinva\n"},
      {"today's section exists",
       "# Title\n\n## 2026-12-17\n\n* Alpha\n- Beta → Bee\n\n## 2026-12-16\nGamma\n",
       {rule("张三", "张珊"), term("Delta")},
       "# Title\n\n## 2026-12-17\n\n* Alpha\n- Beta → Bee\n张三 → 张珊\nDelta\n\n## 2026-12-16\nGamma\n"},
      {"new section goes before older ones",
       "intro line\n\n# 2026-12-16\nAlpha\n# Undated\nOmega\n",
       {term("Beta")},
       "intro line\n\n# 2026-12-17\n\nBeta\n\n# 2026-12-16\nAlpha\n# Undated\nOmega\n"},
      {"newer section stays first",
       "# 2026-12-18\nLater\n\n# 2026-12-01\nEarlier\n",
       {term("Beta")},
       "# 2026-12-18\nLater\n\n# 2026-12-17\n\nBeta\n\n# 2026-12-01\nEarlier\n"},
      {"entries already present are not added twice",
       "# 2026-12-01\n- open ai.\n",
       {term("Open AI"), term("Open AI")},
       "# 2026-12-01\n- open ai.\n"},
      {"line endings and a missing final line feed",
       "# 2026-12-17\r\nAlpha\r\nfree text, kept",
       {term("Beta")},
       "# 2026-12-17\r\nAlpha\r\nfree text, kept\r\nBeta\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = add_dictionary_entries(c.document, c.additions, "2026-12-17");
    EXPECT_EQ(out, c.expected);
    // What the document held it still holds, with the same dates.
    for (const auto& before : lenient(c.document)) {
      const auto after = lenient(out);
      EXPECT_NE(std::find(after.begin(), after.end(), before), after.end()) << dictionary_entry_text(before.kind);
    }
    for (const auto& added : c.additions) {
      bool found = false;
      for (const auto& e : lenient(out)) found = found || format_dictionary_rule(e.kind) == format_dictionary_rule(added);
      EXPECT_TRUE(found) << dictionary_entry_text(added);
    }
  }
}

TotalRecallEvent event(std::string id, std::int64_t at, CaptureTrigger trigger, std::string app = "Chat",
                       std::optional<std::string> window = "Room", std::optional<std::string> key = std::nullopt) {
  TotalRecallEvent e;
  e.id = std::move(id);
  e.timestamp_ms = at;
  e.trigger = trigger;
  e.app = std::move(app);
  e.window = std::move(window);
  e.conversation_key = std::move(key);
  return e;
}

TEST(LearningDictionaryChecks, CorrectionEvidence) {
  using T = CaptureTrigger;
  struct Case {
    std::string name;
    std::vector<TotalRecallEvent> events;
    std::vector<std::string> ids;
    EvidenceVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"final before the draft",
       {event("d", 1000, T::VoiceInputPaste), event("f", 999, T::EnterSend)},
       {"d", "f"},
       EvidenceVerdict::UnrelatedEdit},
      {"final at the draft's time", {event("d", 1000, T::VoiceInputPaste), event("f", 1000, T::EnterSend)}, {"d", "f"},
       EvidenceVerdict::Passes},
      {"ids that name no event", {event("d", 1000, T::VoiceInputPaste)}, {"x", "y"}, EvidenceVerdict::NoVoiceDraft},
      {"no ids", {event("d", 1000, T::VoiceInputPaste)}, {}, EvidenceVerdict::NoVoiceDraft},
      {"drafts only", {event("d", 1000, T::VoiceAssistantPaste), event("c", 1100, T::Click)}, {"d", "c"},
       EvidenceVerdict::NoFinalEvidence},
      {"different conversations",
       {event("d", 1000, T::VoiceInputPaste, "Chat", "Room", "k1"), event("f", 1100, T::TypingPause, "Chat", "Room", "k2")},
       {"d", "f"},
       EvidenceVerdict::UnrelatedEdit},
      {"one conversation key, same app and window",
       {event("d", 1000, T::VoiceInputPaste), event("f", 1100, T::TypingPause, "Chat", "Room", "k2")},
       {"d", "f"},
       EvidenceVerdict::Passes},
      {"other window",
       {event("d", 1000, T::VoiceInputPaste), event("f", 1100, T::TypingPause, "Chat", std::nullopt)},
       {"d", "f"},
       EvidenceVerdict::UnrelatedEdit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_correction_evidence(c.events, c.ids), c.verdict);
  }
  EXPECT_EQ(evidence_verdict_status(EvidenceVerdict::UnrelatedEdit), "rejected_unrelated_edit");
}

TEST(LearningDictionaryChecks, QualifiedTargetsAndSentences) {
  struct Case {
    std::string text;
    std::string claim;
    std::optional<std::string> reason;
    bool qualified;
  };
  const std::vector<Case> cases = {
      {"我觉得不错", "人名我觉得不错", std::nullopt, false},
      {"张三", "人名张三", std::nullopt, true},
      {"张三", "张三的正确写法", std::nullopt, false},
      {"张三", "张三的正确写法", "这是人名", true},
      {"项目名", "", std::nullopt, true},
      {"GPT-4o", "", std::nullopt, true},
      {"帮我总结", "术语帮我总结", std::nullopt, false},
      {"sk-abc", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.claim);
    EXPECT_EQ(is_qualified_dictionary_target(c.text, c.claim, c.reason), c.qualified);
  }
  EXPECT_TRUE(looks_like_sentence_or_request("a b c d e"));
  EXPECT_FALSE(looks_like_sentence_or_request("a b c d"));
  EXPECT_TRUE(looks_like_sentence_or_request(std::string(24, 'x') + " y"));
  EXPECT_FALSE(looks_like_sentence_or_request(std::string(30, 'x')));
  EXPECT_TRUE(mentions_correction_context("鹏 -> 朋"));
  EXPECT_TRUE(mentions_correction_context("这是正确写法"));
  EXPECT_FALSE(mentions_correction_context("普通的话"));
  EXPECT_TRUE(is_short_han_word("鹏"));
  EXPECT_FALSE(is_short_han_word("张三丰好"));
  EXPECT_FALSE(is_short_han_word("A"));
  EXPECT_TRUE(has_code_like_characters("v2"));
  EXPECT_FALSE(has_code_like_characters("张三"));
}


// A rule is learned only from a real correction: a dictation recognised with
// its "from" side as whole words and pasted with its "to" side in that place,
// "from" gone. Text that was pasted as it was recognised shows no rule, and a
// side found inside a longer word shows nothing.
TEST(LearningDictionaryChecks, RulesNeedARealCorrectionInOneDictation) {
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    std::vector<DraftTexts> drafts;
    std::string_view status;
  };
  auto pasted = [](std::string recognised, std::string inserted) {
    return DraftTexts{std::move(recognised), std::move(inserted)};
  };
  const std::vector<Case> cases = {
      {"pasted unchanged", "the", "GPT-4o", {pasted("the GPT-4o model is out", "the GPT-4o model is out")},
       "rejected_to_not_in_final"},
      {"pasted unchanged, sides swapped", "GPT-4o", "the", {pasted("the GPT-4o model is out", "the GPT-4o model is out")},
       "rejected_to_not_in_final"},
      {"the recognised side only inside a word", "he", "she", {pasted("then there", "then she there")},
       "rejected_from_not_in_draft"},
      {"the pasted side only inside a word", "the", "model",
       {pasted("the GPT-4o is out", "remodelled GPT-4o is out")}, "rejected_to_not_in_final"},
      {"a part of a hyphenated word", "4o", "four", {pasted("GPT-4o is out", "GPT-four is out")},
       "rejected_from_not_in_draft"},
      {"the corrected words elsewhere in the paste", "chat GPT", "ChatGPT",
       {pasted("chat GPT writes", "ChatGPT writes")}, ""},
      {"'from' still pasted beside 'to'", "chat GPT", "ChatGPT",
       {pasted("chat GPT writes chat GPT", "ChatGPT writes chat GPT")}, "rejected_from_still_pasted"},
      {"the sides in two dictations", "dead line", "deadline",
       {pasted("the dead line is near", "the dead line is near"), pasted("the deadline is near", "the deadline is near")},
       "rejected_to_not_in_final"},
      {"'to' elsewhere, not in the place of 'from'", "dead line", "deadline",
       {pasted("a dead line, then deadline talk", "a then deadline talk")}, "rejected_to_not_in_final"},
      {"no recognised text kept", "dead line", "deadline", {{std::nullopt, "the deadline is near"}},
       "rejected_from_not_in_draft"},
      {"the real correction, letter case and punctuation aside", "DEAD LINE", "Deadline",
       {pasted("the  dead line is at noon", "The deadline is at noon.")}, ""},
      {"a rule of letter case alone", "openai", "OpenAI", {pasted("we use openai daily", "we use OpenAI daily")}, ""},
      {"letter case alone, recognised right", "openai", "OpenAI", {pasted("we use OpenAI daily", "we use OpenAI daily")},
       "rejected_from_not_in_draft"},
      // Chinese has no spaces: words are found by ICU's dictionary, and a
      // side that runs into a dictionary word is inside it.
      {"Chinese: the real correction", "张三", "张珊", {pasted("请联系张三", "请联系张珊")}, ""},
      {"Chinese: a mis-heard name in a sentence", "同意千问", "通义千问",
       {pasted("我在用同意千问写代码", "我在用通义千问写代码")}, ""},
      {"Chinese: pasted unchanged", "我们", "GPT-4o", {pasted("我们用GPT-4o模型", "我们用GPT-4o模型")},
       "rejected_to_not_in_final"},
      {"Chinese: inside a dictionary word", "中", "钟", {pasted("中国人民", "钟国人民")}, "rejected_from_not_in_draft"},
      {"Chinese: across two words", "意千", "义千", {pasted("我在用同意千问写代码", "我在用同义千问写代码")},
       "rejected_from_not_in_draft"},
      {"Japanese: the real correction", "オープンAI", "OpenAI", {pasted("私はオープンAIを使う", "私はOpenAIを使う")}, ""},
      {"Korean: the real correction", "오픈 에이아이", "OpenAI", {pasted("오픈 에이아이 써요", "OpenAI 써요")}, ""},
      {"Korean: a particle joins its word", "에이아이", "AI", {pasted("에이아이를 써요", "AI를 써요")},
       "rejected_from_not_in_draft"},
      {"German: a rule of letter case with umlauts", "MÜNCHEN", "München",
       {pasted("wir fahren nach MÜNCHEN morgen", "wir fahren nach München morgen")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_rule_in_drafts({c.from, c.to}, c.drafts), c.status);
  }
}

}  // namespace
}  // namespace total_recall::learning_detail
