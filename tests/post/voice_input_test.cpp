#include "post/voice_input.hpp"

#include "ai/corrector.hpp"
#include "ai/fake_clients.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "post_fixture.hpp"

namespace post_test {
namespace {

using ai::corrector::CorrectorProvider;
using ai_test::ClientScope;
using asr::AsrEvent;

class VoiceInput : public PostTest {};

TEST_F(VoiceInput, WithoutCorrectionTheBuiltInRulesAndTheTrailingPeriodApply) {
  configure([](config::AppConfig& c) { c.remove_trailing_period = true; });
  logging::Capture capture(logging::Level::Info);
  dictate("open cloud.");
  EXPECT_EQ(desk.field->value(), "Openclaw");
  EXPECT_TRUE(capture.contains("[AI Correction] Disabled, injecting directly"));
  EXPECT_TRUE(capture.contains("[Inject] Success: *** (8 chars)"));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "Openclaw");
  EXPECT_EQ(stored[0].original_text, "open cloud.");
}

// The steps of one corrected dictation, in the order they must come:
// "transcription-saved", the 150 ms pause, the correction, idle, the paste,
// then the history record.
TEST_F(VoiceInput, ACorrectedDictationRunsItsStepsInOrder) {
  enable_correction();
  configure([](config::AppConfig& c) { c.save_transcription_to_clipboard = true; });
  const auto start = desk.clock->now();
  std::vector<std::string> seen_at_correction;
  rt::Duration paused{};
  bool injecting_at_correction = true;
  auto client = std::make_shared<ai_test::FixedClient>(ai::corrector::CorrectionAnswer{"Hello, world.", std::nullopt},
                                                       [&] {
                                                         seen_at_correction = event_names();
                                                         paused = desk.clock->now() - start;
                                                         injecting_at_correction = state.is_injecting->load();
                                                       });
  ClientScope scope(clients, CorrectorProvider::OpenAI, client);
  bool idle_before_paste = false;
  bool injecting_at_paste = false;
  std::size_t records_at_paste = 99;
  on_capture = [&] {
    idle_before_paste = idle_emitted();
    injecting_at_paste = state.is_injecting->load();
    records_at_paste = records().size();
  };
  dictate("hello world");

  EXPECT_EQ(seen_at_correction, std::vector<std::string>{"transcription-saved"});
  EXPECT_EQ(payloads("transcription-saved")[0], "hello world");
  EXPECT_EQ(paused, std::chrono::milliseconds(150));
  EXPECT_FALSE(injecting_at_correction);
  EXPECT_TRUE(idle_before_paste);
  EXPECT_TRUE(injecting_at_paste);
  EXPECT_EQ(records_at_paste, 0u);
  EXPECT_FALSE(state.is_injecting->load());
  EXPECT_EQ(desk.field->value(), "Hello, world.");
  EXPECT_EQ(client->last_text(), "hello world");
  auto lines = noted();
  EXPECT_EQ(std::ranges::count(lines, std::string("capture voice_input_paste TextEdit")), 1);

  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "Hello, world.");
  EXPECT_EQ(stored[0].ai_corrected_text, "Hello, world.");
  EXPECT_EQ(stored[0].original_text, "hello world");
  EXPECT_EQ(stored[0].ai_model, "gpt-test");
  EXPECT_EQ(stored[0].ai_duration_ms, 150u);
  EXPECT_EQ(stored[0].record_type, "voice_input");
  EXPECT_EQ(stored[0].status, "success");
  auto names = event_names();
  EXPECT_EQ(names.back(), "transcription-added");
}

