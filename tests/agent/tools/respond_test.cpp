#include "agent/tools/respond.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "base/edition.hpp"
#include "memory/assets.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::tools::respond::RespondTool;
using agent::types::OutputMode;
using nlohmann::json;

struct Respond : ::testing::Test {
  void SetUp() override { context.data_dir = dir.path(); }
  Result<agent::runner::RespondDelivery> run(const json& arguments) {
    return RespondTool::execute_body(arguments, evidence, context);
  }
  // A knowledge attachment on disk and its ledger entry.
  void attach(const std::string& ref, const std::string& name) {
    auto assets = memory::assets::knowledge_assets_dir(dir.path());
    std::filesystem::create_directories(assets);
    std::ofstream(assets / name) << "data";
    agent::types::KnowledgeAttachmentEvidence entry;
    entry.attachment_ref = ref;
    entry.candidate.relative_path = "./assets/" + name;
    auto found = memory::assets::resolve_knowledge_asset(dir.path(), entry.candidate.relative_path);
    ASSERT_TRUE(found) << found.error();
    entry.candidate.absolute_path = found->path.string();
    context.attachment_ledger->entries[ref] = entry;
  }
  test_support::TempDir dir;
  agent::types::VisibleActionEvidence evidence;
  agent::types::ToolContext context;
};

TEST_F(Respond, PasteAndNoticeModes) {
  auto paste = run({{"mode", "paste_at_cursor"}, {"text", "Hello"}});
  EXPECT_EQ(paste->text, "Hello");
  EXPECT_EQ(paste->mode, OutputMode::PasteAtCursor);
  EXPECT_EQ(run({{"text", "x"}})->mode, OutputMode::PasteAtCursor);
  EXPECT_EQ(run({{"mode", "Notify"}}).error(), "Unknown respond mode: Notify");
  EXPECT_EQ(run({{"mode", "notify"}, {"text", "x"}, {"severity", "error"}})->mode, OutputMode::NotifyError);
  EXPECT_EQ(run({{"mode", "notify"}, {"text", "x"}, {"severity", "warning"}})->mode, OutputMode::NotifyWarning);
  EXPECT_EQ(run({{"mode", "notify"}, {"text", "x"}, {"severity", "Warning"}})->mode, OutputMode::Notify);

  evidence.visible_write_count = 1;
  evidence.written_texts = {"Dear Ann"};
  auto once = run({{"mode", "paste_at_cursor"}, {"text", "Hello"}});
  EXPECT_EQ(once->mode, OutputMode::Notify);
  EXPECT_EQ(once->text, "Dear Ann");
  evidence.written_texts = {"a", "b", "c"};
  EXPECT_EQ(run({{"text", "Hello"}})->text, edition::text("已填 3 项", "Filled 3 fields"));
  evidence.tool_failed_after_visible_action = true;
  EXPECT_EQ(run({{"text", "Hello"}})->mode, OutputMode::PasteAtCursor);
}

TEST_F(Respond, ReplyBundleChecksItsRefsInOrder) {
  attach("ka_1", "a.png");
  attach("ka_2", "b.pdf");
  const std::pair<json, std::string> refused[] = {
      {"ka_1", "reply_bundle requires attachment_refs as an array"},
      {json::array(), "reply_bundle requires at least one attachment_ref"},
      {{"a", "b", "c", "d", "e", "f"}, "reply_bundle supports at most 5 attachments"},
      {{"a", 3}, "attachment_refs must contain non-empty strings"},
      {{"ka_1", "ka_1"}, "reply_bundle contains a duplicate attachment_ref"},
      {{"zz", "zz"}, "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment."},
  };
  for (const auto& [refs, text] : refused)
    EXPECT_EQ(run({{"mode", "reply_bundle"}, {"text", "t"}, {"attachment_refs", refs}}).error(), text) << refs.dump();
  auto bundle = run({{"mode", "reply_bundle"}, {"text", "see"}, {"attachment_refs", {" ka_2 ", "ka_1"}}});
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->mode, OutputMode::ReplyBundle);
  ASSERT_EQ(bundle->bundle->attachments.size(), 2u);
  EXPECT_EQ(bundle->bundle->attachments[0].candidate.display_name, "b.pdf");
  EXPECT_EQ(bundle->bundle->attachments[0].candidate.size, 4u);

  std::filesystem::remove(memory::assets::knowledge_assets_dir(dir.path()) / "a.png");
  EXPECT_FALSE(run({{"mode", "reply_bundle"}, {"text", "t"}, {"attachment_refs", {"ka_1"}}}));
  evidence.clipboard_write_count = 1;
  EXPECT_EQ(run({{"mode", "reply_bundle"}, {"text", "t"}, {"attachment_refs", {"ka_2"}}}).error(),
            "reply_bundle cannot run after a clipboard write in the same turn; the clipboard is already prepared");
}

