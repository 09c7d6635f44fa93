// A finished run's answer on its way to the user, handed to the delivery
// directly: the paste at the cursor and its guards, the reply bundle with its
// checks and fallbacks, the files a run generated, and what the history
// record then says about the delivery.
#include "post/reply_delivery.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tools/clipboard.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "history/output_paths.hpp"
#include "history/output_reading.hpp"
#include "memory/assets.hpp"
#include "platform/input.hpp"
#include "post/voice_assistant.hpp"
#include "post_fixture.hpp"

namespace post_test {
namespace {

namespace fs = std::filesystem;
namespace types = agent::types;
using types::OutputMode;

class ReplyDelivery : public PostTest {
 public:
  void SetUp() override {
    PostTest::SetUp();
    desk.focus->set_focus(editor_focus());
    session->set_session_focus_info(editor_focus());
    request.transcript = "answer the customer";
    request.samples = speech(1.0);
    target.request = &request;
    target.model = "test-model";
    target.provider_id = "openai_compatible";
    target.focus = editor_focus();
    target.agent_start = desk.clock->now();
    written.clear();
    write_result = {};
    // The files go on the clipboard as the real writer puts them there (no
    // text for a paste to insert), or the writer fails as told.
    target.write_attachments = [this](const std::vector<fs::path>& paths) -> Status {
      {
        std::lock_guard lock(mutex);
        written.push_back(paths);
      }
      if (!write_result) return write_result;
      return agent::tools::clipboard::write_file_objects_to_clipboard(*desk.clipboard, paths);
    };
    target.record_id = post::create_voice_assistant_pending_record(*app, request);
    ASSERT_TRUE(target.record_id);
  }

  void deliver(const types::AgentRunOutcome& outcome) { post::deliver_agent_reply(handle, outcome, target); }

  // A knowledge attachment on disk, as the agent chose it.
  types::KnowledgeAttachmentEvidence asset(const std::string& name, const std::string& bytes = "data") {
    auto dir = memory::assets::knowledge_assets_dir(config_dir);
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    types::KnowledgeAttachmentEvidence e;
    e.attachment_ref = "ka_" + name;
    e.candidate.relative_path = "./assets/" + name;
    auto found = memory::assets::resolve_knowledge_asset(config_dir, e.candidate.relative_path);
    EXPECT_TRUE(found) << found.error();
    e.candidate.absolute_path = found->path.string();
    e.candidate.display_name = found->asset.display_name;
    e.candidate.media_type = found->asset.media_type;
    e.candidate.size = found->asset.size;
    e.candidate.kind = std::string(memory::assets::serialize_knowledge_asset_kind(found->asset.kind));
    return e;
  }
  // An image a local Codex turn generated, staged where the history copies it from.
  types::GeneratedOutput image(const std::string& name, bool wanted, bool copied, bool retained) {
    auto dir = config_dir / "tmp" / "codex-generated-images" / "thread";
    fs::create_directories(dir);
    const std::string bytes = "\x89PNG\r\n\x1a\n" + name;
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return {(dir / name).string(), name, "image/png", bytes.size(), wanted, copied, retained};
  }
  types::AgentRunOutcome bundle_outcome(std::string text, std::vector<types::KnowledgeAttachmentEvidence> attachments) {
    types::AgentRunOutcome o;
    o.final_text = text;
    o.output_mode = OutputMode::ReplyBundle;
    o.reply_bundle = types::ReplyBundle{std::move(text), std::nullopt, std::move(attachments), false};
    return o;
  }

  transcription_output::OutputDelivery delivery() {
    auto detail = transcription_output::detail_sync(*history, config_dir, *target.record_id);
    EXPECT_TRUE(detail && *detail) << (detail ? "no stored output" : detail.error());
    return detail && *detail ? (*detail)->delivery : transcription_output::OutputDelivery{};
  }
  config::TranscriptionRecord record() {
    auto stored = records();
    EXPECT_EQ(stored.size(), 1u);
    return stored.empty() ? config::TranscriptionRecord{} : stored[0];
  }
  std::size_t writes() {
    std::lock_guard lock(mutex);
    return written.size();
  }