// The pause before the text keeps it from meeting the hotkey's keys: it
// lasts until the key tap has seen them up, and no longer than 150 ms.
TEST_F(VoiceInput, TheTextWaitsForTheHotkeysKeysAndNoLonger) {
  struct Case {
    std::string name;
    bool tap_follows;
    std::vector<unsigned> held;
    std::optional<rt::Duration> released_after;
    rt::Duration pause;
  };
  const Case cases[] = {
      {"the tap cannot tell", false, {}, std::nullopt, 150ms},
      {"the keys are already up", true, {}, std::nullopt, 0ms},
      {"the last key comes up at 40 ms", true, {37, 64}, 40ms, 40ms},
      {"a key held past the bound", true, {37}, std::nullopt, 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    enable_correction();
    auto tap = std::make_shared<platform::fake::FakeKeyTap>();
    if (c.tap_follows) tap->held_keys().follow(c.held);
    use_key_tap(tap);
    if (c.released_after) {
      desk.clock->schedule(*c.released_after / 2, [tap, &c] { tap->held_keys().release(c.held[0]); });
      desk.clock->schedule(*c.released_after, [tap, &c] { tap->held_keys().release(c.held[1]); });
    }
    const auto start = desk.clock->now();
    rt::Duration paused{};
    auto client = std::make_shared<ai_test::FixedClient>(
        ai::corrector::CorrectionAnswer{"Fixed.", std::nullopt}, [&] { paused = desk.clock->now() - start; });
    ClientScope scope(clients, CorrectorProvider::OpenAI, client);
    dictate("hello");
    EXPECT_EQ(paused, c.pause);
    EXPECT_EQ(desk.field->value(), "Fixed.");
  }
}

TEST_F(VoiceInput, TheFirstCorrectionOfTheApplicationIsReportedOnce) {
  enable_correction();
  ClientScope scope(clients, CorrectorProvider::OpenAI, ai_test::answering("Fixed."));
  dictate("first");
  dictate("second");
  ASSERT_TRUE(app->jobs.wait_idle(5000ms));
  auto lines = noted();
  std::vector<std::string> reports;
  for (const auto& l : lines) {
    if (l.starts_with("ai_correction_success")) reports.push_back(l);
  }
  ASSERT_EQ(reports.size(), 1u);
  auto properties = nlohmann::json::parse(reports[0].substr(std::string("ai_correction_success ").size()));
  EXPECT_EQ(properties["model"], "gpt-test");
  EXPECT_EQ(properties["latency_ms"], 0);
}

struct FailureCase {
  std::string name;
  std::shared_ptr<ai_test::FixedClient> client;
  std::string log_line;
  std::string reason;  // what the card and the record say of it
};

constexpr std::string_view kUncorrectedNote =
    edition::text("AI 校正没有完成，插入的是识别原文：", "AI correction did not finish, so the text went in as recognised: ");

// A failed correction, and one that fell back to the input, put the
// normalised input in and record no correction.
TEST_F(VoiceInput, AFailedOrFallenBackCorrectionIsStoredAsNotCorrected) {
  const FailureCase cases[] = {
      {"request failed", ai_test::failing("HTTP 500"), "[AI Correction] AI call failed, pasting original text",
       "HTTP 500"},
      // The network library's English is told in the edition's words.
      {"no connection",
       ai_test::failing("error sending request: connect error: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
                        "Couldn't connect to server"),
       "[AI Correction] AI call failed, pasting original text",
       std::string(edition::text("连接失败，请检查网络后重试",
                                 "Unable to connect to the server; check your network (Failed to connect to 127.0.0.1 "
                                 "port 9 after 0 ms: Couldn't connect to server)"))},
      {"empty answer", ai_test::answering("   ", net::TokenUsage{1, 2, 3, std::nullopt}),
       "[AI Correction] AI call failed, pasting original text",
       // The Chinese reason matches no sentence, so the card's own fallback stands in.
       edition::kChinese ? std::string("语言模型没有给出结果") : std::string(ai::corrector::kEmptyAnswerFallback)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    enable_correction();
    ClientScope scope(clients, CorrectorProvider::OpenAI, c.client);
    logging::Capture capture(logging::Level::Info);
    dictate("cloud code is neat");
    ASSERT_TRUE(app->jobs.wait_idle(5000ms));
    EXPECT_TRUE(capture.contains(c.log_line));
    EXPECT_EQ(desk.field->value(), "Claude Code is neat");
    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "Claude Code is neat");
    EXPECT_FALSE(stored[0].ai_corrected_text);
    EXPECT_FALSE(stored[0].ai_model);
    EXPECT_FALSE(stored[0].ai_duration_ms);
    EXPECT_EQ(stored[0].original_text, "cloud code is neat");
    for (const auto& l : noted()) EXPECT_FALSE(l.starts_with("ai_correction_success")) << l;
    // The dictation is not silently uncorrected: the record says so and a card tells why.
    EXPECT_EQ(stored[0].status, "success");
    ASSERT_TRUE(stored[0].error_message);
    EXPECT_TRUE(stored[0].error_message->starts_with(kUncorrectedNote)) << *stored[0].error_message;
    EXPECT_NE(stored[0].error_message->find(c.reason), std::string::npos) << *stored[0].error_message;
    ASSERT_TRUE(card_shown(post::kCorrectionFailedCard));
    auto cards = payloads("show-llm-error-notification");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_NE(cards[0].get<std::string>().find(c.reason), std::string::npos) << cards[0];
    EXPECT_EQ(cards[0].get<std::string>().find("error sending request"), std::string::npos) << cards[0];
    EXPECT_EQ(stored[0].error_message->find("error sending request"), std::string::npos) << *stored[0].error_message;
  }
}

TEST_F(VoiceInput, AFailedCorrectionOfALongRecordingNotesItOnItsProtectedRecord) {
  enable_correction();
  ClientScope scope(clients, CorrectorProvider::OpenAI, ai_test::failing("HTTP 401"));
  const std::string id = protected_record();
  dictate("cloud code is neat", 20.0);
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].status, "success");
  EXPECT_EQ(stored[0].text, "Claude Code is neat");
  ASSERT_TRUE(stored[0].error_message);
  EXPECT_TRUE(stored[0].error_message->starts_with(kUncorrectedNote)) << *stored[0].error_message;
  EXPECT_TRUE(card_shown(post::kCorrectionFailedCard));
}

