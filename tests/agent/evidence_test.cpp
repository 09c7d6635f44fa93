#include "agent/evidence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"

namespace {

using nlohmann::json;
namespace types = agent::types;

types::ToolResult titled(std::string title) {
  types::ToolResult r;
  r.title = std::move(title);
  return r;
}

TEST(VisibleActionEvidence, CountsWritesAndKeepsTheirTrimmedTexts) {
  types::VisibleActionEvidence e;
  types::record_successful_visible_action(e, "keyboard", json{{"action", "type"}, {"text", "  Dear Bob \n"}}, {});
  types::record_successful_visible_action(e, "keyboard", json{{"action", "type"}, {"text", "   "}}, {});
  types::record_successful_visible_action(e, "keyboard", json{{"action", "press"}, {"text", "x"}}, {});
  types::record_successful_visible_action(e, "text_field", json{{"action", "replace_selection"}, {"text", "B"}}, {});
  types::record_successful_visible_action(e, "text_field", json{{"action", "read"}}, {});
  types::record_successful_visible_action(e, "clipboard", json{{"action", "read"}}, titled("clipboard: write_text"));
  types::record_successful_visible_action(e, "clipboard", json{{"action", "write_image"}}, titled("other"));
  types::record_successful_visible_action(e, "clipboard", json{{"action", "read"}}, titled("clipboard: read"));
  EXPECT_EQ(e.visible_write_count, 3u);
  EXPECT_EQ(e.written_texts, (std::vector<std::string>{"Dear Bob", "B"}));
  EXPECT_EQ(e.clipboard_write_count, 2u);
  EXPECT_EQ(types::primary_result_text(e), edition::text("已填 2 项", "Filled 2 fields"));
}

TEST(VisibleActionEvidence, SilencesNoReplyAndRemarksAfterUnfailedWrites) {
  types::VisibleActionEvidence none;
  EXPECT_TRUE(types::should_silence_terminal_text_after_visible_action(none, "\n  No_Reply \r\n"));
  EXPECT_FALSE(types::should_silence_terminal_text_after_visible_action(none, "no reply"));
  EXPECT_FALSE(types::should_silence_terminal_text_after_visible_action(none, "Here you go"));
  types::VisibleActionEvidence wrote;
  wrote.visible_write_count = 1;
  EXPECT_TRUE(types::should_silence_terminal_text_after_visible_action(wrote, "I typed it"));
  wrote.tool_failed_after_visible_action = true;
  EXPECT_FALSE(types::should_silence_terminal_text_after_visible_action(wrote, "I typed it"));
  EXPECT_EQ(types::primary_result_text(none), std::nullopt);
}

types::KnowledgeAttachmentCandidate candidate(std::string relative, std::string absolute = "/data/a.pdf") {
  return {"note.md", std::move(relative), std::move(absolute), "A", "application/pdf", "document", 10};
}

TEST(AttachmentRefs, AssignsFreshRefsAndRefusesUnsafePaths) {
  types::AttachmentEvidenceLedger ledger;
  auto summaries = types::assign_knowledge_attachment_refs(ledger, {candidate("./assets/a.pdf"), candidate("a..b.pdf")});
  ASSERT_TRUE(summaries) << summaries.error();
  ASSERT_EQ(summaries->size(), 2u);
  const std::string& ref = (*summaries)[0].attachment_ref;
  EXPECT_EQ(ref.size(), 35u);
  EXPECT_TRUE(ref.starts_with("ka_"));
  EXPECT_EQ(ref.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_NE(ref, (*summaries)[1].attachment_ref);
  EXPECT_EQ(types::resolve_attachment_ref(ledger, ref)->candidate.relative_path, "./assets/a.pdf");

  for (const char* unsafe : {"../x", "a/../b", "/abs", "   "}) {
    EXPECT_EQ(types::assign_knowledge_attachment_refs(ledger, {candidate(unsafe)}).error(),
              "Knowledge attachment has an unsafe relative path")
        << unsafe;
  }
  EXPECT_EQ(types::assign_knowledge_attachment_refs(ledger, {candidate("a", "rel/a")}).error(),
            "Resolved knowledge attachment path must be absolute");
  EXPECT_EQ(types::assign_knowledge_attachment_refs(ledger, std::vector(33, candidate("a"))).error(),
            "Knowledge note has too many attachments: 33 (max 32)");
  EXPECT_TRUE(types::assign_knowledge_attachment_refs(ledger, std::vector(32, candidate("a"))));
}

TEST(AttachmentRefs, ReplyBundlesNeedOneToFiveDistinctKnownRefs) {
  types::AttachmentEvidenceLedger ledger;
  auto s = *types::assign_knowledge_attachment_refs(ledger, {candidate("a"), candidate("b")});
  const std::string a = s[0].attachment_ref, b = s[1].attachment_ref;
  EXPECT_EQ(types::validate_reply_bundle_attachment_refs(ledger, {}).error(),
            "reply_bundle requires at least one attachment_ref");
  EXPECT_EQ(types::validate_reply_bundle_attachment_refs(ledger, std::vector<std::string>(6, "ka_x")).error(),
            "reply_bundle supports at most 5 attachments");
  EXPECT_EQ(types::validate_reply_bundle_attachment_refs(ledger, {a, a}).error(),
            "reply_bundle contains a duplicate attachment_ref");
  EXPECT_EQ(types::validate_reply_bundle_attachment_refs(ledger, {a, "ka_other_run"}).error(),
            "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment.");
  auto ok = types::validate_reply_bundle_attachment_refs(ledger, {b, a});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].attachment_ref, b);
}

TEST(DeliveryText, UnwrapsOnlyAReplyThatIsOneFencedBlock) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"```python\nprint(1)\n```", "print(1)"},
      {"  ````\r\nline\r\n```  ", "line"},
      {"```\n```", std::nullopt},
      {"```a`b\nx\n```", std::nullopt},
      {"```\nx\n```\ny\n```", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(types::strip_full_wrapping_code_fence(text), expected) << text;
}

TEST(DeliveryText, RecognisesNoticesAboutTheAgentsOwnActions) {
  const std::pair<std::string, bool> cases[] = {
      {"I've filled in the form.", true},
      {"i've FILLED IN the form for you and checked every field twice, so it should be fine now, really", false},
      {"Reply drafted but NOT SENT yet, it is long " + std::string(100, 'x'), true},
      {"根据截图，这是回复", true},
      {"已填写完成但未发送", true},
      {"消息未发送", false},
      {"已填好，未发送", true},
      {"任务完成", true},
      {"Based on the screenshot, here it is", true},
      {"Hello Bob, see you tomorrow.", false},
      {"   ", false},
  };
  for (const auto& [text, notice] : cases) EXPECT_EQ(types::looks_like_non_paste_agent_notice(text), notice) << text;
}

}  // namespace