  post::VoiceAssistantRequest request;
  post::ReplyTarget target;
  Status write_result;
  std::vector<std::vector<fs::path>> written;
};

TEST_F(ReplyDelivery, AnAnswerWrappedInAFenceIsPastedWithoutIt) {
  types::AgentRunOutcome o;
  o.final_text = "```\nDear Ann, see you on Friday.\n```";
  deliver(o);
  EXPECT_EQ(desk.field->value(), "Dear Ann, see you on Friday.");
  auto d = delivery();
  EXPECT_EQ(d.text_delivery, "paste_triggered");
  EXPECT_EQ(d.attachment_delivery, "not_applicable");
  EXPECT_EQ(d.output_mode, "paste_at_cursor");
  EXPECT_EQ(d.send_verification, "unknown");
  EXPECT_EQ(record().status, "success");
  EXPECT_TRUE(idle_emitted());
}

// A model can hide what it read in characters that draw as nothing after
// its visible words: the answer goes into the other application, onto the
// card and into the record as it reads, the emoji's joiner kept.
TEST_F(ReplyDelivery, AnAnswerCarriesNothingHiddenIntoAnotherApplication) {
  const std::string hidden = "\U000E0073\U000E006B\u200B\u2064\uFE0F\u3164\u2800";
  const std::string family = "\U0001F468\u200D\U0001F469";
  struct Case {
    const char* name;
    OutputMode mode;
    bool bundle;
  };
  const Case cases[] = {
      {"pasted at the cursor", OutputMode::PasteAtCursor, false},
      {"a bundle's text", OutputMode::ReplyBundle, true},
      {"a warning card", OutputMode::NotifyWarning, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string answer = "See you on Friday " + family + "." + hidden;
    auto o = c.bundle ? bundle_outcome(answer, {asset("price.pdf")}) : types::AgentRunOutcome{};
    o.final_text = answer;
    o.output_mode = c.mode;
    deliver(o);
    const std::string shown = "See you on Friday " + family + ".";
    if (c.mode != OutputMode::NotifyWarning) EXPECT_EQ(desk.field->value(), shown);
    std::string events;
    for (const auto& e : shell->events()) events += e.payload_json;
    EXPECT_EQ(events.find("\\udb40"), std::string::npos) << "no tag reached a card or an event";
    EXPECT_EQ(events.find("\U000E0073"), std::string::npos) << "no tag reached a card or an event";
    EXPECT_EQ(record().text, shown);
  }
}

TEST_F(ReplyDelivery, AReportOfTheAgentsOwnActionIsShownNotPasted) {
  types::AgentRunOutcome o;
  o.final_text = "I've filled in the form.";
  deliver(o);
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_TRUE(card_shown(post::kAgentNotifyCard));
  EXPECT_EQ(delivery().text_delivery, "not_attempted");
}

// The bundle is checked again just before it goes out; a refusal pastes
// nothing, says so on an error card and fails the record.
TEST_F(ReplyDelivery, ABundleThatIsNoLongerSafeIsRefusedAndNothingIsPasted) {
  struct Case {
    const char* name;
    std::function<types::AgentRunOutcome()> outcome;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"six attachments",
       [this] {
         std::vector<types::KnowledgeAttachmentEvidence> six;
         for (int i = 0; i < 6; ++i) six.push_back(asset("a" + std::to_string(i) + ".pdf"));
         return bundle_outcome("See the files.", six);
       },
       "ReplyBundle supports at most 5 attachments"},
      {"a file that changed size",
       [this] {
         auto chosen = asset("price.pdf", "old");
         asset("price.pdf", "a longer new version");
         return bundle_outcome("The price list.", {chosen});
       },
       "Knowledge attachment changed after Agent selection"},
      {"no bundle data",
       [] {
         types::AgentRunOutcome o;
         o.final_text = "text";
         o.output_mode = OutputMode::ReplyBundle;
         return o;
       },
       "Agent returned ReplyBundle mode without bundle data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    logging::Capture capture(logging::Level::Error);
    deliver(c.outcome());
    EXPECT_TRUE(capture.contains("[Agent] ReplyBundle preflight rejected delivery: " + c.reason));
    EXPECT_EQ(desk.field->value(), "");
    EXPECT_EQ(writes(), 0u);
    EXPECT_TRUE(card_shown(post::kAgentNotifyErrorCard));
    auto r = record();
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.error_message, std::string(edition::text(
                                   "知识附件无法安全准备。没有粘贴任何文字，也没有发送任何内容，请重试。",
                                   "The knowledge attachment could not be prepared safely. No text was pasted and "
                                   "nothing was sent. Please try again.")));
    EXPECT_EQ(delivery().attachment_delivery, "failed");
  }
}

TEST_F(ReplyDelivery, ABundleForAnotherWindowIsNotDelivered) {
  auto moved = editor_focus();
  moved.window_id = 8;
  desk.focus->set_focus(moved);
  deliver(bundle_outcome("The price list.", {asset("price.pdf")}));
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_EQ(writes(), 0u);
  EXPECT_TRUE(card_shown(post::kAgentNotifyWarningCard));
  auto r = record();
  EXPECT_EQ(r.status, "error");
  ASSERT_TRUE(r.error_message);
  EXPECT_NE(r.error_message->find(edition::text("原输入目标已变化", "The original input target changed")),
            std::string::npos);
  auto d = delivery();
  EXPECT_EQ(d.text_delivery, "not_attempted");
  EXPECT_EQ(d.attachment_delivery, "not_attempted");
}

TEST_F(ReplyDelivery, ABundleWithTextFillsItAndPastesTheGroup) {
  auto chosen = asset("price.pdf");
  deliver(bundle_outcome("Here is our price list.", {chosen}));
  EXPECT_EQ(desk.field->value(), "Here is our price list.");
  ASSERT_EQ(writes(), 1u);
  EXPECT_EQ(written[0], std::vector<fs::path>{chosen.candidate.absolute_path});
  auto d = delivery();
  EXPECT_EQ(d.text_delivery, "paste_triggered");
  EXPECT_EQ(d.attachment_delivery, "paste_triggered");
  EXPECT_EQ(record().status, "success");
}

TEST_F(ReplyDelivery, ABundleWithoutTextGoesStraightToTheGroup) {
  deliver(bundle_outcome("", {asset("price.pdf")}));
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_EQ(writes(), 1u);
  auto d = delivery();
  EXPECT_EQ(d.text_delivery, "not_applicable");
  EXPECT_EQ(d.attachment_delivery, "paste_triggered");
  EXPECT_EQ(record().text, edition::text("已生成 1 个输出附件", "Generated 1 output attachment(s)"));
}

// After the run already wrote the body into the field, the bundle carries no
// body, says the text is in place and what it holds; that is what the history
// shows, and the group still goes in.
TEST_F(ReplyDelivery, ABundleAfterAVisibleWriteKeepsItsResultText) {
  auto o = bundle_outcome("", {asset("price.pdf")});
  const std::string filled = std::string(edition::text("已填 2 项", "Filled 2 fields"));
  o.reply_bundle->result_text = filled;
  o.reply_bundle->text_already_delivered = true;
  deliver(o);
  EXPECT_EQ(desk.field->value(), "") << "nothing is pasted twice";
  EXPECT_EQ(writes(), 1u);
  auto d = delivery();
  EXPECT_EQ(d.generated_text, filled);
  EXPECT_EQ(d.text_delivery, "already_delivered");
  EXPECT_EQ(d.attachment_delivery, "paste_triggered");
  EXPECT_EQ(record().text, filled);
  EXPECT_EQ(record().status, "success");
}

// The focus moves while the group is put on the clipboard, after the text
// went in: the group's paste goes nowhere and the user is told it waits on
// the clipboard.
TEST_F(ReplyDelivery, AGroupWhoseWindowLostTheFocusIsLeftOnTheClipboard) {
  auto typed_into_field = target.write_attachments;
  target.write_attachments = [&](const std::vector<fs::path>& paths) {
    desk.input->move_focus();
    return typed_into_field(paths);
  };
  deliver(bundle_outcome("Here is our price list.", {asset("price.pdf")}));
  EXPECT_EQ(desk.field->value(), "Here is our price list.");
  const auto posted = desk.input->posted();
  const auto pastes = std::count_if(posted.begin(), posted.end(), [](const auto& p) {
    return p.event.key_down && p.event.keycode == platform::input::kKeycodeV;
  });
  EXPECT_EQ(pastes, 1) << "only the text's paste went out";
  EXPECT_TRUE(card_shown(post::kAgentNotifyWarningCard));
  auto d = delivery();
  EXPECT_EQ(d.text_delivery, "paste_triggered");
  EXPECT_EQ(d.attachment_delivery, "clipboard_ready");
  auto r = record();
  EXPECT_EQ(r.status, "error");
  ASSERT_TRUE(r.error_message);
  EXPECT_NE(r.error_message->find(edition::text("已保留在剪贴板", "remains on the clipboard")), std::string::npos);
}

TEST_F(ReplyDelivery, AGroupThatCannotReachTheClipboardFailsTheBundle) {
  write_result = fail("Copying the attachment to the clipboard timed out. Please try again.");
  deliver(bundle_outcome("Here is our price list.", {asset("price.pdf")}));
  EXPECT_EQ(desk.field->value(), "Here is our price list.");
  EXPECT_TRUE(card_shown(post::kAgentNotifyErrorCard));
  auto d = delivery();
  EXPECT_EQ(d.text_delivery, "paste_triggered");
  EXPECT_EQ(d.attachment_delivery, "failed");
  EXPECT_EQ(record().status, "error");
}

// A run whose answer is a generated image: the history shows the count of
// its files, and the delivery what became of the clipboard copy.
TEST_F(ReplyDelivery, GeneratedImagesAreTheRecordsOutputAndTheirCopyIsReported) {
  struct Case {
    const char* name;
    std::function<std::vector<types::GeneratedOutput>()> outputs;
    std::string final_text;
    OutputMode mode;
    std::string attachment_delivery;
    std::optional<std::string> notice;
  };
  const std::string not_copied = std::string(edition::text(
      "图片已生成，但无法复制到剪贴板。保留的输出可在此记录的详情中查看。",
      "The image was generated, but it could not be copied to the clipboard. Retained output is available in this "
      "record's details."));
  const std::vector<Case> cases = {
      {"copied",
       [this] { return std::vector{image("kept.png", false, false, false), image("answer.png", true, true, true)}; },
       "The image was generated and copied to the clipboard", OutputMode::Notify, "clipboard_ready", std::nullopt},
      {"not copied",
       [this] { return std::vector{image("kept.png", false, false, false), image("answer.png", true, false, true)}; },
       "The image was made but not copied. See details or retry", OutputMode::NotifyWarning, "failed", not_copied},
      {"no text at all",
       [this] { return std::vector{image("a.png", false, false, false), image("b.png", false, false, false)}; }, "",
       OutputMode::Notify, "not_attempted", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    types::AgentRunOutcome o;
    o.final_text = c.final_text;
    o.output_mode = c.mode;
    o.generated_outputs = c.outputs();
    deliver(o);
    auto r = record();
    EXPECT_EQ(r.text, edition::text("已生成 2 个输出附件", "Generated 2 output attachment(s)"));
    EXPECT_EQ(r.status, "success");
    auto d = delivery();
    EXPECT_EQ(d.generated_text, "");
    EXPECT_EQ(d.text_delivery, "not_applicable");
    EXPECT_EQ(d.attachment_delivery, c.attachment_delivery);
    EXPECT_EQ(d.user_notice, c.notice);
    auto detail = transcription_output::detail_sync(*history, config_dir, *target.record_id);
    ASSERT_TRUE(detail && *detail);
    ASSERT_EQ((*detail)->attachments.size(), 2u);
    EXPECT_EQ((*detail)->attachments[1].display_name, c.name == std::string("no text at all") ? "b.png" : "answer.png");
  }
}

// A bundle whose group went in while a file the run generated did not reach
// the clipboard is delivered only in part.
TEST_F(ReplyDelivery, ABundleBesideAnUncopiedGeneratedFileIsPartial) {
  auto o = bundle_outcome("Here is our price list.", {asset("price.pdf")});
  o.generated_outputs = {image("sketch.png", false, false, false)};
  deliver(o);
  auto d = delivery();
  EXPECT_EQ(d.text_delivery, "paste_triggered");
  EXPECT_EQ(d.attachment_delivery, "partial");
  EXPECT_EQ(d.generated_text, "Here is our price list.");
}

// A paste whose target cannot be told still asks recall for its capture.
TEST_F(ReplyDelivery, APasteWithoutAKnownTargetStillAsksForItsCapture) {
  target.focus.reset();
  desk.focus->set_error("no window has the focus");
  types::AgentRunOutcome o;
  o.final_text = "Dear Ann";
  deliver(o);
  EXPECT_EQ(desk.field->value(), "Dear Ann");
  auto lines = noted();
  EXPECT_EQ(std::ranges::count(lines, std::string("capture voice_assistant_paste (no focus)")), 1);
}

}  // namespace
}  // namespace post_test