TEST_F(VoiceInput, NoCardAndNoNoteWhenCorrectionIsOffOrSucceeds) {
  dictate("plain words");
  enable_correction();
  ClientScope scope(clients, CorrectorProvider::OpenAI, ai_test::answering("Corrected words."));
  desk.field->set_value("", 0, 0);
  ASSERT_TRUE(session->begin_recording());
  ASSERT_TRUE(session->claim_stop());
  dictate("corrected words");
  auto stored = records();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& r : stored) EXPECT_FALSE(r.error_message) << r.text;
  EXPECT_FALSE(card_shown(post::kCorrectionFailedCard));
}

TEST_F(VoiceInput, AProviderIdThatDoesNotParseGoesInUncorrected) {
  logging::Capture capture(logging::Level::Warn);
  EXPECT_FALSE(post::correction_provider_for("no_such_provider"));
  EXPECT_TRUE(capture.contains("Unknown provider 'no_such_provider': "));
  EXPECT_EQ(post::correction_provider_for("openai"), CorrectorProvider{CorrectorProvider::OpenAI});
  EXPECT_EQ(post::correction_provider_for("quenlark_member"), CorrectorProvider{CorrectorProvider::QuenlarkMember});
}

TEST_F(VoiceInput, DirectInputTypesAndLeavesTheClipboardAlone) {
  configure([](config::AppConfig& c) { c.use_direct_input = true; });
  desk.clipboard->set_text("user's clipboard");
  dictate("typed words");
  EXPECT_EQ(desk.field->value(), "typed words");
  EXPECT_EQ(desk.clipboard->read_text(), "user's clipboard");
  EXPECT_EQ(desk.clipboard->clears(), 0);
}

// A typed text that stopped short of its window: the record keeps the whole
// text and says how far it went, a card says so unless the program is
// ending, and nothing reports success.
struct StoppedCase {
  const char* name;
  platform::TypedText::End end;
  std::size_t arrived;
  std::string_view note;  // in the edition's words
  bool card;
};