// A bundle's files leave for the window in front: where the run's user is
// asked, the question names every file in the bundle's order, and only an
// Allow delivers; a file gone while the user looked is not delivered.
TEST_F(Respond, ABundleIsDeliveredOnlyWithTheUsersAllowOfEveryFile) {
  namespace approval = agent::approval;
  attach("ka_1", "a.png");
  attach("ka_2", "b.pdf");
  const auto assets = memory::assets::knowledge_assets_dir(dir.path());
  auto gate = std::make_shared<approval::Gate>();
  gate->asks = {agent::types::ActionKind::ClipboardFile};
  gate->desk = std::make_shared<approval::Desk>();
  std::vector<approval::Question> asked;
  std::function<void()> while_asked;
  bool allow = false;
  gate->show = [&](const approval::Question& q) {
    asked.push_back(q);
    if (while_asked) while_asked();
    ASSERT_TRUE(gate->desk->answer(q.id, allow));
  };
  context.approval = gate;
  const json call = {{"mode", "reply_bundle"}, {"text", "see"}, {"attachment_refs", {"ka_2", "ka_1"}}};

  EXPECT_EQ(run(call).error(), approval::kDeclinedText);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tool, "respond");
  EXPECT_EQ(asked[0].action.kind, agent::types::ActionKind::ClipboardFile);
  EXPECT_EQ(asked[0].action.verb, "paste");
  const std::vector<std::string> files = {std::filesystem::canonical(assets / "b.pdf").string(),
                                          std::filesystem::canonical(assets / "a.png").string()};
  EXPECT_EQ(asked[0].action.files, files);
  EXPECT_EQ(asked[0].action.subject, files[0] + "\n" + files[1]);
  EXPECT_EQ(approval::question_json(asked[0])["files"], json(files));

  allow = true;
  auto delivered = run(call);
  ASSERT_TRUE(delivered) << delivered.error();
  ASSERT_EQ(delivered->bundle->attachments.size(), 2u);
  EXPECT_EQ(delivered->bundle->attachments[0].candidate.absolute_path, files[0]);
  EXPECT_EQ(delivered->bundle->attachments[1].candidate.absolute_path, files[1]);

  while_asked = [&] { std::filesystem::remove(assets / "a.png"); };
  EXPECT_FALSE(run(call)) << "a file gone while the user looked is not delivered";
  EXPECT_EQ(asked.size(), 3u);
}

// After a visible write the body is already in the target: the bundle's
// text is the (empty) body the run ends with, so the delivery's check of the
// two holds, and it carries what the reply holds and that the text is in place.
TEST_F(Respond, ABundleAfterAVisibleWriteCarriesItsResultText) {
  attach("ka_1", "a.png");
  auto before = run({{"mode", "reply_bundle"}, {"text", "see"}, {"attachment_refs", {"ka_1"}}});
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->bundle->text, "see");
  EXPECT_EQ(before->bundle->result_text, std::nullopt);
  EXPECT_FALSE(before->bundle->text_already_delivered);

  evidence.visible_write_count = 2;
  evidence.written_texts = {"Dear Ann", "Regards"};
  const std::string filled = std::string(edition::text("已填 2 项", "Filled 2 fields"));
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {{"", filled}, {"  ", filled}, {"Price list attached", "Price list attached"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto after = run({{"mode", "reply_bundle"}, {"text", c.text}, {"attachment_refs", {"ka_1"}}});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->text, "");
    EXPECT_EQ(after->bundle->text, after->text);
    EXPECT_EQ(after->bundle->result_text, c.result);
    EXPECT_TRUE(after->bundle->text_already_delivered);
  }
}

TEST_F(Respond, ThroughTheRegistryItOnlyReportsDelivery) {
  auto result = RespondTool().execute(json{{"mode", 5}}, context, {});
  EXPECT_EQ(result->output, "Response delivered");
}

}  // namespace