class StoppedTyping : public PostTest, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedTyping, KeepsTheWholeTextSaysHowFarItWentAndTellsTheUser) {
  configure([](config::AppConfig& c) { c.use_direct_input = true; });
  desk.input->type_only(GetParam().arrived, GetParam().end);
  logging::Capture capture(logging::Level::Info);
  dictate("typed words for a window");
  EXPECT_EQ(desk.field->value(), std::string("typed words for a window").substr(0, GetParam().arrived));
  EXPECT_FALSE(capture.contains("[Inject] Success"));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "typed words for a window");
  ASSERT_TRUE(stored[0].error_message);
  EXPECT_NE(stored[0].error_message->find(GetParam().note), std::string::npos) << *stored[0].error_message;
  EXPECT_EQ(card_shown(post::kInsertionStoppedCard), GetParam().card);
  EXPECT_TRUE(noted().empty());  // nothing went in as asked: no capture of it
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StoppedTyping,
    ::testing::Values(
        StoppedCase{"WindowLost", platform::TypedText::End::ReaderLost, 5,
                    edition::text("只输入了前 5 个字符", "Only the first 5 characters went in"), true},
        StoppedCase{"NoWindow", platform::TypedText::End::NoReader, 0,
                    edition::text("没有应用窗口处于焦点", "No application window had the focus"), true},
        StoppedCase{"ProgramEnded", platform::TypedText::End::Stopped, 11,
                    edition::text("只输入了前 11 个字符", "only the first 11 characters went in"), false}),
    [](const ::testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

TEST_F(VoiceInput, WithNoApplicationInFrontNothingIsPastedAndTheTextIsKept) {
  desk.input->set_focus_is_application(false);
  desk.clipboard->set_text("user's clipboard");
  dictate("words for nobody");
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_EQ(desk.clipboard->read_text(), "user's clipboard");
  EXPECT_EQ(desk.clipboard->clears(), 0);
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "words for nobody");
  ASSERT_TRUE(stored[0].error_message);
  EXPECT_NE(stored[0].error_message->find(edition::text("没有应用窗口处于焦点", "No application window had the focus")),
            std::string::npos);
  EXPECT_TRUE(card_shown(post::kInsertionStoppedCard));
}

TEST_F(VoiceInput, APasteWhoseWindowLostTheFocusBeforeItsShortcutGoesNowhereAndIsKept) {
  desk.clipboard->set_text("user's clipboard");
  desk.input->move_focus_once_taken();
  dictate("words for the window before");
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_EQ(desk.clipboard->read_text(), "user's clipboard");
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "words for the window before");
  ASSERT_TRUE(stored[0].error_message);
  EXPECT_NE(stored[0].error_message->find(edition::text("目标窗口在文字输入之前关闭或失去了焦点",
                                                        "The window closed or lost the focus before the text went in")),
            std::string::npos)
      << *stored[0].error_message;
  EXPECT_TRUE(card_shown(post::kInsertionStoppedCard));
  EXPECT_TRUE(noted().empty());
}

// The keyboard layout changed before the window read what was typed (all of
// it, or the part before the rest was pasted): the record keeps the text and
// says to check it, a card says so, and nothing reports success.
class LayoutChangedWhileTyping : public PostTest, public ::testing::WithParamInterface<std::optional<std::size_t>> {};

TEST_P(LayoutChangedWhileTyping, TheRecordAndACardSayToCheckTheText) {
  configure([](config::AppConfig& c) { c.use_direct_input = true; });
  desk.input->change_layout_while_typing(true);
  desk.input->type_only(GetParam());
  logging::Capture capture(logging::Level::Info);
  dictate("typed words for a window");
  EXPECT_EQ(desk.field->value(), "typed words for a window");
  EXPECT_FALSE(capture.contains("[Inject] Success"));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "typed words for a window");
  ASSERT_TRUE(stored[0].error_message);
  const std::string& note = *stored[0].error_message;
  EXPECT_NE(note.find(edition::text("输入时键盘布局发生了变化，请检查输入的文字",
                                    "The keyboard layout changed while the text was typed; check it")),
            std::string::npos)
      << note;
  EXPECT_EQ(note.find(edition::text("其余部分改为粘贴", "the rest pasted")) != std::string::npos, GetParam().has_value())
      << note;
  EXPECT_TRUE(card_shown(post::kLayoutChangedCard));
  EXPECT_FALSE(card_shown(post::kInsertionStoppedCard));
}

INSTANTIATE_TEST_SUITE_P(Ways, LayoutChangedWhileTyping,
                         ::testing::Values(std::optional<std::size_t>(), std::optional<std::size_t>(5)),
                         [](const ::testing::TestParamInfo<std::optional<std::size_t>>& info) {
                           return std::string(info.param ? "RestPasted" : "AllTyped");
                         });

// A typed text whose rest was pasted: the record says from where and why.
struct RestPastedCase {
  const char* name;
  platform::TypedText::End end;
  std::string_view why;  // in the edition's words
};

class RestPasted : public PostTest, public ::testing::WithParamInterface<RestPastedCase> {};

TEST_P(RestPasted, TheRecordSaysFromWhereAndWhy) {
  configure([](config::AppConfig& c) { c.use_direct_input = true; });
  desk.input->type_only(6, GetParam().end);
  dictate("typed words for a window");
  EXPECT_EQ(desk.field->value(), "typed words for a window");
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].error_message);
  const std::string& note = *stored[0].error_message;
  EXPECT_NE(note.find(edition::text("前 6 个字符逐字输入，其余部分改为粘贴", "The first 6 characters were typed and the rest pasted")),
            std::string::npos)
      << note;
  EXPECT_NE(note.find(GetParam().why), std::string::npos) << note;
  EXPECT_FALSE(card_shown(post::kInsertionStoppedCard));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RestPasted,
    ::testing::Values(RestPastedCase{"Unconfirmed", platform::TypedText::End::NeedsOtherWay,
                                     edition::text("这个应用无法确认已读完输入的按键", "could not confirm it had read the keys")},
                      RestPastedCase{"OutsideLayout", platform::TypedText::End::OutsideLayout,
                                     edition::text("键盘布局之外的字符太多", "more characters outside the keyboard layout")}),
    [](const ::testing::TestParamInfo<RestPastedCase>& info) { return std::string(info.param.name); });

TEST_F(VoiceInput, APasteRestoresTheClipboardUnlessTheTextIsToStay) {
  desk.clipboard->set_text("user's clipboard");
  dictate("pasted words");
  EXPECT_EQ(desk.field->value(), "pasted words");
  // The restore finishes on the blocking pool after the handling returned.
  EXPECT_TRUE(wait_until([&] { return desk.clipboard->read_text() == std::optional<std::string>("user's clipboard"); }));

  configure([](config::AppConfig& c) { c.save_transcription_to_clipboard = true; });
  desk.field->set_value("", 0, 0);
  dictate("kept words");
  EXPECT_EQ(desk.field->value(), "kept words");
  EXPECT_EQ(desk.clipboard->read_text(), "kept words");
}

TEST_F(VoiceInput, AFailedPasteStillLeavesARecordOfTheText) {
  desk.input->fail_posts_from(0);
  logging::Capture capture(logging::Level::Error);
  dictate("lost words");
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_TRUE(capture.contains("❌ [Inject] Failed: "));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "lost words");
  EXPECT_TRUE(idle_emitted());
  EXPECT_TRUE(noted().empty());  // no capture after a failed paste
}

// A paste whose target cannot be told still asks for its capture, so that
// screen recall counts it as a capture it could not take.
TEST_F(VoiceInput, APasteWithoutAKnownFocusStillAsksForItsCapture) {
  session->set_session_focus_info(std::nullopt);
  desk.focus->set_error("no window has the focus");
  dictate("kept words");
  EXPECT_EQ(desk.field->value(), "kept words");
  auto lines = noted();
  EXPECT_EQ(std::ranges::count(lines, std::string("capture voice_input_paste (no focus)")), 1);
}

TEST_F(VoiceInput, ANewRecordingDuringTheCorrectionIsNotResetToIdle) {
  enable_correction();
  auto client = std::make_shared<ai_test::FixedClient>(ai::corrector::CorrectionAnswer{"Done.", std::nullopt},
                                                       [&] { start_newer_recording(); });
  ClientScope scope(clients, CorrectorProvider::OpenAI, client);
  dictate("done");
  EXPECT_EQ(desk.field->value(), "Done.");
  EXPECT_FALSE(idle_emitted());
  EXPECT_EQ(session->phase(), recording::Phase::Recording) << "the newer recording keeps its state";
}

TEST_F(VoiceInput, AStopDuringThePauseEndsTheHandling) {
  std::stop_source stop;
  stop.request_stop();
  post::Handoff handoff;
  auto samples = speech(2.0);
  handoff.processing_start = desk.clock->now();
  handoff.samples = samples;
  handoff.trigger_source = "keyboard_presshold";
  handoff.stop = stop.get_token();
  post::handle_asr_event_with_bound_ai_duration(handle, AsrEvent::final_text("stopped"), handoff);
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_TRUE(records().empty());
}

TEST_F(VoiceInput, TheMemberRefinementNeedsASessionToken) {
  const post::CorrectorMemberRefiner refiner(clients.core());
  post::MemberRefinementRequest request;
  request.text = "hello";
  auto answer = refiner.refine_with_member_service(request, {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), edition::text("未登录或会员已过期，请先登录并确保会员有效", "Please sign in and make sure your membership is active"));

  request.session_token = "token";
  ClientScope scope(clients, CorrectorProvider::QuenlarkMember, ai_test::answering("Hello."));
  answer = refiner.refine_with_member_service(request, {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "Hello.");
}

}  // namespace
}  // namespace post_test

namespace post_test {
namespace {

// The window a dictation was spoken in, as the recording took it.
config::FocusInfo spoken_window(std::uint32_t id) {
  config::FocusInfo f;
  f.app_name = "Editor";
  f.app_pid = 41;
  f.window_id = id;
  f.window_title = "notes.txt";
  return f;
}

// Before the first key of a dictation, the window in front is compared with
// the one it was spoken in: where that one closed or is no longer shown, or
// the user moved on to a terminal and the text holds a line break, nothing
// goes in anywhere, the record keeps the text and says why, and a card says
// so; a user who moved on to another window on purpose gets the text there.
struct SpokenCase {
  const char* name;
  bool typed;
  std::optional<platform::WindowState> spoken_state;
  bool moved_to_terminal = false;
  std::string_view note = {};  // none: the text goes in
};

class SpokenWindow : public PostTest, public ::testing::WithParamInterface<SpokenCase> {};

TEST_P(SpokenWindow, IsComparedWithTheWindowInFrontBeforeTheFirstKey) {
  const auto& c = GetParam();
  configure([&](config::AppConfig& config) { config.use_direct_input = c.typed; });
  desk.clipboard->set_text("user's clipboard");
  session->set_session_focus_info(spoken_window(1));
  desk.focus->set_focus(spoken_window(1));
  if (c.spoken_state) desk.input->set_window_state(1, *c.spoken_state);
  if (c.moved_to_terminal) {
    desk.input->move_focus();
    desk.input->set_terminal(desk.input->reader(), true);
    auto terminal = spoken_window(static_cast<std::uint32_t>(desk.input->reader()));
    terminal.app_name = "XTerm";
    desk.focus->set_focus(terminal);
  }
  const std::string text = "please note the meeting moved\necho ran-in-shell";
  dictate(text);
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, text);
  if (c.note.empty()) {
    EXPECT_NE(desk.field->value(), "");
    EXPECT_FALSE(card_shown(post::kInsertionStoppedCard));
    return;
  }
  EXPECT_EQ(desk.field->value(), "");
  EXPECT_EQ(desk.clipboard->read_text(), "user's clipboard");
  ASSERT_TRUE(stored[0].error_message);
  EXPECT_NE(stored[0].error_message->find(c.note), std::string::npos) << *stored[0].error_message;
  EXPECT_TRUE(card_shown(post::kInsertionStoppedCard));
  EXPECT_TRUE(noted().empty());
}

constexpr std::string_view kClosed = edition::text("说话时所在的窗口在文字输入之前关闭了",
                                                   "The window the text was spoken in closed before the text went in");
constexpr std::string_view kHidden = edition::text("说话时所在的窗口在文字输入之前被隐藏或最小化了",
                                                   "The window the text was spoken in was hidden or minimised");
constexpr std::string_view kTerminal = edition::text("焦点已移到另一个终端，文字含有换行",
                                                     "The focus moved to a terminal the text was not spoken in");

INSTANTIATE_TEST_SUITE_P(
    Ways, SpokenWindow,
    ::testing::Values(SpokenCase{"TypedClosed", true, platform::WindowState::Gone, false, kClosed},
                      SpokenCase{"PastedClosed", false, platform::WindowState::Gone, false, kClosed},
                      SpokenCase{"TypedHidden", true, platform::WindowState::Hidden, false, kHidden},
                      SpokenCase{"PastedHidden", false, platform::WindowState::Hidden, false, kHidden},
                      SpokenCase{"TypedIntoAnotherTerminal", true, std::nullopt, true, kTerminal},
                      SpokenCase{"PastedIntoAnotherTerminal", false, std::nullopt, true, kTerminal},
                      SpokenCase{"TypedStillThere", true, platform::WindowState::Shown}),
    [](const ::testing::TestParamInfo<SpokenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace post_test
